#include "scriptedserver.h"

#include "testca.h"

#include <QElapsedTimer>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpServer>

#include <sys/socket.h>

namespace {

// Keeps the descriptor of the accepted connection so that it can become a QSslSocket.
class Listener : public QTcpServer
{
public:
    qintptr handle = -1;

protected:
    void incomingConnection(qintptr socketDescriptor) override
    {
        if (handle == -1)
            handle = socketDescriptor;
    }
};

QByteArray unescape(const QByteArray &raw)
{
    QByteArray out;
    out.reserve(raw.size());
    for (int i = 0; i < raw.size(); ++i) {
        const char c = raw.at(i);
        if (c != '\\' || i + 1 == raw.size()) {
            out += c;
            continue;
        }
        const char next = raw.at(++i);
        switch (next) {
        case 'r':
            out += '\r';
            break;
        case 'n':
            out += '\n';
            break;
        case 't':
            out += '\t';
            break;
        case 'x':
            if (i + 2 < raw.size()) {
                out += static_cast<char>(raw.mid(i + 1, 2).toInt(nullptr, 16));
                i += 2;
                break;
            }
            out += next;
            break;
        default:
            out += next;
            break;
        }
    }
    return out;
}

// The text of a step after its prefix ("S:", "C:", ...) and the one blank that may follow it.
QByteArray argumentOf(const QString &step, int prefixLength)
{
    QByteArray text = step.mid(prefixLength).toUtf8();
    if (text.startsWith(' '))
        text.remove(0, 1);
    return text;
}

// Client bytes as a test message shows them: CR and LF written out, a line break after LF.
QString shownLines(const QByteArray &bytes)
{
    return QString::fromUtf8(QByteArray(bytes).replace("\r", "\\r").replace("\n", "\\n\n"));
}

QString printable(const QByteArray &bytes)
{
    QString out;
    for (const char c : bytes) {
        if (c == '\r')
            out += QLatin1String("\\r");
        else if (c == '\n')
            out += QLatin1String("\\n");
        else
            out += QLatin1Char(c);
    }
    return out;
}

} // namespace

ScriptedServer::ScriptedServer(const QStringList &script) : m_script(script)
{
    start(Mode::Plain);
}

ScriptedServer::ScriptedServer(const QStringList &script, Mode mode, const TestCa &ca)
    : m_script(script), m_cert(ca.serverCertificate()), m_key(ca.serverKey())
{
    start(mode);
}

ScriptedServer::ScriptedServer(const QStringList &script, Mode mode, const TestCa &ca,
                               const QHostAddress &address, quint16 port)
    : m_script(script), m_cert(ca.serverCertificate()), m_key(ca.serverKey()), m_address(address),
      m_requestedPort(port)
{
    start(mode);
}

ScriptedServer::~ScriptedServer()
{
    m_stop = true;
    wait();
}

void ScriptedServer::start(Mode mode)
{
    m_mode = mode;
    QThread::start();
    m_ready.acquire(); // the port is known from here on
}

void ScriptedServer::setSecret(const QByteArray &secret, const QList<QByteArray> &otherForms)
{
    QMutexLocker lock(&m_mutex);
    m_secrets = QList<QByteArray>{secret} + otherForms;
}

QByteArray ScriptedServer::redact(const QByteArray &text) const
{
    QList<QByteArray> secrets;
    {
        QMutexLocker lock(&m_mutex);
        secrets = m_secrets;
    }
    if (secrets.isEmpty() || secrets.first().isEmpty())
        return text;
    const QByteArray secret = secrets.takeFirst();
    QByteArray out = text;
    // The other forms first, so that each is hidden whole.
    for (const QByteArray &form : qAsConst(secrets)) {
        if (!form.isEmpty())
            out.replace(form, "<redacted>");
    }
    out.replace(secret, "<redacted>");
    // Base64 tokens (AUTH PLAIN and LOGIN) that decode to something holding the secret.
    int start = 0;
    while (start < out.size()) {
        int end = start;
        while (end < out.size() && !QByteArray(" \t\r\n\"").contains(out.at(end)))
            ++end;
        const QByteArray token = out.mid(start, end - start);
        if (token.size() >= 4 && QByteArray::fromBase64(token).contains(secret)) {
            out.replace(start, token.size(), "<redacted>");
            end = start + 10;
        }
        start = end + 1;
    }
    return out;
}

