#include "floorclients.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QMessageAuthenticationCode>
#include <QSslConfiguration>
#include <QSslSocket>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace bench {

namespace {

double msSince(const QElapsedTimer &timer)
{
    return static_cast<double>(timer.nsecsElapsed()) / 1e6;
}

class OpensslWire final : public Wire
{
public:
    ~OpensslWire() override
    {
        if (m_ssl)
            SSL_free(m_ssl);
        if (m_ctx)
            SSL_CTX_free(m_ctx);
        if (m_fd >= 0)
            ::close(m_fd);
    }

    bool connectPlain(const QString &host, quint16 port) override
    {
        m_host = host.toUtf8();
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo *found = nullptr;
        if (getaddrinfo(m_host.constData(), QByteArray::number(port).constData(), &hints, &found)
            != 0) {
            return fail(QStringLiteral("cannot resolve ") + host);
        }
        for (addrinfo *a = found; a && m_fd < 0; a = a->ai_next) {
            m_fd = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
            if (m_fd >= 0 && ::connect(m_fd, a->ai_addr, a->ai_addrlen) != 0) {
                ::close(m_fd);
                m_fd = -1;
            }
        }
        freeaddrinfo(found);
        if (m_fd < 0) {
            return fail(QStringLiteral("cannot connect: ")
                        + QString::fromLocal8Bit(strerror(errno)));
        }
        const int one = 1;
        setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        acknowledgePromptly(m_fd);
        return true;
    }

    bool startTls() override
    {
        m_ctx = SSL_CTX_new(TLS_client_method());
        if (!m_ctx)
            return fail(QStringLiteral("SSL_CTX_new failed"));
        SSL_CTX_set_min_proto_version(m_ctx, TLS1_2_VERSION);
        SSL_CTX_set_verify(m_ctx, SSL_VERIFY_PEER, nullptr);
        SSL_CTX_load_verify_dir(m_ctx, X509_get_default_cert_dir());
        m_ssl = SSL_new(m_ctx);
        SSL_set_fd(m_ssl, m_fd);
        SSL_set_tlsext_host_name(m_ssl, m_host.constData());
        SSL_set1_host(m_ssl, m_host.constData());
        m_begin = m_end = 0; // RFC 3207 §6: nothing read before the handshake counts
        if (SSL_connect(m_ssl) != 1) {
            char text[256];
            ERR_error_string_n(ERR_get_error(), text, sizeof text);
            return fail(QStringLiteral("handshake failed: ") + QString::fromLatin1(text));
        }
        acknowledgePromptly(m_fd);
        return true;
    }

    bool write(const char *data, size_t size) override
    {
        while (size > 0) {
            const int chunk = static_cast<int>(std::min<size_t>(size, 1 << 30));
            const long sent = m_ssl ? SSL_write(m_ssl, data, chunk)
                                    : ::send(m_fd, data, static_cast<size_t>(chunk), MSG_NOSIGNAL);
            if (sent <= 0)
                return fail(QStringLiteral("cannot send"));
            data += sent;
            size -= static_cast<size_t>(sent);
        }
        acknowledgePromptly(m_fd);
        return true;
    }

    bool readLine(QByteArray &line) override
    {
        for (;;) {
            const char *start = m_buffer.data() + m_begin;
            const auto *lf = static_cast<const char *>(std::memchr(start, '\n', m_end - m_begin));
            if (lf) {
                const size_t length = static_cast<size_t>(lf - start);
                line = QByteArray(start,
                                  static_cast<int>(length && lf[-1] == '\r' ? length - 1 : length));
                m_begin += length + 1;
                return true;
            }
            if (m_begin > 0) {
                std::memmove(m_buffer.data(), start, m_end - m_begin);
                m_end -= m_begin;
                m_begin = 0;
            }
            if (m_end == m_buffer.size())
                m_buffer.resize(m_buffer.size() * 2);
            if (!fill())
                return false;
        }
    }

