// Real-server benchmark, run inside scripts/mailservers (scripts/bench-real does it):
//  1. one send of a 10 MiB message through real Postfix into Dovecot, through the mail window
//     as a user sends it and through the core's SmtpClient alone;
//  2. one load of twenty messages of 1 MiB from real Dovecot through the mail window (wall
//     time, peak memory) beside the same twenty FETCH exchanges without parsing (ImapClient).
// Prints figures only; nothing passes or fails on time.
#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRandomGenerator>
#include <QTest>
#include <QTextEdit>

#include "mail/core/composer.h"
#include "mail/core/imapclient.h"
#include "mail/qormail.h"
#include "mail/core/mailerror.h"
#include "messageboxcatcher.h"
#include "processmemory.h"
#include "realservers.h"
#include "mail/core/smtpclient.h"

#include <cstdio>

namespace {

constexpr int kMiB = 1024 * 1024;

QString mib(qint64 bytes)
{
    return QString::number(static_cast<double>(bytes) / kMiB, 'f', 2) + QStringLiteral(" MiB");
}

void print(const QString &line)
{
    std::printf("%s\n", qPrintable(line));
    std::fflush(stdout);
}

QPushButton *sendButton(QORMail &w)
{
    for (QPushButton *button : w.findChildren<QPushButton *>()) {
        if (button->text() == QLatin1String("Send Email"))
            return button;
    }
    return nullptr;
}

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

// One send through the window, click to box, then until the message is in the store.
bool windowSend(const RealServers &servers, const QString &label, const QString &text,
                const QString &to)
{
    QORMail w;
    w.show();
    w.smtp_server->setText(RealServers::mailHost());
    w.from_email->setText(QStringLiteral("bench.sender@qor.test"));
    w.password->setText(servers.password());
    w.to_email->setText(to);
    w.subject->setText(QStringLiteral("Ten MiB"));
    w.body->setPlainText(text);
    QApplication::processEvents();

    MessageBoxCatcher catcher;
    bench::resetPeak();
    const long before = bench::statusKiB("VmRSS:");
    QElapsedTimer timer;
    timer.start();
    QTest::mouseClick(sendButton(w), Qt::LeftButton);
    const qint64 sendMs = timer.elapsed();
    const long peak = bench::statusKiB("VmHWM:");
    if (catcher.boxes().size() != 1 || catcher.boxes().first().title != QLatin1String("Success")) {
        print(QStringLiteral("send failed: ") + servers.redact(catcher.describe()));
        return false;
    }
    const QList<QByteArray> stored = servers.waitForMessages(to, 1, 60000);
    const qint64 deliveredMs = timer.elapsed();
    if (stored.size() != 1) {
        print(QStringLiteral("the message did not arrive in %1's store").arg(to));
        return false;
    }
    print(QStringLiteral("%1: click to \"Success\" %2 ms (compose + SMTP exchange), in the store "
                         "after %3 ms; stored %4; peak RSS +%5 MiB over %6 MiB")
              .arg(label).arg(sendMs).arg(deliveredMs).arg(mib(stored.first().size()))
              .arg((peak - before) / 1024).arg(before / 1024));
    return true;
}

bool benchSend(const RealServers &servers)
{
    print(QStringLiteral("== send of a 10 MiB message through Postfix into Dovecot"));
    const QString text = asciiText(10 * kMiB);
    QString nonAscii = text;
    nonAscii.replace(QLatin1Char('o'), QChar(0x00f6)); // UTF-8 grows it by a tenth or so
    const QString from = QStringLiteral("bench.sender@qor.test");
    for (int run = 1; run <= 2; ++run) {
        if (!windowSend(servers, QStringLiteral("window, ASCII text (7bit), run %1").arg(run), text,
                        QStringLiteral("bench.ascii%1@qor.test").arg(run))) {
            return false;
        }
    }
    for (int run = 1; run <= 2; ++run) {
        if (!windowSend(servers, QStringLiteral("window, non-ASCII text (base64), run %1").arg(run),
                        nonAscii, QStringLiteral("bench.utf%1@qor.test").arg(run))) {
            return false;
        }
    }

    const QByteArray message = qor::composeMessage(
        {from, QStringLiteral("bench.core@qor.test"), QStringLiteral("Ten MiB"), text},
        qor::systemRandom());
    for (int run = 1; run <= 2; ++run) {
        qor::SmtpSubmission submission;
        submission.host = RealServers::mailHost();
        submission.user = from;
        submission.password = servers.password();
        submission.sender = from;
        submission.recipients = QStringList{QStringLiteral("bench.core%1@qor.test").arg(run)};
        submission.message = message;
        QElapsedTimer timer;
        timer.start();
        try {
            qor::SmtpClient::submit(submission);
        } catch (const qor::MailError &e) {
            print(QStringLiteral("SmtpClient failed: ") + servers.redact(e.description()));
            return false;
        }
        const qint64 ms = timer.elapsed();
        print(QStringLiteral("SmtpClient::submit run %1 (message composed beforehand, %2): %3 ms, "
                             "%4 MiB/s")
                  .arg(run).arg(mib(message.size())).arg(ms)
                  .arg(QString::number(static_cast<double>(message.size()) / kMiB
                                           / (qMax<qint64>(ms, 1) / 1000.0), 'f', 1)));
    }
    return true;
}

bool benchLoad(const RealServers &servers)
{
    print(QStringLiteral("== load of twenty messages of 1 MiB from Dovecot (IMAP over TLS)"));
    const QString reader = QStringLiteral("bench20@qor.test");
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

    for (int run = 1; run <= 3; ++run) {
        // Twenty FETCH exchanges, one at a time, without parsing: the network and TLS share.
        QElapsedTimer timer;
        timer.start();
        qint64 fetched = 0;
        try {
            qor::ImapClient client;
            client.connectToHost(RealServers::mailHost(), 993);
            client.login(reader, servers.password());
            client.selectInbox();
            const QList<quint32> numbers = client.searchAll();
            for (int i = numbers.size() - 1; i >= qMax(0, numbers.size() - 20); --i)
                fetched += client.fetchMessage(numbers.at(i)).size();
            client.logout();
        } catch (const qor::MailError &e) {
            print(QStringLiteral("ImapClient failed: ") + servers.redact(e.description()));
            return false;
        }
        const qint64 rawMs = timer.elapsed();

        QORMail w;
        w.show();
        w.imap_server->setText(RealServers::mailHost());
        w.from_email->setText(reader);
        w.password->setText(servers.password());
        QApplication::processEvents();
        MessageBoxCatcher catcher;
        bench::resetPeak();
        const long before = bench::statusKiB("VmRSS:");
        timer.restart();
        QTest::mouseClick(w.inbox_btn, Qt::LeftButton);
        const qint64 loadMs = timer.elapsed();
        const long peak = bench::statusKiB("VmHWM:");
        const long held = bench::statusKiB("VmRSS:");
        if (!catcher.boxes().isEmpty() || w.mail_list->count() != 20) {
            print(QStringLiteral("load failed: %1 rows; %2").arg(w.mail_list->count())
                      .arg(servers.redact(catcher.describe())));
            return false;
        }
        print(QStringLiteral("run %1: window load (fetch + parse + rows) %2 ms, peak RSS +%3 MiB "
                             "over %4 MiB, +%5 MiB held with the messages; the same twenty FETCH "
                             "exchanges without parsing %6 ms (%7)")
                  .arg(run).arg(loadMs).arg((peak - before) / 1024).arg(before / 1024)
                  .arg((held - before) / 1024).arg(rawMs).arg(mib(fetched)));
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    const RealServers servers;
    if (!servers.isValid()) {
        print(QStringLiteral("bench_realservers: ") + servers.error());
        return 1;
    }
    const bool ok = benchSend(servers) && benchLoad(servers);
    return ok ? 0 : 1;
}