bool ScriptedServer::waitForDone(int timeoutMs)
{
    return wait(static_cast<unsigned long>(timeoutMs));
}

QByteArray ScriptedServer::clientBytes() const
{
    QMutexLocker lock(&m_mutex);
    return m_clientBytes;
}

bool ScriptedServer::scriptUsedUp() const
{
    return m_usedUp && failure().isEmpty();
}

QByteArray ScriptedServer::expectedClientBytes(const QStringList &script,
                                               const QByteArray &patternStandIn)
{
    QByteArray bytes;
    for (const QString &step : script) {
        if (step.startsWith(QLatin1String("C~:")))
            bytes += patternStandIn + "\r\n";
        else if (step.startsWith(QLatin1String("C:")))
            bytes += argumentOf(step, 2) + "\r\n";
        else if (step.startsWith(QLatin1String("C+:")))
            bytes += argumentOf(step, 3) + "\r\n";
    }
    return bytes;
}

bool ScriptedServer::ranToEnd(int timeoutMs)
{
    if (!waitForDone(timeoutMs)) {
        setFailure(QStringLiteral("the script did not end within %1 ms").arg(timeoutMs));
        return false;
    }
    return scriptUsedUp();
}

bool ScriptedServer::ranToEndWith(const QByteArray &clientBytes, int timeoutMs)
{
    if (!ranToEnd(timeoutMs))
        return false;
    const QByteArray raw = this->clientBytes();
    if (raw == clientBytes)
        return true;
    // Hidden before anything is cut or escaped, so that no piece of the secret is shown.
    const QByteArray written = redact(raw);
    const QByteArray expected = redact(clientBytes);
    QString text = QStringLiteral("the client wrote %1 bytes where %2 were expected")
                       .arg(raw.size())
                       .arg(clientBytes.size());
    constexpr int Whole = 4096;
    constexpr int Excerpt = 1000;
    if (written.size() <= Whole && expected.size() <= Whole) {
        text += QStringLiteral(":\nwritten:\n%1\nexpected:\n%2")
                    .arg(shownLines(written), shownLines(expected));
    } else {
        int at = 0;
        while (at < written.size() && at < expected.size() && written.at(at) == expected.at(at))
            ++at;
        const int line = at == 0 ? 0 : written.lastIndexOf('\n', at - 1) + 1;
        text += QStringLiteral("; from the line where they first differ, written:\n%1\n"
                               "expected:\n%2")
                    .arg(shownLines(written.mid(line, Excerpt)),
                         shownLines(expected.mid(line, Excerpt)));
    }
    setFailure(text);
    return false;
}

bool ScriptedServer::ranAsScripted(int timeoutMs)
{
    for (const QString &step : qAsConst(m_script)) {
        if (step.startsWith(QLatin1String("C~:"))) {
            setFailure(QStringLiteral("ranAsScripted() cannot know the lines of a \"C~:\" step; "
                                      "compare the client's bytes in the test"));
            waitForDone(timeoutMs);
            return false;
        }
    }
    return ranToEndWith(expectedClientBytes(m_script), timeoutMs);
}

QString ScriptedServer::failure() const
{
    QMutexLocker lock(&m_mutex);
    return m_failure;
}

void ScriptedServer::setFailure(const QString &text)
{
    const QString redacted = QString::fromUtf8(redact(text.toUtf8()));
    QMutexLocker lock(&m_mutex);
    if (m_failure.isEmpty())
        m_failure = redacted;
}

void ScriptedServer::record(const QByteArray &bytes)
{
    QMutexLocker lock(&m_mutex);
    m_clientBytes += bytes;
}

