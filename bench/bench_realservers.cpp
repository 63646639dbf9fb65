// Real-server benchmark, run inside scripts/mailservers (scripts/bench-real does it). Each
// product row is printed beside a floor from the same run, over the same messages: a minimal
// client that does the same exchange with nothing extra (floorclients.h), straight on OpenSSL
// (the floor) and on a bare QSslSocket (what Qt's TLS socket costs by itself). Runs are
// interleaved, their order rotated; rows give min / median / max and the ratio of medians to
// the OpenSSL floor.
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
#include <QMessageBox>
#include <QPushButton>
#include <QRandomGenerator>
#include <QTest>
#include <QTextEdit>
#include <QTimer>

#include "benchfigures.h"
#include "floorclients.h"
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

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

using bench::median;
using bench::print;

constexpr int kMiB = 1024 * 1024;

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
    const bench::Credentials login{RealServers::mailHost(), from, servers.password()};
    QByteArray ehlo;
    {
        qor::LineTransport probe;
        probe.connectPlain(RealServers::mailHost(), 587);
        ehlo = qor::SmtpClient::heloName(probe.localAddress()).toLatin1();
    }
    print(QStringLiteral("message: %1 of ASCII text composed into %2; %3 runs after one warm-up")
              .arg(mib(text.size()), mib(message.size()))
              .arg(g_runs));
    print(
        QStringLiteral("message: %1 of non-ASCII text (%2 in UTF-8) composed into %3")
            .arg(mib(nonAscii.size()), mib(nonAscii.toUtf8().size()), mib(nonAsciiMessage.size())));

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
        return QStringLiteral("bench.%1.%2@qor.test")
            .arg(QCoreApplication::applicationPid())
            .arg(++g_recipient);
    };

    Row floorTotal{QStringLiteral("floor: OpenSSL client"), {}};
    Row qtTotal{QStringLiteral("floor: bare QSslSocket client"), {}};
    Row coreTotal{QStringLiteral("product: SmtpClient (connect to QUIT)"), {}};
    Row composeTotal{QStringLiteral("product: composeMessage + SmtpClient (compose to QUIT)"), {}};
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
                        std::function<std::unique_ptr<bench::Wire>()> make) {
        return [&, make](bool counted) {
            const QString to = nextRecipient();
            bench::SubmitTimes times;
            QString error;
            const std::unique_ptr<bench::Wire> wire = make();
            if (!bench::floorSubmit(*wire, login, ehlo, from.toUtf8(), to.toUtf8(), bytes, times,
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
    const auto openssl = [] { return bench::opensslWire(); };
    const std::vector<std::function<bool(bool)>> jobs{
        floorJob(floorTotal, floorTls, message, openssl),
        floorJob(qtTotal, qtTls, message, [] { return bench::qtWire(); }),
        floorJob(stallTotal, stallTls, message,
                 [] {
                     auto wire = bench::opensslWire();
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
    const QString reader =
        QStringLiteral("bench20.%1@qor.test").arg(QCoreApplication::applicationPid());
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
    const bench::Credentials login{RealServers::mailHost(), reader, servers.password()};

    Row floorMs{QStringLiteral("floor: OpenSSL client"), {}};
    Row qtMs{QStringLiteral("floor: bare QSslSocket client"), {}};
    Row coreMs{QStringLiteral("product: ImapClient::loadInbox, no parsing"), {}};
    Row windowMs{QStringLiteral("product: window load, fetch + parse + rows (click to rows)"), {}};
    Row parseMs{QStringLiteral("  of which MailMessage::parse + summary (timed apart)"), {}};
    Row floorPeak{QStringLiteral("floor: OpenSSL client, all twenty kept"), {}};
    Row qtPeak{QStringLiteral("floor: bare QSslSocket client, all twenty kept"), {}};
    Row corePeak{QStringLiteral("product: ImapClient::loadInbox, all kept, no parsing"), {}};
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
    auto floorJob = [&](Row &ms, Row &peak, std::function<std::unique_ptr<bench::Wire>()> make) {
        return [&, make](bool counted) {
            return measure(
                [&] {
                    QList<QByteArray> messages;
                    QString error;
                    const std::unique_ptr<bench::Wire> wire = make();
                    if (!bench::floorFetch(*wire, login, messages, error)
                        || messages.size() != 20) {
                        print(QStringLiteral("floor fetch failed: ") + servers.redact(error));
                        return false;
                    }
                    return true;
                },
                ms, peak, counted);
        };
    };
    const std::vector<std::function<bool(bool)>> jobs{
        floorJob(floorMs, floorPeak, [] { return bench::opensslWire(); }),
        floorJob(qtMs, qtPeak, [] { return bench::qtWire(); }),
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
    g_runs = bench::runsArgument(args, g_runs);
    const RealServers servers;
    if (!servers.isValid()) {
        print(QStringLiteral("bench_realservers: ") + servers.error());
        return 1;
    }
    const bool ok = benchSend(servers) && benchLoad(servers);
    return ok ? 0 : 1;
}
