#include "faultyrelay.h"

#include <QMutexLocker>
#include <QTcpServer>
#include <QTcpSocket>

#include <sys/socket.h>

namespace {

// RFC 8446 §5.1: a record is a content type, two version bytes, a two-byte length and then
// that many bytes.
constexpr int RecordHeader = 5;
constexpr char Handshake = 22;
constexpr char ApplicationData = 23;

int recordLength(const QByteArray &bytes)
{
    return (static_cast<unsigned char>(bytes.at(3)) << 8) | static_cast<unsigned char>(bytes.at(4));
}

// One bit in the middle of the record's protected bytes: it no longer passes its integrity
// check (RFC 8446 §5.2).
void flip(QByteArray &record)
{
    const int at = RecordHeader + recordLength(record) / 2;
    record[at] = static_cast<char>(record.at(at) ^ 0x01);
}

// One direction of the relayed stream, cut into whole records once TLS has begun.
struct Direction
{
    QByteArray pending;

    // The next whole record, or an empty array while it is still incomplete.
    QByteArray takeRecord()
    {
        if (pending.size() < RecordHeader)
            return {};
        const int size = RecordHeader + recordLength(pending);
        if (pending.size() < size)
            return {};
        QByteArray record = pending.left(size);
        pending.remove(0, size);
        return record;
    }
};

} // namespace

FaultyRelay::FaultyRelay(const Options &options) : m_options(options)
{
    QThread::start();
    m_ready.acquire(); // the port is known from here on
}

FaultyRelay::~FaultyRelay()
{
    quit();
    wait();
}

QString FaultyRelay::failure() const
{
    QMutexLocker lock(&m_mutex);
    return m_failure;
}

void FaultyRelay::setFailure(const QString &text)
{
    QMutexLocker lock(&m_mutex);
    if (m_failure.isEmpty())
        m_failure = text;
}

void FaultyRelay::run()
{
    QTcpServer listener;
    if (!listener.listen(m_options.listenAddress, m_options.listenPort)) {
        setFailure(QStringLiteral("cannot listen: ") + listener.errorString());
        m_ready.release();
        return;
    }
    m_port = listener.serverPort();
    m_ready.release();

    QTcpSocket *client = nullptr;
    QTcpSocket upstream;
    bool tls = false; // the client's first handshake record has crossed
    // The client has sent an application-data record: its Finished in TLS 1.3, data in 1.2.
    // From then on the server's application-data records are no handshake messages.
    bool clientSentData = false;
    bool clientSentBig = false; // an application-data record of minRecord bytes or more
    bool broken = false;
    Direction fromClient;
    Direction fromServer;

    auto resetClient = [&] {
        // A linger time of zero makes the close a reset (RST) instead of a FIN.
        const linger abortive{1, 0};
        ::setsockopt(static_cast<int>(client->socketDescriptor()), SOL_SOCKET, SO_LINGER, &abortive,
                     sizeof abortive);
        client->abort();
        upstream.disconnectFromHost();
        broken = true;
        m_applied = true;
    };

    auto relayFromClient = [&] {
        const QByteArray bytes = client->readAll();
        if (broken)
            return;
        if (!tls && bytes.startsWith(Handshake))
            tls = true;
        if (!tls) {
            upstream.write(bytes);
            return;
        }
        fromClient.pending += bytes;
        for (QByteArray record = fromClient.takeRecord(); !record.isEmpty();
             record = fromClient.takeRecord()) {
            if (record.at(0) == ApplicationData) {
                clientSentData = true;
                if (recordLength(record) >= m_options.minRecord) {
                    clientSentBig = true;
                    if (m_options.fault == Fault::FlipClientRecord && !m_applied) {
                        flip(record);
                        m_applied = true;
                    }
                }
            }
            upstream.write(record);
        }
    };

    auto relayFromServer = [&] {
        const QByteArray bytes = upstream.readAll();
        if (broken || !client)
            return;
        if (!tls) {
            client->write(bytes);
            return;
        }
        if (m_options.fault == Fault::ResetAtServerReply && clientSentBig) {
            resetClient();
            return;
        }
        fromServer.pending += bytes;
        for (QByteArray record = fromServer.takeRecord(); !record.isEmpty();
             record = fromServer.takeRecord()) {
            if (m_options.fault == Fault::FlipServerRecord && !m_applied && clientSentData
                && record.at(0) == ApplicationData && recordLength(record) >= m_options.minRecord) {
                flip(record);
                m_applied = true;
            }
            client->write(record);
        }
    };

    connect(&upstream, &QTcpSocket::readyRead, &upstream, relayFromServer);
    connect(&upstream, &QTcpSocket::disconnected, &upstream, [&] {
        if (client && !broken)
            client->disconnectFromHost();
    });
    connect(&upstream, &QAbstractSocket::errorOccurred, &upstream, [&] {
        if (upstream.error() != QAbstractSocket::RemoteHostClosedError && !broken)
            setFailure(QStringLiteral("upstream: ") + upstream.errorString());
    });
    connect(&listener, &QTcpServer::newConnection, &listener, [&] {
        if (client)
            return;
        client = listener.nextPendingConnection();
        listener.close();
        connect(client, &QTcpSocket::readyRead, client, relayFromClient);
        connect(client, &QTcpSocket::disconnected, client, [&] {
            if (!broken)
                upstream.disconnectFromHost();
        });
        // Written while connecting, the client's bytes wait in the socket's buffer.
        upstream.connectToHost(m_options.upstream, m_options.upstreamPort);
    });
    exec();
    if (client)
        client->abort();
    upstream.abort();
}
