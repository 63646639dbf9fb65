#pragma once

#include "channel.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QHostAddress>
#include <QString>

#include <memory>

namespace qor {

/// How long a client's goodbye after a failure may take, the server's last reply and the close
/// together. The failure is known already; a server that does not answer must not hold the
/// window longer.
constexpr int GoodbyeMs = 3000;

/// A blocking, line-oriented connection over a Channel, by default a SocketChannel (plain or
/// TLS over QSslSocket). Every failure throws MailError with the channel's or its own
/// description. There are no time-outs unless a deadline is set: a read waits for as long
/// as the peer keeps the connection open.
class LineTransport
{
public:
    /// A transport over a SocketChannel.
    LineTransport();
    /// A transport over the given channel, which must not be null.
    explicit LineTransport(std::unique_ptr<Channel> channel);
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
    /// True once the connection is encrypted.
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
    void clearBuffer();
    [[noreturn]] void failTooLong(qsizetype maxLength) const;

    std::unique_ptr<Channel> m_channel;
    QByteArray m_buffer;
    qsizetype m_bufferPos = 0;
};

} // namespace qor
