#include "socketchannel.h"

#include "certificatecheck.h"
#include "hostconnect.h"
#include "mailerror.h"

#include <QRegularExpression>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslSocket>

#include <algorithm>
#include <cerrno>
#include <climits>

#ifdef Q_OS_LINUX
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif
#ifdef Q_OS_WIN
#include <winsock2.h>
#endif

namespace qor {

namespace {

// The TLS layer's reasons are its own texts, not the peer's; still, one description keeps at
// most this much of them.
constexpr int MaxTlsReasonShown = 300;

// Why the handshake failed: what the certificates show, else the socket's own text.
QString sslErrorText(const QSslSocket &socket)
{
    const QString text =
        certificateErrorText(socket.sslHandshakeErrors(), socket.peerCertificateChain());
    return text.isEmpty() ? socket.errorString() : text;
}

// Whether the error the socket layer reports now came from a TCP reset. Qt gives a reset the
// text of an orderly close; the system's error code of the failed call still tells them apart
// when it is read first thing in the error's slot.
bool lastErrorWasReset()
{
#if defined(Q_OS_WIN)
    return WSAGetLastError() == WSAECONNRESET;
#else
    return errno == ECONNRESET;
#endif
}

// The reasons of the TLS layer in Qt's text of a failed session ("Error while reading:
// error:0A000119:SSL routines::decryption failed or bad record mac"), a peer's alert named as
// one; Qt's text as it is when it holds none.
QString tlsReason(const QString &qtText)
{
    static const QRegularExpression openSslError(
        QStringLiteral("error:[0-9A-Fa-f]+:[^:,]*:[^:,]*:([^,]+)"));
    // OpenSSL names an alert received from the peer "sslv3 alert ...", "tlsv1 alert ..." or
    // "tlsv13 alert ..." (RFC 8446 §6.2).
    static const QRegularExpression alert(
        QStringLiteral("^(?:sslv3|tlsv1|tlsv13|ssl/tls) alert (.+)$"));
    QStringList reasons;
    for (auto it = openSslError.globalMatch(qtText); it.hasNext();) {
        QString reason = it.next().captured(1).trimmed();
        const QRegularExpressionMatch named = alert.match(reason);
        if (named.hasMatch()) {
            reason = QStringLiteral("the server ended the session with the TLS alert \"%1\"")
                         .arg(named.captured(1));
        }
        if (!reason.isEmpty() && !reasons.contains(reason))
            reasons << reason;
    }
    const QString text = reasons.isEmpty() ? qtText : reasons.join(QStringLiteral("; "));
    if (text.size() > MaxTlsReasonShown)
        return text.left(MaxTlsReasonShown) + QStringLiteral("\u2026");
    return text;
}

} // namespace

SocketChannel::SocketChannel() = default;

SocketChannel::~SocketChannel()
{
    close();
}

void SocketChannel::connectPlain(const QString &host, quint16 port)
{
    close();
    m_host = host;
    m_tlsFailure.clear();
    m_reset = false;
    m_socket = std::make_unique<QSslSocket>();
    // Direct: the blocking waits run no event loop, and the slot must see the error while
    // the system's error code of the failed call is still there.
    QObject::connect(
        m_socket.get(), &QAbstractSocket::errorOccurred, m_socket.get(),
        [this](QAbstractSocket::SocketError error) { noteError(error); }, Qt::DirectConnection);
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setProtocol(QSsl::TlsV1_2OrLater);
    config.setPeerVerifyMode(QSslSocket::VerifyPeer);
    m_socket->setSslConfiguration(config);
    m_socket->setPeerVerifyName(host);
    connectToFirstAddress(*m_socket, host, port);
    // Every exchange is one request, then its reply: Nagle's algorithm could only hold a
    // command back until the ACK of the one before.
    m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    acknowledgePromptly();
}

void SocketChannel::connectTls(const QString &host, quint16 port)
{
    connectPlain(host, port);
    handshake();
}

void SocketChannel::startTls()
{
    if (!m_socket)
        fail(QStringLiteral("There is no connection to secure."));
    // RFC 3207 §6: what the socket still holds from the plain phase is thrown away too.
    m_socket->readAll();
    handshake();
}

QString SocketChannel::host() const
{
    return m_host;
}

bool SocketChannel::isEncrypted() const
{
    return m_socket && m_socket->isEncrypted();
}

QHostAddress SocketChannel::localAddress() const
{
    return m_socket ? m_socket->localAddress() : QHostAddress();
}

bool SocketChannel::isOpen() const
{
    return m_socket && m_socket->state() == QAbstractSocket::ConnectedState;
}

void SocketChannel::handshake()
{
    if (!QSslSocket::supportsSsl())
        fail(QStringLiteral("TLS is not available on this system."));
    m_socket->startClientEncryption();
    if (!m_socket->waitForEncrypted(-1)) {
        fail(QStringLiteral("The secure connection to %1 failed: %2")
                 .arg(m_host, sslErrorText(*m_socket)));
    }
    // Qt's own host check also takes the subject's common name when alternative names are
    // present; RFC 6125 §6.4.4 forbids that, so they are checked again here.
    const QSslCertificate peer = m_socket->peerCertificate();
    if (!altNamesMatchHost(peer, m_host)) {
        m_socket->abort();
        fail(QStringLiteral("The secure connection to %1 failed: %2")
                 .arg(m_host, hostMismatchText(peer)));
    }
    // In TLS 1.3 the client speaks last: unflushed, its Finished message waits in Qt's
    // buffer until the next command leaves, and the server's side of the handshake with it.
    m_socket->flush();
    acknowledgePromptly();
}

void SocketChannel::acknowledgePromptly()
{
#ifdef Q_OS_LINUX
    // Once a connection looks interactive, Linux delays its ACKs (40 ms or more). A server
    // that keeps Nagle's algorithm on, as Postfix does, then holds its reply until the ACK
    // of what it sent before: after STARTTLS the reply to EHLO waits behind the session
    // tickets. Quick-ACK mode ends with the next send, so it is set again after each one.
    const qintptr descriptor = m_socket->socketDescriptor();
    if (descriptor >= 0) {
        const int on = 1;
        ::setsockopt(static_cast<int>(descriptor), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
    }
#else
    // Windows and macOS have no TCP_QUICKACK. Windows delays ACKs as its system settings say
    // (200 ms at most by default), which the hub leaves alone: a reply that Nagle holds back
    // can wait that long there, once per exchange.
#endif
}

void SocketChannel::noteError(QAbstractSocket::SocketError error)
{
    const bool reset = lastErrorWasReset(); // before anything else can change the code
    if (error == QAbstractSocket::RemoteHostClosedError) {
        m_reset = reset;
        return;
    }
    // Qt reports a record that does not decrypt, or a fatal alert from the peer, and then
    // waits on for more bytes as if nothing had happened; RFC 8446 §5.2 and §6.2 end the
    // session there, so the wait ends too.
    const bool tls = error == QAbstractSocket::SslInternalError
                     || error == QAbstractSocket::SslHandshakeFailedError
                     || error == QAbstractSocket::SslInvalidUserDataError;
    if (!tls || !m_socket->isEncrypted() || !m_tlsFailure.isEmpty())
        return;
    m_tlsFailure = QStringLiteral("The secure connection to %1 failed: %2")
                       .arg(m_host, tlsReason(m_socket->errorString()));
    m_socket->abort();
}

void SocketChannel::failIfTlsBroke() const
{
    if (!m_tlsFailure.isEmpty())
        fail(m_tlsFailure);
}

QString SocketChannel::endReason() const
{
    if (m_reset)
        return QStringLiteral("The remote host reset the connection");
    return m_socket->errorString();
}

void SocketChannel::write(const QByteArray &data)
{
    if (!m_socket)
        fail(QStringLiteral("There is no connection."));
    failIfTlsBroke();
    if (m_socket->write(data) != data.size()) {
        failIfTlsBroke();
        fail(QStringLiteral("Could not send to %1: %2").arg(m_host, endReason()));
    }
    while (m_socket->bytesToWrite() > 0) {
        if (!m_socket->waitForBytesWritten(waitTime())) {
            failIfTlsBroke();
            fail(QStringLiteral("Could not send to %1: %2").arg(m_host, endReason()));
        }
    }
    // An abort while waiting empties what was left to write: that is no success.
    failIfTlsBroke();
    acknowledgePromptly();
}

QByteArray SocketChannel::read()
{
    if (!m_socket)
        fail(QStringLiteral("There is no connection."));
    // A deadline ends a peer that keeps sending as well as one that says nothing.
    failIfTlsBroke();
    if (m_deadline.hasExpired())
        fail(QStringLiteral("%1 did not answer in time.").arg(m_host));
    while (m_socket->bytesAvailable() == 0) {
        if (!m_socket->waitForReadyRead(waitTime()) && m_socket->bytesAvailable() == 0) {
            failIfTlsBroke();
            if (m_deadline.hasExpired())
                fail(QStringLiteral("%1 did not answer in time.").arg(m_host));
            fail(QStringLiteral("The connection to %1 ended: %2").arg(m_host, endReason()));
        }
    }
    return m_socket->readAll();
}

void SocketChannel::close()
{
    if (m_socket) {
        m_socket->abort();
        m_socket.reset();
    }
}

void SocketChannel::setDeadline(QDeadlineTimer deadline)
{
    m_deadline = deadline;
}

void SocketChannel::disconnectFromHost()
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

int SocketChannel::waitTime() const
{
    if (m_deadline.isForever())
        return -1;
    return static_cast<int>(std::min<qint64>(m_deadline.remainingTime(), INT_MAX));
}

void SocketChannel::fail(const QString &what) const
{
    throw MailError(what);
}

} // namespace qor