    bool readExactly(char *into, size_t size) override
    {
        const size_t buffered = std::min(size, m_end - m_begin);
        std::memcpy(into, m_buffer.data() + m_begin, buffered);
        m_begin += buffered;
        for (size_t done = buffered; done < size;) {
            const long got = raw(into + done, size - done);
            if (got <= 0)
                return fail(QStringLiteral("connection ended"));
            done += static_cast<size_t>(got);
        }
        return true;
    }

private:
    long raw(char *into, size_t size)
    {
        const int chunk = static_cast<int>(std::min<size_t>(size, 1 << 30));
        return m_ssl ? SSL_read(m_ssl, into, chunk) : ::recv(m_fd, into, size, 0);
    }

    bool fill()
    {
        const long got = raw(m_buffer.data() + m_end, m_buffer.size() - m_end);
        if (got <= 0)
            return fail(QStringLiteral("connection ended"));
        m_end += static_cast<size_t>(got);
        return true;
    }

    QByteArray m_host;
    int m_fd = -1;
    SSL_CTX *m_ctx = nullptr;
    SSL *m_ssl = nullptr;
    std::vector<char> m_buffer = std::vector<char>(64 * 1024);
    size_t m_begin = 0;
    size_t m_end = 0;
};

class QtWire final : public Wire
{
public:
    bool connectPlain(const QString &host, quint16 port) override
    {
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        config.setProtocol(QSsl::TlsV1_2OrLater);
        config.setPeerVerifyMode(QSslSocket::VerifyPeer);
        m_socket.setSslConfiguration(config);
        m_socket.setPeerVerifyName(host);
        m_socket.connectToHost(host, port);
        if (!m_socket.waitForConnected(-1))
            return fail(m_socket.errorString());
        m_socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
        acknowledgePromptly(static_cast<int>(m_socket.socketDescriptor()));
        return true;
    }

    bool startTls() override
    {
        m_socket.readAll();
        m_buffer.clear();
        m_begin = 0;
        m_socket.startClientEncryption();
        if (!m_socket.waitForEncrypted(-1))
            return fail(m_socket.errorString());
        m_socket.flush();
        acknowledgePromptly(static_cast<int>(m_socket.socketDescriptor()));
        return true;
    }

    bool write(const char *data, size_t size) override
    {
        if (m_socket.write(data, static_cast<qint64>(size)) != static_cast<qint64>(size))
            return fail(m_socket.errorString());
        while (m_socket.bytesToWrite() > 0) {
            if (!m_socket.waitForBytesWritten(-1))
                return fail(m_socket.errorString());
        }
        acknowledgePromptly(static_cast<int>(m_socket.socketDescriptor()));
        return true;
    }

    bool readLine(QByteArray &line) override
    {
        for (;;) {
            const int lf = m_buffer.indexOf('\n', m_begin);
            if (lf >= 0) {
                const int end = lf > m_begin && m_buffer.at(lf - 1) == '\r' ? lf - 1 : lf;
                line = m_buffer.mid(m_begin, end - m_begin);
                m_begin = lf + 1;
                return true;
            }
            m_buffer.remove(0, m_begin);
            m_begin = 0;
            if (!waitForData())
                return false;
            m_buffer += m_socket.readAll();
        }
    }

    bool readExactly(char *into, size_t size) override
    {
        const size_t buffered = std::min(size, static_cast<size_t>(m_buffer.size() - m_begin));
        std::memcpy(into, m_buffer.constData() + m_begin, buffered);
        m_begin += static_cast<int>(buffered);
        for (size_t done = buffered; done < size;) {
            if (!waitForData())
                return false;
            const qint64 got = m_socket.read(into + done, static_cast<qint64>(size - done));
            if (got < 0)
                return fail(m_socket.errorString());
            done += static_cast<size_t>(got);
        }
        return true;
    }

private:
    bool waitForData()
    {
        while (m_socket.bytesAvailable() == 0) {
            if (!m_socket.waitForReadyRead(-1) && m_socket.bytesAvailable() == 0)
                return fail(m_socket.errorString());
        }
        return true;
    }

