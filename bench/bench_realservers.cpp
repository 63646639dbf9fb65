// Real-server benchmark, run inside scripts/mailservers (scripts/bench-real does it). Each
// product row is printed beside a floor from the same run: a minimal client that does the
// same exchange with nothing extra, straight on OpenSSL (the floor) and on a bare QSslSocket
// (what Qt's TLS socket costs by itself). Runs are interleaved, their order rotated; rows
// give min / median / max and the ratio of medians to the OpenSSL floor.
//  1. submission of one composed 10 MiB message through real Postfix into Dovecot: connect,
//     EHLO, STARTTLS, EHLO, AUTH, MAIL/RCPT/DATA, QUIT; the STARTTLS step on a row of its own
//     (STARTTLS, handshake, EHLO); beside them compose + submit, and the mail window's send
//     (click to box), with the parts of theirs that are not SMTP timed apart; and the window's
//     send of the same text made non-ASCII (base64 on the wire) beside its own floor;
//  2. a load of twenty messages of 1 MiB from real Dovecot: connect, LOGIN, SELECT, SEARCH,
//     20 FETCH, LOGOUT, wall time and peak memory; the mail window's load beside it, and the
//     parsing of the same twenty messages timed apart.
// Prints figures only; nothing passes or fails on time. Linux only (OpenSSL, sockets, /proc).
//   bench_realservers [--runs N]
#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageAuthenticationCode>
#include <QMessageBox>
#include <QPushButton>
#include <QRandomGenerator>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTest>
#include <QTextEdit>
#include <QTimer>

#include "mail/core/composer.h"
#include "mail/core/imapclient.h"
#include "mail/core/mailerror.h"
#include "mail/core/mailmessage.h"
#include "mail/core/smtpclient.h"
#include "mail/qormail.h"
#include "messageboxcatcher.h"
#include "processmemory.h"
#include "realservers.h"
#include "testmail.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

namespace {

constexpr int kMiB = 1024 * 1024;

void print(const QString &line)
{
    std::printf("%s\n", qPrintable(line));
    std::fflush(stdout);
}

double msSince(const QElapsedTimer &timer)
{
    return static_cast<double>(timer.nsecsElapsed()) / 1e6;
}

QString mib(qint64 bytes)
{
    return QString::number(static_cast<double>(bytes) / kMiB, 'f', 2) + QStringLiteral(" MiB");
}

// --- figures -------------------------------------------------------------------------------

struct Row
{
    QString label;
    std::vector<double> values;
};

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// One line per row: min, median, max and the median's ratio to the first row's (the floor).
void printTable(const QString &title, const QString &unit, const std::vector<const Row *> &rows,
                double reference = -1)
{
    print(QStringLiteral("== ") + title);
    print(QStringLiteral("  %1 %2 %3 %4 %5")
              .arg(QStringLiteral("row"), -58)
              .arg(QStringLiteral("min ") + unit, 10)
              .arg(QStringLiteral("median"), 10)
              .arg(QStringLiteral("max"), 10)
              .arg(QStringLiteral("ratio"), 7));
    const double base = reference > 0 ? reference : median(rows.front()->values);
    for (const Row *row : rows) {
        if (row->values.empty())
            continue;
        const double med = median(row->values);
        print(QStringLiteral("  %1 %2 %3 %4 %5")
                  .arg(row->label, -58)
                  .arg(*std::min_element(row->values.cbegin(), row->values.cend()), 10, 'f', 1)
                  .arg(med, 10, 'f', 1)
                  .arg(*std::max_element(row->values.cbegin(), row->values.cend()), 10, 'f', 1)
                  .arg(QString::number(med / base, 'f', 2) + QLatin1Char('x'), 7));
    }
}

// --- the floors' transports ----------------------------------------------------------------

// What a minimal client needs of a connection: connect, TLS on it, write, read a line, read
// a counted number of bytes. Every failure returns false with error() set.
class Wire
{
public:
    virtual ~Wire() = default;
    virtual bool connectPlain(const QString &host, quint16 port) = 0;
    virtual bool startTls() = 0;
    virtual bool write(const char *data, size_t size) = 0;
    virtual bool readLine(QByteArray &line) = 0;
    virtual bool readExactly(char *into, size_t size) = 0;
    const QString &error() const { return m_error; }

