#pragma once

#include "mail/core/channel.h"

#include <QByteArray>
#include <QList>

#include <cstddef>
#include <cstdint>
#include <functional>

/// What crossed a MemoryChannel, kept by its user: the channel itself lives inside the client
/// it serves and dies with it.
struct Transcript
{
    /// One write of the client, and whether the channel was encrypted at the time.
    struct Write
    {
        QByteArray bytes;
        bool encrypted = false;
    };
    QList<Write> writes;
    /// Server bytes handed to the client so far.
    qint64 delivered = 0;
};

/// A Channel in memory, for the fuzz targets and for tests that want no server thread. The
/// server's side is a list of reads; each read() returns the next one whole. Writes go to the
/// transcript. TLS succeeds at once. When the reads run out the peer has closed: that read
/// and every later one fail at once, as on a closed socket, and so does a write.
class MemoryChannel final : public qor::Channel
{
public:
    /// The server's reads described by a fuzz input (see fuzz/README.md), cut off after
    /// maxBytes in all.
    static QList<QByteArray> serverReads(const uint8_t *data, size_t size, qint64 maxBytes);

    /// Told when the client reads from the closed connection more than twice: on a socket,
    /// a client that does so would hang or spin.
    using SpinHandler = std::function<void()>;

    /// A channel that serves the reads in order and notes what crosses it in the transcript,
    /// which must outlive it.
    MemoryChannel(QList<QByteArray> reads, Transcript &transcript, SpinHandler onSpin = {});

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
    QList<QByteArray> m_reads;
    int m_next = 0;
    Transcript &m_transcript;
    SpinHandler m_onSpin;
    QString m_host;
    bool m_connected = false;
    bool m_encrypted = false;
    bool m_peerClosed = false;
    int m_readsAfterClose = 0;
};
