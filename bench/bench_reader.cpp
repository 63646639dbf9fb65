// Reader benchmark: parse a 30 MiB message with a base64 attachment and extract its text,
// then parse twenty messages of 1 MiB as an inbox load does. Prints time and peak memory.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QTextStream>

#include "mail/core/mailmessage.h"
#include "processmemory.h"

#include <cstdio>

namespace {

QByteArray randomBytes(int size, quint32 seed)
{
    QRandomGenerator random(seed);
    QByteArray out(size, Qt::Uninitialized);
    for (int i = 0; i + 4 <= size; i += 4) {
        const quint32 v = random.generate();
        memcpy(out.data() + i, &v, 4);
    }
    return out;
}

QByteArray base64Lines(const QByteArray &data)
{
    const QByteArray flat = data.toBase64();
    QByteArray out;
    out.reserve(flat.size() + flat.size() / 76 * 2 + 2);
    for (int i = 0; i < flat.size(); i += 76)
        out += flat.mid(i, 76) + "\r\n";
    return out;
}

// A message of about totalSize bytes: a short text part and a base64 attachment.
QByteArray messageWithAttachment(int totalSize, quint32 seed)
{
    const QByteArray attachment = randomBytes(int(qint64(totalSize) * 3 / 4), seed);
    return "From: Alice Example <alice@example.org>\r\n"
           "To: bob@example.org\r\n"
           "Subject: =?UTF-8?Q?Quartalsbericht_f=C3=BCr_Q3?=\r\n"
           "MIME-Version: 1.0\r\n"
           "Content-Type: multipart/mixed; boundary=\"bench-boundary\"\r\n"
           "\r\n"
           "--bench-boundary\r\n"
           "Content-Type: text/plain; charset=utf-8\r\n"
           "Content-Transfer-Encoding: quoted-printable\r\n"
           "\r\n"
           "Hier ist der Bericht f=C3=BCr das dritte Quartal.\r\n"
           "--bench-boundary\r\n"
           "Content-Type: application/octet-stream; name=\"report.bin\"\r\n"
           "Content-Transfer-Encoding: base64\r\n"
           "Content-Disposition: attachment; filename=\"report.bin\"\r\n"
           "\r\n"
            + base64Lines(attachment) + "--bench-boundary--\r\n";
}

void print(const QString &line)
{
    std::fprintf(stdout, "%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const double mib = 1024.0 * 1024.0;

    {
        const QByteArray raw = messageWithAttachment(30 * 1024 * 1024, 1);
        const bool peakReset = bench::resetPeak();
        const long before = bench::statusKiB("VmRSS:");
        QElapsedTimer timer;
        timer.start();
        const qor::MailMessage message = qor::MailMessage::parse(raw);
        const qint64 parseNs = timer.nsecsElapsed();
        timer.restart();
        const QString text = message.plainText();
        const qint64 textNs = timer.nsecsElapsed();
        const long peak = bench::statusKiB("VmHWM:");
        const long after = bench::statusKiB("VmRSS:");
        print(QStringLiteral("reader 30 MiB: input %1 MiB, parts %2, text %3 chars")
                      .arg(raw.size() / mib, 0, 'f', 1)
                      .arg(message.children().size())
                      .arg(text.size()));
        print(QStringLiteral("reader 30 MiB: parse %1 ms, text %2 ms")
                      .arg(parseNs / 1e6, 0, 'f', 1)
                      .arg(textNs / 1e6, 0, 'f', 3));
        if (peakReset && before > 0 && peak > 0) {
            print(QStringLiteral("reader 30 MiB: peak memory above the input %1 MiB (%2x input), "
                                 "kept by the tree %3 MiB")
                          .arg((peak - before) / 1024.0, 0, 'f', 1)
                          .arg((peak - before) * 1024.0 / raw.size(), 0, 'f', 2)
                          .arg((after - before) / 1024.0, 0, 'f', 1));
        } else {
            print(QStringLiteral("reader 30 MiB: peak memory not measurable here"));
        }
    }

    {
        QList<QByteArray> inbox;
        for (quint32 i = 0; i < 20; ++i)
            inbox << messageWithAttachment(1024 * 1024, 100 + i);
        const bool peakReset = bench::resetPeak();
        const long before = bench::statusKiB("VmRSS:");
        QElapsedTimer timer;
        timer.start();
        std::vector<qor::MailMessage> parsed;
        qint64 rowChars = 0;
        for (const QByteArray &raw : inbox) {
            parsed.push_back(qor::MailMessage::parse(raw));
            rowChars += parsed.back().summary().size();
        }
        const qint64 ns = timer.nsecsElapsed();
        const long peak = bench::statusKiB("VmHWM:");
        print(QStringLiteral("reader 20 x 1 MiB: parse and summary %1 ms total (%2 row chars)")
                      .arg(ns / 1e6, 0, 'f', 1)
                      .arg(rowChars));
        if (peakReset && before > 0 && peak > 0) {
            print(QStringLiteral("reader 20 x 1 MiB: peak memory above the inputs %1 MiB")
                          .arg((peak - before) / 1024.0, 0, 'f', 1));
        }
    }
    return 0;
}
