#include "linetransport.h"

#include "mailerror.h"

#include <QSslConfiguration>
#include <QSslSocket>
#include <QStringList>

#include <algorithm>
#include <climits>

namespace qor {

namespace {

// Bytes already handed out are dropped from the buffer's front once this much has piled up,
// so a long exchange neither grows the buffer nor copies it once per line.
constexpr qsizetype CompactThreshold = 64 * 1024;

QString sslErrorText(const QSslSocket &socket)
{
    QStringList texts;
    const QList<QSslError> errors = socket.sslHandshakeErrors();
    for (const QSslError &error : errors)
        texts << error.errorString();
    if (texts.isEmpty())
        return socket.errorString();
    return texts.join(QStringLiteral("; "));
}

} // namespace

LineTransport::LineTransport() = default;

LineTransport::~LineTransport()
{
    close();
}

void LineTransport::connectPlain(const QString &host, quint16 port)
{
    close();
    m_host = host;
    m_socket = std::make_unique<QSslSocket>();
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setProtocol(QSsl::TlsV1_2OrLater);
    config.setPeerVerifyMode(QSslSocket::VerifyPeer);
    m_socket->setSslConfiguration(config);
    m_socket->setPeerVerifyName(host);
    m_socket->connectToHost(host, port);
    if (!m_socket->waitForConnected(-1)) {
        fail(QStringLiteral("Could not connect to %1 on port %2: %3")
                 .arg(host)
                 .arg(port)
                 .arg(m_socket->errorString()));
    }
}

void LineTransport::connectTls(const QString &host, quint16 port)
{
    connectPlain(host, port);
    handshake();
}

void LineTransport::startTls()
{
    if (!m_socket)
        fail(QStringLiteral("There is no connection to secure."));
    // RFC 3207 §6: nothing the server sent before the handshake may be taken as protected
    // data, so whatever is buffered from the plain phase is thrown away.
    m_buffer.clear();
    m_bufferPos = 0;
    m_socket->readAll();
    handshake();
}

bool LineTransport::isEncrypted() const
{
    return m_socket && m_socket->isEncrypted();
}

QHostAddress LineTransport::localAddress() const
{
    return m_socket ? m_socket->localAddress() : QHostAddress();
}

void LineTransport::handshake()
{
    if (!QSslSocket::supportsSsl())
        fail(QStringLiteral("TLS is not available on this system."));
    m_socket->startClientEncryption();
    if (!m_socket->waitForEncrypted(-1)) {
        fail(QStringLiteral("The secure connection to %1 failed: %2")
                 .arg(m_host, sslErrorText(*m_socket)));
    }
}

void LineTransport::write(const QByteArray &data)
{
    if (!m_socket)
        fail(QStringLiteral("There is no connection."));
    if (m_socket->write(data) != data.size()) {
        fail(QStringLiteral("Could not send to %1: %2").arg(m_host, m_socket->errorString()));
    }
    while (m_socket->bytesToWrite() > 0) {
        if (!m_socket->waitForBytesWritten(waitTime())) {
            fail(QStringLiteral("Could not send to %1: %2").arg(m_host, m_socket->errorString()));
        }
    }
}

void LineTransport::writeLine(const QByteArray &line)
{
    write(line + "\r\n");
}

QByteArray LineTransport::readLine(qsizetype maxLength)
{
    qsizetype scanFrom = m_bufferPos;
    for (;;) {
        const qsizetype lf = m_buffer.indexOf('\n', scanFrom);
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
    if (m_socket) {
        m_socket->abort();
        m_socket.reset();
    }
    m_buffer.clear();
    m_bufferPos = 0;
}

void LineTransport::fillBuffer()
{
    if (!m_socket)
        fail(QStringLiteral("There is no connection."));
    if (m_bufferPos == m_buffer.size()) {
        m_buffer.clear();
        m_bufferPos = 0;
    } else if (m_bufferPos >= CompactThreshold) {
        m_buffer.remove(0, m_bufferPos);
        m_bufferPos = 0;
    }
    // A deadline ends a peer that keeps sending as well as one that says nothing.
    if (m_deadline.hasExpired())
        fail(QStringLiteral("%1 did not answer in time.").arg(m_host));
    while (m_socket->bytesAvailable() == 0) {
        if (!m_socket->waitForReadyRead(waitTime()) && m_socket->bytesAvailable() == 0) {
            if (m_deadline.hasExpired())
                fail(QStringLiteral("%1 did not answer in time.").arg(m_host));
            fail(QStringLiteral("The connection to %1 ended: %2")
                     .arg(m_host, m_socket->errorString()));
        }
    }
    m_buffer.append(m_socket->readAll());
}

bool LineTransport::isOpen() const
{
    return m_socket && m_socket->state() == QAbstractSocket::ConnectedState;
}

void LineTransport::setDeadline(QDeadlineTimer deadline)
{
    m_deadline = deadline;
}

void LineTransport::disconnectFromHost()
{
    // QSslSocket sends close_notify (RFC 8446 §6.1) before the TCP close; abort() would not.
    if (isOpen()) {
        m_socket->disconnectFromHost();
        if (m_socket->state() != QAbstractSocket::UnconnectedState)
            m_socket->waitForDisconnected(waitTime());
    }
    close();
    m_deadline = QDeadlineTimer(QDeadlineTimer::Forever);
}

int LineTransport::waitTime() const
{
    if (m_deadline.isForever())
        return -1;
    return static_cast<int>(std::min<qint64>(m_deadline.remainingTime(), INT_MAX));
}

void LineTransport::failTooLong(qsizetype maxLength) const
{
    fail(QStringLiteral("%1 sent a line longer than %2 bytes.")
             .arg(m_host, QString::number(maxLength)));
}

void LineTransport::fail(const QString &what) const
{
    throw MailError(what);
}

} // namespace qor