void ScriptedServer::run()
{
    Listener listener;
    if (!listener.listen(m_address, m_requestedPort)) {
        setFailure(QStringLiteral("cannot listen: ") + listener.errorString());
        m_ready.release();
        return;
    }
    m_port = listener.serverPort();
    m_ready.release();

    QElapsedTimer waited;
    waited.start();
    while (listener.handle == -1) {
        if (m_stop || waited.elapsed() > m_stepTimeoutMs) {
            setFailure(QStringLiteral("no client connected"));
            return;
        }
        listener.waitForNewConnection(50);
    }
    listener.close();

    QSslSocket socket;
    socket.setSocketDescriptor(listener.handle);
    // QSslSocket reports a close_notify from the peer (RFC 8446 §6.1) with a text of its own,
    // before the TCP close.
    connect(
        &socket, &QAbstractSocket::errorOccurred, &socket,
        [this, &socket](QAbstractSocket::SocketError error) {
            if (socket.errorString() == QSslSocket::tr("The TLS/SSL connection has been closed"))
                m_tlsClosedByClient = true;
            if (error == QAbstractSocket::SslInternalError)
                m_tlsBroken = true;
        },
        Qt::DirectConnection);
    if (!m_cert.isNull()) {
        QSslConfiguration config = socket.sslConfiguration();
        config.setProtocol(QSsl::TlsV1_2OrLater);
        config.setLocalCertificate(m_cert);
        config.setPrivateKey(m_key);
        config.setPeerVerifyMode(QSslSocket::VerifyNone);
        socket.setSslConfiguration(config);
    }
    if (m_mode == Mode::ImplicitTls && !serverHandshake(socket)) {
        socket.abort();
        return;
    }
    if (!runSteps(socket)) {
        socket.abort();
        return;
    }
    m_usedUp = true;

    // Whatever the client still sends is recorded, so that a test comparing the client's
    // bytes sees commands the script did not expect.
    waited.restart();
    while (socket.state() == QAbstractSocket::ConnectedState && !m_stop
           && waited.elapsed() < m_stepTimeoutMs) {
        if (socket.waitForReadyRead(50) || socket.bytesAvailable() > 0) {
            record(socket.readAll());
            waited.restart();
        }
    }
    socket.abort();
}

bool ScriptedServer::runSteps(QSslSocket &socket)
{
    for (int i = 0; i < m_script.size(); ++i) {
        const QString &step = m_script.at(i);
        const QString where = QStringLiteral("step %1 (%2): ").arg(i + 1).arg(step);
        auto send = [&](const QByteArray &bytes) {
            socket.write(bytes);
            while (socket.bytesToWrite() > 0) {
                if (!socket.waitForBytesWritten(m_stepTimeoutMs)) {
                    setFailure(where + QStringLiteral("cannot send: ") + socket.errorString());
                    return false;
                }
            }
            return true;
        };
        if (step == QLatin1String("TLS")) {
            if (m_pending.size() > m_pendingPos) {
                setFailure(where + QStringLiteral("client sent before the handshake: ")
                           + printable(m_pending.mid(m_pendingPos)));
                return false;
            }
            if (!serverHandshake(socket))
                return false;
        } else if (step == QLatin1String("CLOSE")) {
            socket.disconnectFromHost();
            if (socket.state() != QAbstractSocket::UnconnectedState)
                socket.waitForDisconnected(1000);
        } else if (step == QLatin1String("RESET")) {
            // A linger time of zero makes the close a reset (RST) instead of a FIN.
            const linger abortive{1, 0};
            ::setsockopt(static_cast<int>(socket.socketDescriptor()), SOL_SOCKET, SO_LINGER,
                         &abortive, sizeof abortive);
            socket.abort();
        } else if (step.startsWith(QLatin1String("S-FLOOD:"))) {
            const QString arguments = step.mid(8).trimmed();
            const int space = arguments.indexOf(QLatin1Char(' '));
            bool ok = false;
            const qint64 count = arguments.left(space).toLongLong(&ok);
            const QByteArray unit = unescape(arguments.mid(space + 1).toUtf8());
            if (space < 0 || !ok || count < 0 || unit.isEmpty()) {
                setFailure(where + QStringLiteral("expected \"S-FLOOD: count bytes\""));
                return false;
            }
            QByteArray chunk;
            while (chunk.size() < 64 * 1024)
                chunk += unit;
            const qint64 unitsPerChunk = chunk.size() / unit.size();
            for (qint64 left = count; left > 0; left -= unitsPerChunk) {
                socket.write(left >= unitsPerChunk ? chunk : chunk.left(left * unit.size()));
                while (socket.bytesToWrite() > 0) {
                    if (socket.state() != QAbstractSocket::ConnectedState)
                        return true; // the client gave up, as it should
                    if (!socket.waitForBytesWritten(m_stepTimeoutMs)
                        && socket.state() == QAbstractSocket::ConnectedState) {
                        setFailure(where + QStringLiteral("the client stopped reading: ")
                                   + socket.errorString());
                        return false;
                    }
                }
            }
        } else if (step.startsWith(QLatin1String("S-RAW:"))) {
            if (!send(unescape(argumentOf(step, 6))))
                return false;
        } else if (step.startsWith(QLatin1String("S:"))) {
            if (!send(argumentOf(step, 2) + "\r\n"))
                return false;
        } else if (step.startsWith(QLatin1String("C~:"))) {
            const QRegularExpression pattern(QRegularExpression::anchoredPattern(
                step.mid(3).startsWith(QLatin1Char(' ')) ? step.mid(4) : step.mid(3)));
            QByteArray line;
            if (!readClientLine(socket, line)) {
                setFailure(where + QStringLiteral("the client wrote no line: ")
                           + socket.errorString());
                return false;
            }
            if (!line.endsWith("\r\n")
                || !pattern.match(QString::fromUtf8(line.chopped(2))).hasMatch()) {
                setFailure(where + QStringLiteral("the client wrote \"") + printable(line)
                           + QStringLiteral("\""));
                return false;
            }
        } else if (step.startsWith(QLatin1String("C:")) || step.startsWith(QLatin1String("C+:"))) {
            const bool sameRead = step.startsWith(QLatin1String("C+:"));
            const QByteArray expected = argumentOf(step, sameRead ? 3 : 2);
            const int readsBefore = m_lineRead;
            QByteArray line;
            if (!readClientLine(socket, line)) {
                setFailure(where + QStringLiteral("the client wrote no line: ")
                           + socket.errorString() + QStringLiteral("; unmatched bytes: ")
                           + printable(m_pending.mid(m_pendingPos)));
                return false;
            }
            if (!line.endsWith("\r\n") || line.chopped(2) != expected) {
                setFailure(where + QStringLiteral("the client wrote \"") + printable(line)
                           + QStringLiteral("\""));
                return false;
            }
            if (sameRead && m_lineRead != readsBefore) {
                setFailure(where
                           + QStringLiteral("the line came in a read of its own, not "
                                            "with the line before"));
                return false;
            }
        } else {
            setFailure(where + QStringLiteral("unknown step"));
            return false;
        }
    }
    return true;
}

