#pragma once

#include <QByteArray>
#include <QDeadlineTimer>
#include <QHostAddress>
#include <QString>

#include <memory>

class QSslCertificate;
class QSslSocket;

namespace qor {

/// A blocking, line-oriented connection over QSslSocket, plain or TLS. Every failure throws
/// MailError with the socket's or the TLS layer's description. There are no time-outs unless
/// a deadline is set: a read waits for as long as the peer keeps the connection open.
class LineTransport
{
public:
    LineTransport();
    ~LineTransport();
    LineTransport(const LineTransport &) = delete;
    LineTransport &operator=(const LineTransport &) = delete;

    /// Opens a plain TCP connection to host:port (host exactly as given).
    void connectPlain(const QString &host, quint16 port);
    /// Opens a TCP connection and performs the TLS handshake before any data (implicit TLS).
    void connectTls(const QString &host, quint16 port);
    /// Upgrades the open plain connection to TLS in place (STARTTLS); bytes already buffered
    /// from the plain phase are discarded.
    void startTls();
    bool isEncrypted() const;
    /// This end's address of the open connection (null when there is none).
    QHostAddress localAddress() const;

    /// Writes the bytes as they are.
    void write(const QByteArray &data);
    /// Writes the line followed by CR LF.
    void writeLine(const QByteArray &line);

    /// Reads one line and returns it without its line end (CR LF or a lone LF).
    /// Throws when the connection ends before a full line arrived, or when maxLength is not
    /// negative and the line is longer, however it arrived.
    QByteArray readLine(qsizetype maxLength = -1);
    /// Reads exactly n bytes. Memory grows only with what really arrives, so an absurd n
    /// costs nothing until the peer sends it; throws when the connection ends first.
    QByteArray readExactly(qint64 n);

    /// Closes the connection without any protocol goodbye.
    void close();

    /// True while the connection is up.
    bool isOpen() const;
    /// Bounds every later wait for the peer by the deadline; a wait past it throws. For the
    /// goodbye after a failure: Forever, the default, waits as long as the peer is there.
    void setDeadline(QDeadlineTimer deadline);
    /// Closes the connection politely: TLS close_notify when encrypted, then the TCP close
    /// once everything written has gone out (waiting until the deadline at most); then as
    /// close(), and the deadline is forgotten.
    void disconnectFromHost();

private:
    void fillBuffer();
    int waitTime() const;
    void handshake();
    [[noreturn]] void failTooLong(qsizetype maxLength) const;
    void acknowledgePromptly();
    [[noreturn]] void fail(const QString &what) const;

    std::unique_ptr<QSslSocket> m_socket;
    QString m_host;
    QByteArray m_buffer;
    qsizetype m_bufferPos = 0;
    QDeadlineTimer m_deadline{QDeadlineTimer::Forever};
};

/// Whether the certificate's subject alternative names allow the host as typed: when it has
/// DNS or IP entries one of them must match (RFC 6125 §6.4, a wildcard only as a whole first
/// label), the common name then not counting (§6.4.4); without any, true.
bool altNamesMatchHost(const QSslCertificate &certificate, const QString &host);

} // namespace qor