    QSslSocket m_socket;
    QByteArray m_buffer;
    int m_begin = 0;
};

// An SMTP reply (RFC 5321 §4.2.1): its code and, for EHLO, the lines.
bool readReply(Wire &wire, int expected, QList<QByteArray> *lines = nullptr)
{
    QByteArray line;
    do {
        if (!wire.readLine(line))
            return false;
        if (lines)
            *lines << line;
    } while (line.size() > 3 && line.at(3) == '-');
    return line.left(3).toInt() == expected;
}

// Reads an IMAP response up to its tagged line; the literal of a FETCH goes into *literal.
bool readResponse(Wire &wire, const QByteArray &tag, QByteArray *literal = nullptr,
                  QList<QByteArray> *untagged = nullptr)
{
    QByteArray line;
    for (;;) {
        if (!wire.readLine(line))
            return false;
        if (line.startsWith(tag + ' '))
            return line.mid(tag.size() + 1).startsWith("OK");
        if (line.endsWith('}')) {
            const int open = line.lastIndexOf('{');
            const int size = line.mid(open + 1, line.size() - open - 2).toInt();
            QByteArray bytes(size, Qt::Uninitialized);
            if (!wire.readExactly(bytes.data(), static_cast<size_t>(size)))
                return false;
            if (literal)
                *literal = bytes;
        } else if (untagged) {
            *untagged << line;
        }
    }
}

} // namespace

