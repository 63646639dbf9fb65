#include "memorychannel.h"

#include "mail/core/mailerror.h"

#include <algorithm>

namespace {

// A client that reads on after the peer closed would wait or spin on a socket; a read
// more than this often past the close counts as that hang.
constexpr int MaxReadsAfterClose = 2;

// The escape byte of the input format: alone it ends a read, doubled it is itself, and
// followed by Repeat and two bytes it repeats the read so far.
constexpr uint8_t Escape = 0xff;
constexpr uint8_t Repeat = 0xfe;

} // namespace

QList<QByteArray> MemoryChannel::serverReads(const uint8_t *data, size_t size, qint64 maxBytes)
{
    QList<QByteArray> reads;
    QByteArray current;
    qint64 total = 0;
    auto finish = [&] {
        if (!current.isEmpty()) // a socket never returns an empty read
            reads << current;
        total += current.size();
        current.clear();
    };
    for (size_t i = 0; i < size && total + current.size() < maxBytes; ++i) {
        if (data[i] != Escape) {
            current += static_cast<char>(data[i]);
        } else if (i + 1 < size && data[i + 1] == Escape) {
            current += static_cast<char>(Escape);
            ++i;
        } else if (i + 3 < size && data[i + 1] == Repeat) {
            // Two bytes of count keep most floods small; repeats in a row multiply.
            const qint64 copies = (qint64(data[i + 2]) << 8) | data[i + 3];
            i += 3;
            if (current.isEmpty())
                continue;
            // Whole copies while they fit, then the part of one that still does.
            const qint64 length = std::min(maxBytes - total, copies * current.size());
            const qint64 needed = (length + current.size() - 1) / current.size();
            current = current.repeated(static_cast<int>(needed)).left(static_cast<int>(length));
        } else {
            finish();
        }
    }
    finish();
    return reads;
}

MemoryChannel::MemoryChannel(QList<QByteArray> reads, Transcript &transcript, SpinHandler onSpin)
    : m_reads(std::move(reads)), m_transcript(transcript), m_onSpin(std::move(onSpin))
{ }

void MemoryChannel::connectPlain(const QString &host, quint16)
{
    close();
    m_host = host;
    m_connected = true;
}

void MemoryChannel::connectTls(const QString &host, quint16 port)
{
    connectPlain(host, port);
    m_encrypted = true;
}

void MemoryChannel::startTls()
{
    if (!m_connected)
        throw qor::MailError(QStringLiteral("There is no connection to secure."));
    // Nothing has arrived beyond the reads already handed out, so nothing is dropped here.
    m_encrypted = true;
}

QString MemoryChannel::host() const
{
    return m_host;
}

bool MemoryChannel::isEncrypted() const
{
    return m_connected && m_encrypted;
}

QHostAddress MemoryChannel::localAddress() const
{
    return m_connected ? QHostAddress(QHostAddress::LocalHost) : QHostAddress();
}

bool MemoryChannel::isOpen() const
{
    return m_connected && !m_peerClosed;
}

void MemoryChannel::write(const QByteArray &data)
{
    if (!m_connected)
        throw qor::MailError(QStringLiteral("There is no connection."));
    if (m_peerClosed) {
        throw qor::MailError(QStringLiteral("Could not send to %1: The remote host closed the "
                                            "connection")
                                 .arg(m_host));
    }
    m_transcript.writes.append({data, m_encrypted});
}

QByteArray MemoryChannel::read()
{
    if (!m_connected)
        throw qor::MailError(QStringLiteral("There is no connection."));
    if (m_next < m_reads.size()) {
        const QByteArray &bytes = m_reads.at(m_next++);
        m_transcript.delivered += bytes.size();
        return bytes;
    }
    m_peerClosed = true;
    if (++m_readsAfterClose > MaxReadsAfterClose && m_onSpin)
        m_onSpin();
    throw qor::MailError(
        QStringLiteral("The connection to %1 ended: The remote host closed the connection")
            .arg(m_host));
}

void MemoryChannel::setDeadline(QDeadlineTimer)
{
    // Nothing here ever waits.
}

void MemoryChannel::disconnectFromHost()
{
    close();
}

void MemoryChannel::close()
{
    m_connected = false;
    m_encrypted = false;
}
