#pragma once

#include "channel.h"

#include <memory>

class QSslSocket;

namespace qor {

/// The Channel of the product: QSslSocket over TCP, TLS 1.2 or later with the peer verified
/// against the system's trust store and the host as typed. There are no time-outs unless a
/// deadline is set: a read waits for as long as the peer keeps the connection open.
class SocketChannel final : public Channel
{
public:
    SocketChannel();
    ~SocketChannel() override;

    void connectPlain(const QString &host, quint16 port) override;
    void connectTls(const QString &host, quint16 port) override;
    void startTls() override;
    QString host() const override;
    bool isEncrypted() const override;
    QHostAddress localAddress() const override;
    bool isOpen() const override;
    void write(const QByteArray &data) override;
    QByteArray read() override;
    void setDeadline(QDeadlineTimer deadline) override;
    void disconnectFromHost() override;
    void close() override;

private:
    int waitTime() const;
    void handshake();
    void acknowledgePromptly();
    [[noreturn]] void fail(const QString &what) const;

    std::unique_ptr<QSslSocket> m_socket;
    QString m_host;
    QDeadlineTimer m_deadline{QDeadlineTimer::Forever};
};

} // namespace qor