    bool writeLine(const QByteArray &line)
    {
        return write((line + "\r\n").constData(), static_cast<size_t>(line.size()) + 2);
    }

    // Linux delays ACKs on a connection that looks interactive, and a server with Nagle's
    // algorithm on (Postfix) holds its next reply until that ACK: quick-ACK mode after each
    // send avoids the stall, as the product's transport does. Off, the stall shows.
    bool promptAcks = true;

protected:
    void acknowledgePromptly(int descriptor) const
    {
        const int on = 1;
        if (promptAcks && descriptor >= 0)
            setsockopt(descriptor, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
    }


    bool fail(const QString &text)
    {
        m_error = text;
        return false;
    }
    QString m_error;
};

// Blocking socket and OpenSSL, as a C client would do it: TCP_NODELAY, TLS 1.2 or later,
// the system's CA folder looked up on demand (as Qt does), SNI and the host checked.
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
                line = QByteArray(start, static_cast<int>(length && lf[-1] == '\r' ? length - 1
                                                                                  : length));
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

// The same on a bare QSslSocket: what Qt's socket costs by itself, without the product's
// transport and clients around it.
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

// --- the floors' exchanges -----------------------------------------------------------------

struct Credentials
{
    QString host;
    QString user;
    QString password;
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

struct SubmitTimes
{
    double total = 0;
    double startTls = 0;
};

// connect, EHLO, STARTTLS, EHLO, AUTH CRAM-MD5 (what the product picks on this server),
// MAIL (with SIZE when offered), RCPT, DATA with dot-stuffing, QUIT.
bool floorSubmit(Wire &wire, const Credentials &login, const QByteArray &ehlo,
                 const QByteArray &sender, const QByteArray &recipient,
                 const QByteArray &message, SubmitTimes &times, QString &error)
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
        const auto *lf = static_cast<const char *>(
            std::memchr(line, '\n', static_cast<size_t>(end - line)));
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

// connect with TLS, greeting, LOGIN, SELECT INBOX, SEARCH ALL, FETCH (RFC822) of the last
// twenty numbers, last first, keeping every message (as the product must), LOGOUT.
bool floorFetch(Wire &wire, const Credentials &login, QList<QByteArray> &messages,
                QString &error)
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

// --- the product -----------------------------------------------------------------------------

// About `size` bytes of ASCII prose in lines of 72 characters.
QString asciiText(int size)
{
    const QString line = QStringLiteral("The quick brown fox jumps over the lazy dog; "
                                        "pack my box with five dozen liquor jugs.");
    QString text;
    text.reserve(size + line.size() + 1);
    while (text.size() < size)
        text += line.left(71) + QLatin1Char('\n');
    text.truncate(size);
    return text;
}

// A message of about `size` bytes: a short text part and a base64 attachment.
QByteArray messageWithAttachment(int size, int n)
{
    QRandomGenerator random{static_cast<quint32>(n)};
    QByteArray attachment(size * 3 / 4 - 2048, Qt::Uninitialized);
    random.fillRange(reinterpret_cast<quint32 *>(attachment.data()), attachment.size() / 4);
    const QByteArray flat = attachment.toBase64();
    QByteArray lines;
    lines.reserve(flat.size() + flat.size() / 38 + 4);
    for (int i = 0; i < flat.size(); i += 76)
        lines += flat.mid(i, 76) + "\r\n";
    return QStringLiteral("From: Sender %1 <sender%1@qor.test>\r\n"
                          "To: bench20@qor.test\r\n"
                          "Subject: Report %1\r\n"
                          "MIME-Version: 1.0\r\n"
                          "Content-Type: multipart/mixed; boundary=\"b\"\r\n"
                          "\r\n--b\r\n"
                          "Content-Type: text/plain; charset=utf-8\r\n\r\n"
                          "Report %1 is attached.\r\n"
                          "--b\r\n"
                          "Content-Type: application/octet-stream; name=\"report%1.bin\"\r\n"
                          "Content-Transfer-Encoding: base64\r\n\r\n")
               .arg(n)
               .toLatin1()
        + lines + "--b--\r\n";
}

struct WindowTimes
{
    double shown = -1; // click to the box on screen: toPlainText, compose, SMTP, the box
    double plainText = 0; // QTextEdit::toPlainText of the same body, timed on its own
};

// One send through the window; false on failure.
bool windowSend(const RealServers &servers, const QString &text, const QString &to,
                WindowTimes &times)
{
    QORMail w;
    w.show();
    testmail::fillSend(w, {RealServers::mailHost(), QStringLiteral("bench.sender@qor.test"),
                           servers.password(), to, QStringLiteral("Ten MiB"), text});
    QApplication::processEvents();
    QElapsedTimer plain;
    plain.start();
    const QString copy = w.body->toPlainText();
    times.plainText = msSince(plain);

    // The catcher closes boxes on a 20 ms poll; the time is taken when the box is up, from a
    // timer that fires on every pass of the box's event loop.
    MessageBoxCatcher catcher;
    QElapsedTimer timer;
    QTimer watcher;
    watcher.setInterval(0);
    QObject::connect(&watcher, &QTimer::timeout, [&] {
        if (times.shown < 0 && qobject_cast<QMessageBox *>(QApplication::activeModalWidget()))
            times.shown = msSince(timer);
    });
    watcher.start();
    timer.start();
    QTest::mouseClick(testmail::sendButton(w), Qt::LeftButton);
    if (catcher.boxes().size() != 1 || catcher.boxes().first().title != QLatin1String("Success")
        || times.shown < 0) {
        print(QStringLiteral("send failed: ") + servers.redact(catcher.describe()));
        return false;
    }
    return true;
}

int g_runs = 7;
int g_recipient = 0;

// Runs the jobs once to warm up, then g_runs times, their order rotated from run to run.
bool interleaved(const std::vector<std::function<bool(bool)>> &jobs)
{
    for (int run = 0; run <= g_runs; ++run) {
        for (size_t i = 0; i < jobs.size(); ++i) {
            if (!jobs[(i + static_cast<size_t>(run)) % jobs.size()](run > 0))
                return false;
        }
    }
    return true;
}

bool benchSend(const RealServers &servers)
{
    const QString from = QStringLiteral("bench.sender@qor.test");
    const QString text = asciiText(10 * kMiB);
    const QByteArray message = qor::composeMessage(
        {from, QStringLiteral("bench.core@qor.test"), QStringLiteral("Ten MiB"), text},
        qor::systemRandom());
    // The same text with every "o" an "ö": UTF-8 grows it by a tenth or so, and the composer
    // writes it in base64 instead of 7bit.
    QString nonAscii = text;
    nonAscii.replace(QLatin1Char('o'), QChar(0x00f6));
    const QByteArray nonAsciiMessage = qor::composeMessage(
        {from, QStringLiteral("bench.core@qor.test"), QStringLiteral("Ten MiB"), nonAscii},
        qor::systemRandom());
    const Credentials login{RealServers::mailHost(), from, servers.password()};
    QByteArray ehlo;
    {
        qor::LineTransport probe;
        probe.connectPlain(RealServers::mailHost(), 587);
        ehlo = qor::SmtpClient::heloName(probe.localAddress()).toLatin1();
    }
    print(QStringLiteral("message: %1 of ASCII text composed into %2; %3 runs after one warm-up")
              .arg(mib(text.size()), mib(message.size())).arg(g_runs));
    print(QStringLiteral("message: %1 of non-ASCII text (%2 in UTF-8) composed into %3")
              .arg(mib(nonAscii.size()), mib(nonAscii.toUtf8().size()),
                   mib(nonAsciiMessage.size())));

    // Every message is waited for in the store, outside the timing, so that no delivery of
    // an earlier run competes with the next.
    auto delivered = [&](const QString &to) {
        if (servers.waitForMessages(to, 1, 60000).size() == 1)
            return true;
        print(QStringLiteral("the message did not arrive in %1's store").arg(to));
        return false;
    };
    auto nextRecipient = [&]() {
        // One mailbox per message and per process, so that a run in servers that an earlier
        // one used still waits for its own delivery.
        return QStringLiteral("bench.%1.%2@qor.test").arg(QCoreApplication::applicationPid())
            .arg(++g_recipient);
    };

    Row floorTotal{QStringLiteral("floor: OpenSSL client"), {}};
    Row qtTotal{QStringLiteral("floor: bare QSslSocket client"), {}};
    Row coreTotal{QStringLiteral("product: SmtpClient (connect to QUIT)"), {}};
    Row composeTotal{QStringLiteral("product: composeMessage + SmtpClient (compose to QUIT)"),
                     {}};
    Row composePart{QStringLiteral("  of which composeMessage"), {}};
    Row windowTotal{QStringLiteral("product: window send, click to box shown"), {}};
    Row plainTextPart{QStringLiteral("  of which QTextEdit::toPlainText (timed apart)"), {}};
    Row stallTotal{QStringLiteral("floor: OpenSSL client, ACKs left delayed"), {}};
    Row floorTls{QStringLiteral("floor: OpenSSL client"), {}};
    Row stallTls{QStringLiteral("floor: OpenSSL client, ACKs left delayed"), {}};
    Row qtTls{QStringLiteral("floor: bare QSslSocket client"), {}};
    Row coreTls{QStringLiteral("product: SmtpClient::startTls"), {}};
    Row base64Floor{QStringLiteral("floor: OpenSSL client"), {}};
    Row base64FloorTls{QString(), {}}; // not shown: the STARTTLS table is the ASCII message's
    Row base64Window{QStringLiteral("product: window send, click to box shown"), {}};
    Row base64PlainText{QStringLiteral("  of which QTextEdit::toPlainText (timed apart)"), {}};
    Row base64Compose{QStringLiteral("  of which composeMessage (timed apart)"), {}};

    auto floorJob = [&](Row &total, Row &tls, const QByteArray &bytes,
                        std::function<std::unique_ptr<Wire>()> make) {
        return [&, make](bool counted) {
            const QString to = nextRecipient();
            SubmitTimes times;
            QString error;
            const std::unique_ptr<Wire> wire = make();
            if (!floorSubmit(*wire, login, ehlo, from.toUtf8(), to.toUtf8(), bytes, times,
                             error)) {
                print(QStringLiteral("floor submission failed: ") + servers.redact(error));
                return false;
            }
            if (counted) {
                total.values.push_back(times.total);
                tls.values.push_back(times.startTls);
            }
            return delivered(to);
        };
    };
    auto windowJob = [&](Row &total, Row &plainText, const QString &body) {
        return [&](bool counted) {
            const QString to = nextRecipient();
            WindowTimes times;
            if (!windowSend(servers, body, to, times))
                return false;
            if (counted) {
                total.values.push_back(times.shown);
                plainText.values.push_back(times.plainText);
            }
            return delivered(to);
        };
    };
    const auto openssl = [] { return std::make_unique<OpensslWire>(); };
    const std::vector<std::function<bool(bool)>> jobs{
        floorJob(floorTotal, floorTls, message, openssl),
        floorJob(qtTotal, qtTls, message, [] { return std::make_unique<QtWire>(); }),
        floorJob(stallTotal, stallTls, message,
                 [] {
                     auto wire = std::make_unique<OpensslWire>();
                     wire->promptAcks = false;
                     return wire;
                 }),
        [&](bool counted) {
            const QString to = nextRecipient();
            double startTls = 0;
            QElapsedTimer timer;
            timer.start();
            try {
                qor::SmtpClient client;
                client.connectToServer(login.host, 587);
                QElapsedTimer step;
                step.start();
                client.startTls();
                startTls = msSince(step);
                client.login(login.user, login.password);
                client.sendMail(from, {to}, message);
                client.quit();
            } catch (const qor::MailError &e) {
                print(QStringLiteral("SmtpClient failed: ") + servers.redact(e.description()));
                return false;
            }
            const double total = msSince(timer);
            if (counted) {
                coreTotal.values.push_back(total);
                coreTls.values.push_back(startTls);
            }
            return delivered(to);
        },
        [&](bool counted) {
            const QString to = nextRecipient();
            double composed = 0;
            QElapsedTimer timer;
            timer.start();
            try {
                const QByteArray bytes = qor::composeMessage(
                    {from, to, QStringLiteral("Ten MiB"), text}, qor::systemRandom());
                composed = msSince(timer);
                qor::SmtpSubmission submission;
                submission.host = login.host;
                submission.user = login.user;
                submission.password = login.password;
                submission.sender = from;
                submission.recipients = QStringList{to};
                submission.message = bytes;
                qor::SmtpClient::submit(submission);
            } catch (const qor::MailError &e) {
                print(QStringLiteral("compose and submit failed: ")
                      + servers.redact(e.description()));
                return false;
            }
            const double total = msSince(timer);
            if (counted) {
                composeTotal.values.push_back(total);
                composePart.values.push_back(composed);
            }
            return delivered(to);
        },
        windowJob(windowTotal, plainTextPart, text),
        floorJob(base64Floor, base64FloorTls, nonAsciiMessage, openssl),
        windowJob(base64Window, base64PlainText, nonAscii),
        [&](bool counted) {
            // What the window's send spends on composing that text, without the network.
            QElapsedTimer timer;
            timer.start();
            const QByteArray bytes = qor::composeMessage(
                {from, QStringLiteral("bench.core@qor.test"), QStringLiteral("Ten MiB"), nonAscii},
                qor::systemRandom());
            if (counted)
                base64Compose.values.push_back(msSince(timer));
            return !bytes.isEmpty();
        },
    };
    if (!interleaved(jobs))
        return false;
    printTable(QStringLiteral("SMTP: %1 through Postfix into Dovecot, connect to QUIT")
                   .arg(mib(message.size())),
               QStringLiteral("ms"),
               {&floorTotal, &stallTotal, &qtTotal, &coreTotal, &composeTotal, &composePart,
                &windowTotal, &plainTextPart});
    printTable(QStringLiteral("SMTP: %1 of non-ASCII text in base64 (%2) through Postfix into "
                              "Dovecot, connect to QUIT")
                   .arg(mib(nonAscii.size()), mib(nonAsciiMessage.size())),
               QStringLiteral("ms"),
               {&base64Floor, &base64Window, &base64PlainText, &base64Compose});
    printTable(QStringLiteral("STARTTLS step: STARTTLS, TLS handshake, EHLO"), QStringLiteral("ms"),
               {&floorTls, &stallTls, &qtTls, &coreTls});
    return true;
}

bool benchLoad(const RealServers &servers)
{
    const QString reader
        = QStringLiteral("bench20.%1@qor.test").arg(QCoreApplication::applicationPid());
    qint64 total = 0;
    for (int n = 1; n <= 20; ++n) {
        const QByteArray message = messageWithAttachment(kMiB, n);
        total += message.size();
        QString error;
        if (!servers.appendMessage(reader, message, &error)) {
            print(error);
            return false;
        }
    }
    print(QStringLiteral("mailbox: 20 messages, %1 in all").arg(mib(total)));
    const Credentials login{RealServers::mailHost(), reader, servers.password()};

    Row floorMs{QStringLiteral("floor: OpenSSL client"), {}};
    Row qtMs{QStringLiteral("floor: bare QSslSocket client"), {}};
    Row coreMs{QStringLiteral("product: ImapClient, no parsing"), {}};
    Row windowMs{QStringLiteral("product: window load, fetch + parse + rows (click to rows)"), {}};
    Row parseMs{QStringLiteral("  of which MailMessage::parse + summary (timed apart)"), {}};
    Row floorPeak{QStringLiteral("floor: OpenSSL client, all twenty kept"), {}};
    Row qtPeak{QStringLiteral("floor: bare QSslSocket client, all twenty kept"), {}};
    Row corePeak{QStringLiteral("product: ImapClient, all twenty kept, no parsing"), {}};
    Row windowPeak{QStringLiteral("product: window load"), {}};

    // Peak resident growth during the load, in MiB, measured from what was held before.
    auto measure = [](const std::function<bool()> &load, Row &ms, Row &peak, bool counted) {
        bench::resetPeak();
        const long before = bench::statusKiB("VmRSS:");
        QElapsedTimer timer;
        timer.start();
        if (!load())
            return false;
        const double elapsed = msSince(timer);
        const long high = bench::statusKiB("VmHWM:");
        if (counted) {
            ms.values.push_back(elapsed);
            peak.values.push_back(static_cast<double>(high - before) / 1024);
        }
        return true;
    };
    auto floorJob = [&](Row &ms, Row &peak, std::function<std::unique_ptr<Wire>()> make) {
        return [&, make](bool counted) {
            return measure(
                [&] {
                    QList<QByteArray> messages;
                    QString error;
                    const std::unique_ptr<Wire> wire = make();
                    if (!floorFetch(*wire, login, messages, error) || messages.size() != 20) {
                        print(QStringLiteral("floor fetch failed: ") + servers.redact(error));
                        return false;
                    }
                    return true;
                },
                ms, peak, counted);
        };
    };
    const std::vector<std::function<bool(bool)>> jobs{
        floorJob(floorMs, floorPeak, [] { return std::make_unique<OpensslWire>(); }),
        floorJob(qtMs, qtPeak, [] { return std::make_unique<QtWire>(); }),
        [&](bool counted) {
            QList<QByteArray> messages;
            const bool ok = measure(
                [&] {
                    try {
                        qor::ImapClient().loadInbox(
                            {login.host, 993, login.user, login.password},
                            [&](QByteArray message) { messages << std::move(message); });
                        return messages.size() == 20;
                    } catch (const qor::MailError &e) {
                        print(QStringLiteral("ImapClient failed: ")
                              + servers.redact(e.description()));
                        return false;
                    }
                },
                coreMs, corePeak, counted);
            if (!ok)
                return false;
            // The window's own work over the same bytes, timed apart: parse and list row.
            QElapsedTimer timer;
            timer.start();
            std::vector<qor::MailMessage> parsed;
            QStringList rows;
            for (const QByteArray &raw : qAsConst(messages)) {
                parsed.push_back(qor::MailMessage::parse(raw));
                rows << parsed.back().summary();
            }
            if (counted)
                parseMs.values.push_back(msSince(timer));
            return true;
        },
        [&](bool counted) {
            QORMail w;
            w.show();
            testmail::fillLoad(w, RealServers::mailHost(), reader, servers.password());
            QApplication::processEvents();
            MessageBoxCatcher catcher;
            return measure(
                [&] {
                    QTest::mouseClick(w.inbox_btn, Qt::LeftButton);
                    if (catcher.boxes().isEmpty() && w.mail_list->count() == 20)
                        return true;
                    print(QStringLiteral("load failed: %1 rows; %2")
                              .arg(w.mail_list->count())
                              .arg(servers.redact(catcher.describe())));
                    return false;
                },
                windowMs, windowPeak, counted);
        },
    };
    if (!interleaved(jobs))
        return false;
    printTable(QStringLiteral("IMAP: twenty messages of 1 MiB from Dovecot, connect to LOGOUT"),
               QStringLiteral("ms"), {&floorMs, &qtMs, &coreMs, &windowMs, &parseMs});
    printTable(QStringLiteral("IMAP: peak resident growth during the load; ratio to the "
                              "messages' size (%1)")
                   .arg(mib(total)),
               QStringLiteral("MiB"), {&floorPeak, &qtPeak, &corePeak, &windowPeak},
               static_cast<double>(total) / kMiB);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    // A server that closes early must not kill the benchmark through a write.
    std::signal(SIGPIPE, SIG_IGN);
    QApplication app(argc, argv);
    const QStringList args = QApplication::arguments();
    const int runs = args.indexOf(QStringLiteral("--runs"));
    if (runs > 0 && runs + 1 < args.size())
        g_runs = std::max(1, args.at(runs + 1).toInt());
    const RealServers servers;
    if (!servers.isValid()) {
        print(QStringLiteral("bench_realservers: ") + servers.error());
        return 1;
    }
    const bool ok = benchSend(servers) && benchLoad(servers);
    return ok ? 0 : 1;
}
