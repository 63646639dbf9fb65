#include "linetransport.h"

#include "mailerror.h"
#include "socketchannel.h"

#include <algorithm>
#include <cstring>

namespace qor {

namespace {

// Bytes already handed out are dropped from the buffer's front once this much has piled up,
// so a long exchange neither grows the buffer nor copies it once per line.
constexpr qsizetype CompactThreshold = 64 * 1024;

} // namespace

LineTransport::LineTransport() : LineTransport(std::make_unique<SocketChannel>()) { }

LineTransport::LineTransport(std::unique_ptr<Channel> channel) : m_channel(std::move(channel))
{
    Q_ASSERT(m_channel);
}

LineTransport::~LineTransport()
{
    close();
}

void LineTransport::connectPlain(const QString &host, quint16 port)
{
    close();
    m_channel->connectPlain(host, port);
}

void LineTransport::connectTls(const QString &host, quint16 port)
{
    close();
    m_channel->connectTls(host, port);
}

void LineTransport::startTls()
{
    // RFC 3207 §6: nothing the server sent before the handshake may be taken as protected
    // data, so whatever is buffered from the plain phase is thrown away.
    clearBuffer();
    m_channel->startTls();
}

bool LineTransport::isEncrypted() const
{
    return m_channel->isEncrypted();
}

QHostAddress LineTransport::localAddress() const
{
    return m_channel->localAddress();
}

void LineTransport::write(const QByteArray &data)
{
    m_channel->write(data);
}

void LineTransport::writeLine(const QByteArray &line)
{
    write(line + "\r\n");
}

QByteArray LineTransport::readLine(qsizetype maxLength)
{
    qsizetype scanFrom = m_bufferPos;
    for (;;) {
        // memchr: QByteArray::indexOf(char) is a byte-by-byte loop in Qt 5.
        const auto *found =
            static_cast<const char *>(std::memchr(m_buffer.constData() + scanFrom, '\n',
                                                  static_cast<size_t>(m_buffer.size() - scanFrom)));
        const qsizetype lf = found ? found - m_buffer.constData() : -1;
        if (lf >= 0) {
            qsizetype end = lf;
            if (end > m_bufferPos && m_buffer.at(end - 1) == '\r')
                --end;
            if (maxLength >= 0 && end - m_bufferPos > maxLength)
                failTooLong(maxLength);
            QByteArray line = m_buffer.mid(m_bufferPos, end - m_bufferPos);
            m_bufferPos = lf + 1;
            return line;
        }
        // fillBuffer may move the unread bytes to the front; go on scanning after those
        // already searched. One byte more than the bound may be the CR of a line that fits.
        const qsizetype scanned = m_buffer.size() - m_bufferPos;
        if (maxLength >= 0 && scanned > maxLength + 1)
            failTooLong(maxLength);
        fillBuffer();
        scanFrom = m_bufferPos + scanned;
    }
}

QByteArray LineTransport::readExactly(qint64 n)
{
    QByteArray result;
    while (result.size() < n) {
        if (m_bufferPos == m_buffer.size())
            fillBuffer();
        const qint64 take = std::min<qint64>(n - result.size(), m_buffer.size() - m_bufferPos);
        result.append(m_buffer.constData() + m_bufferPos, static_cast<int>(take));
        m_bufferPos += static_cast<qsizetype>(take);
    }
    return result;
}

void LineTransport::close()
{
    m_channel->close();
    clearBuffer();
}

void LineTransport::clearBuffer()
{
    m_buffer.clear();
    m_bufferPos = 0;
}

void LineTransport::fillBuffer()
{
    if (m_bufferPos == m_buffer.size()) {
        clearBuffer();
    } else if (m_bufferPos >= CompactThreshold) {
        m_buffer.remove(0, m_bufferPos);
        m_bufferPos = 0;
    }
    m_buffer.append(m_channel->read());
}

bool LineTransport::isOpen() const
{
    return m_channel->isOpen();
}

void LineTransport::setDeadline(QDeadlineTimer deadline)
{
    m_channel->setDeadline(deadline);
}

void LineTransport::disconnectFromHost()
{
    m_channel->disconnectFromHost();
    clearBuffer();
}

void LineTransport::failTooLong(qsizetype maxLength) const
{
    throw MailError(QStringLiteral("%1 sent a line longer than %2 bytes.")
                        .arg(m_channel->host(), QString::number(maxLength)));
}

} // namespace qor
