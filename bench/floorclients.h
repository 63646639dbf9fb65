#pragma once

// The floors of the real-server benchmark: minimal clients that do the product's exchanges
// with nothing extra, straight on OpenSSL (the library under QSslSocket) and on a bare
// QSslSocket (what Qt's TLS socket costs by itself). Linux only (sockets, TCP_QUICKACK).
#include <QByteArray>
#include <QList>
#include <QString>

#include <cstddef>
#include <memory>

namespace bench {

/// What a minimal client needs of a connection: connect, TLS on it, write, read a line, read
/// a counted number of bytes. Every failure returns false with error() set.
class Wire
{
public:
    virtual ~Wire() = default;
    virtual bool connectPlain(const QString &host, quint16 port) = 0;
    virtual bool startTls() = 0;
    virtual bool write(const char *data, size_t size) = 0;
    virtual bool readLine(QByteArray &line) = 0;
    virtual bool readExactly(char *into, size_t size) = 0;
    const QString &error() const { return m_error; }

    bool writeLine(const QByteArray &line)
    {
        return write((line + "\r\n").constData(), static_cast<size_t>(line.size()) + 2);
    }

    // Linux delays ACKs on a connection that looks interactive, and a server with Nagle's
    // algorithm on (Postfix) holds its next reply until that ACK: quick-ACK mode after each
    // send avoids the stall, as the product's transport does. Off, the stall shows.
    bool promptAcks = true;

protected:
    void acknowledgePromptly(int descriptor) const;

    bool fail(const QString &text)
    {
        m_error = text;
        return false;
    }
    QString m_error;
};

/// Blocking socket and OpenSSL, as a C client would do it: TCP_NODELAY, TLS 1.2 or later,
/// the system's CA folder looked up on demand (as Qt does), SNI and the host checked.
std::unique_ptr<Wire> opensslWire();
/// The same on a bare QSslSocket, without the product's transport and clients around it.
std::unique_ptr<Wire> qtWire();

/// Where and as whom a floor logs in.
struct Credentials
{
    QString host;
    QString user;
    QString password;
};

/// What a floor's submission took, in milliseconds: all of it, and the STARTTLS step
/// (STARTTLS, handshake, EHLO).
struct SubmitTimes
{
    double total = 0;
    double startTls = 0;
};

/// connect, EHLO, STARTTLS, EHLO, AUTH CRAM-MD5 (what the product picks on this server),
/// MAIL (with SIZE when offered), RCPT, DATA with dot-stuffing, QUIT.
bool floorSubmit(Wire &wire, const Credentials &login, const QByteArray &ehlo,
                 const QByteArray &sender, const QByteArray &recipient, const QByteArray &message,
                 SubmitTimes &times, QString &error);

/// connect with TLS, greeting, LOGIN, SELECT INBOX, SEARCH ALL, FETCH (RFC822) of the last
/// twenty numbers, last first, keeping every message (as the product must), LOGOUT.
bool floorFetch(Wire &wire, const Credentials &login, QList<QByteArray> &messages, QString &error);

} // namespace bench