void Wire::acknowledgePromptly(int descriptor) const
{
    const int on = 1;
    if (promptAcks && descriptor >= 0)
        setsockopt(descriptor, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

std::unique_ptr<Wire> opensslWire()
{
    return std::make_unique<OpensslWire>();
}

std::unique_ptr<Wire> qtWire()
{
    return std::make_unique<QtWire>();
}

// connect, EHLO, STARTTLS, EHLO, AUTH CRAM-MD5 (what the product picks on this server),
// MAIL (with SIZE when offered), RCPT, DATA with dot-stuffing, QUIT.
bool floorSubmit(Wire &wire, const Credentials &login, const QByteArray &ehlo,
                 const QByteArray &sender, const QByteArray &recipient, const QByteArray &message,
                 SubmitTimes &times, QString &error)
{
    QElapsedTimer timer;
    timer.start();
    auto failed = [&](const char *step) {
        error = QStringLiteral("%1: %2").arg(QLatin1String(step), wire.error());
        return false;
    };
    if (!wire.connectPlain(login.host, 587) || !readReply(wire, 220))
        return failed("greeting");
    if (!wire.writeLine("EHLO " + ehlo) || !readReply(wire, 250))
        return failed("EHLO");
    QElapsedTimer step;
    step.start();
    if (!wire.writeLine("STARTTLS") || !readReply(wire, 220) || !wire.startTls())
        return failed("STARTTLS");
    QList<QByteArray> offered;
    if (!wire.writeLine("EHLO " + ehlo) || !readReply(wire, 250, &offered))
        return failed("EHLO after STARTTLS");
    times.startTls = msSince(step);
    bool size = false;
    for (const QByteArray &line : qAsConst(offered))
        size = size || line.mid(4).toUpper().startsWith("SIZE");

    QByteArray challenge;
    if (!wire.writeLine("AUTH CRAM-MD5") || !wire.readLine(challenge)
        || !challenge.startsWith("334 ")) {
        return failed("AUTH");
    }
    const QByteArray digest = QMessageAuthenticationCode::hash(
        QByteArray::fromBase64(challenge.mid(4)), login.password.toUtf8(), QCryptographicHash::Md5);
    if (!wire.writeLine((login.user.toUtf8() + ' ' + digest.toHex()).toBase64())
        || !readReply(wire, 235)) {
        return failed("AUTH");
    }
    QByteArray mail = "MAIL FROM:<" + sender + '>';
    if (size)
        mail += " SIZE=" + QByteArray::number(message.size());
    if (!wire.writeLine(mail) || !readReply(wire, 250))
        return failed("MAIL");
    if (!wire.writeLine("RCPT TO:<" + recipient + '>') || !readReply(wire, 250))
        return failed("RCPT");
    if (!wire.writeLine("DATA") || !readReply(wire, 354))
        return failed("DATA");
    // RFC 5321 §4.5.2, straight from the message's bytes, one pass: a line beginning with
    // "." gets one more in front; the rest goes out in spans of 256 KiB as it is scanned.
    constexpr ptrdiff_t Span = 256 * 1024;
    const char *end = message.constData() + message.size();
    const char *from = message.constData();
    for (const char *line = from; line < end;) {
        if (*line == '.') {
            if (!wire.write(from, static_cast<size_t>(line - from)) || !wire.write(".", 1))
                return failed("DATA");
            from = line;
        }
        const auto *lf =
            static_cast<const char *>(std::memchr(line, '\n', static_cast<size_t>(end - line)));
        line = lf ? lf + 1 : end;
        if (line - from >= Span) {
            if (!wire.write(from, static_cast<size_t>(line - from)))
                return failed("DATA");
            from = line;
        }
    }
    if (!wire.write(from, static_cast<size_t>(end - from)))
        return failed("DATA");
    if (!message.endsWith("\r\n") && !wire.write("\r\n", 2))
        return failed("DATA");
    if (!wire.writeLine(".") || !readReply(wire, 250))
        return failed("end of data");
    if (!wire.writeLine("QUIT") || !readReply(wire, 221))
        return failed("QUIT");
    times.total = msSince(timer);
    return true;
}

// connect with TLS, greeting, LOGIN, SELECT INBOX, SEARCH ALL, FETCH (RFC822) of the last
// twenty numbers, last first, keeping every message (as the product must), LOGOUT.
bool floorFetch(Wire &wire, const Credentials &login, QList<QByteArray> &messages, QString &error)
{
    auto failed = [&](const char *step) {
        error = QStringLiteral("%1: %2").arg(QLatin1String(step), wire.error());
        return false;
    };
    QByteArray greeting;
    if (!wire.connectPlain(login.host, 993) || !wire.startTls() || !wire.readLine(greeting)
        || !greeting.startsWith("* OK")) {
        return failed("greeting");
    }
    QByteArray password = login.password.toUtf8();
    password.replace('\\', "\\\\").replace('"', "\\\"");
    if (!wire.writeLine("a1 LOGIN " + login.user.toUtf8() + " \"" + password + '"')
        || !readResponse(wire, "a1")) {
        return failed("LOGIN");
    }
    if (!wire.writeLine("a2 SELECT INBOX") || !readResponse(wire, "a2"))
        return failed("SELECT");
    QList<QByteArray> untagged;
    if (!wire.writeLine("a3 SEARCH ALL") || !readResponse(wire, "a3", nullptr, &untagged))
        return failed("SEARCH");
    QList<QByteArray> numbers;
    for (const QByteArray &line : qAsConst(untagged)) {
        if (line.startsWith("* SEARCH"))
            numbers = line.mid(8).simplified().split(' ');
    }
    int tag = 4;
    for (int i = numbers.size() - 1; i >= std::max(0, numbers.size() - 20); --i, ++tag) {
        const QByteArray t = 'a' + QByteArray::number(tag);
        QByteArray message;
        if (!wire.writeLine(t + " FETCH " + numbers.at(i) + " (RFC822)")
            || !readResponse(wire, t, &message)) {
            return failed("FETCH");
        }
        messages << message;
    }
    const QByteArray t = 'a' + QByteArray::number(tag);
    if (!wire.writeLine(t + " LOGOUT") || !readResponse(wire, t))
        return failed("LOGOUT");
    return true;
}

} // namespace bench
