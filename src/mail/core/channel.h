#pragma once

#include <QByteArray>
#include <QDeadlineTimer>
#include <QHostAddress>
#include <QString>

namespace qor {

/// The byte stream under a LineTransport: one blocking connection to a host, plain or TLS.
/// Every failure throws MailError with a description fit to show the user.
class Channel
{
public:
    virtual ~Channel() = default;
    Channel(const Channel &) = delete;
    Channel &operator=(const Channel &) = delete;

    /// Opens a plain connection to host:port (host exactly as given), closing any before.
    virtual void connectPlain(const QString &host, quint16 port) = 0;
    /// Opens a connection and performs the TLS handshake before any data (implicit TLS).
    virtual void connectTls(const QString &host, quint16 port) = 0;
    /// Upgrades the open plain connection to TLS in place (STARTTLS); what arrived in clear
    /// and was not read yet is discarded.
    virtual void startTls() = 0;

    /// The host as given to the last connect, for descriptions.
    virtual QString host() const = 0;
    /// True once the TLS handshake has succeeded on the open connection.
    virtual bool isEncrypted() const = 0;
    /// This end's address of the open connection (null when there is none).
    virtual QHostAddress localAddress() const = 0;
    /// True while the connection is up.
    virtual bool isOpen() const = 0;

    /// Sends all the bytes, waiting until they have gone out.
    virtual void write(const QByteArray &data) = 0;
    /// Waits for the peer and returns what has arrived, never nothing. Throws when the
    /// connection ends, or the deadline passes, before a byte came.
    virtual QByteArray read() = 0;

    /// Bounds every later read, write and close by the deadline (connecting and the TLS
    /// handshake are not bounded); a wait past it throws. Forever, the default, waits as long
    /// as the peer is there.
    virtual void setDeadline(QDeadlineTimer deadline) = 0;
    /// Closes politely: TLS close_notify when encrypted, then the TCP close once everything
    /// written has gone out (waiting until the deadline at most); then as close(), and the
    /// deadline is forgotten.
    virtual void disconnectFromHost() = 0;
    /// Closes the connection at once, without any goodbye.
    virtual void close() = 0;

protected:
    Channel() = default;
};

} // namespace qor