bool ScriptedServer::readClientLine(QSslSocket &socket, QByteArray &line)
{
    for (;;) {
        const int lf = m_pending.indexOf('\n', m_pendingPos);
        if (lf >= 0) {
            line = m_pending.mid(m_pendingPos, lf + 1 - m_pendingPos);
            m_lineRead = m_reads;
            m_pendingPos = lf + 1;
            if (m_pendingPos == m_pending.size()) {
                m_pending.clear();
                m_pendingPos = 0;
            }
            return true;
        }
        m_pending.remove(0, m_pendingPos);
        m_pendingPos = 0;
        if (!waitForData(socket))
            return false;
    }
}

bool ScriptedServer::waitForData(QSslSocket &socket)
{
    QElapsedTimer waited;
    waited.start();
    while (socket.bytesAvailable() == 0) {
        if (m_tlsBroken) {
            // A record from the client that fails its check: the TLS layer has queued its
            // fatal alert (RFC 8446 §6.2), which Qt sends only with the next bytes out.
            socket.flush();
            return false;
        }
        if (m_stop || waited.elapsed() > m_stepTimeoutMs
            || socket.state() != QAbstractSocket::ConnectedState)
            return false;
        socket.waitForReadyRead(50);
    }
    const QByteArray bytes = socket.readAll();
    ++m_reads;
    record(bytes);
    m_pending += bytes;
    return true;
}

bool ScriptedServer::serverHandshake(QSslSocket &socket)
{
    if (m_cert.isNull()) {
        setFailure(QStringLiteral("TLS asked of a server made without a TestCa"));
        return false;
    }
    socket.startServerEncryption();
    if (!socket.waitForEncrypted(m_stepTimeoutMs)) {
        setFailure(QStringLiteral("server-side TLS handshake failed: ") + socket.errorString());
        return false;
    }
    return true;
}
