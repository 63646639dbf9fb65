// Prints the time and peak memory of composing bodies of growing size, ASCII (7bit) and
// non-ASCII (Base64), so that the cost per MiB can be seen to stay flat. Figures only.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QStringList>
#include <QString>

#include "mail/core/composer.h"
#include "processmemory.h"

#include <cstdio>

namespace {

QString body(qint64 bytes, bool ascii)
{
    const QString line = ascii
        ? QStringLiteral(
            "The quick brown fox jumps over the lazy dog, again and again and again.\n")
        : QString::fromUtf8(
            "Zwölf Boxkämpfer jagen Viktor quer über den großen Sylter Deich, öfter.\n");
    const QString from = QStringLiteral("From the archive, a line that gets a mark in front.\n");
    const QString dot = QStringLiteral(".a line beginning with a dot\n");
    QString text;
    qint64 size = 0;
    for (int i = 0; size < bytes; ++i) {
        const QString &next = i % 50 == 0 ? from : i % 50 == 25 ? dot : line;
        text += next;
        size += next.toUtf8().size();
    }
    return text;
}

} // namespace

// One case in a fresh process, so that memory freed by an earlier case cannot hide the peak.
int runOne(bool ascii, int mib)
{
    const QString text = body(static_cast<qint64>(mib) * 1024 * 1024, ascii);
    const qor::OutgoingMail mail{QStringLiteral("Ann <ann@example.org>"),
                                 QStringLiteral("bob@example.org"), QStringLiteral("Benchmark"),
                                 text};
    bench::resetPeak();
    const qint64 before = bench::statusKiB("VmRSS:");
    QElapsedTimer timer;
    timer.start();
    const QByteArray message = qor::composeMessage(mail, qor::systemRandom());
    const double ms = static_cast<double>(timer.nsecsElapsed()) / 1e6;
    const qint64 peak = bench::statusKiB("VmHWM:");
    std::printf("%-10s %8d %12.2f %10.1f %12.2f %16.1f %10.2f\n", ascii ? "ascii" : "non-ascii",
                mib, static_cast<double>(message.size()) / (1024 * 1024), ms, ms / mib,
                static_cast<double>(peak - before) / 1024,
                static_cast<double>(peak - before) / 1024 / mib);
    return 0;
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() == 4 && args.at(1) == QLatin1String("--one"))
        return runOne(args.at(2) == QLatin1String("ascii"), args.at(3).toInt());
    std::printf("%-10s %8s %12s %10s %12s %16s %10s\n", "body", "MiB", "message MiB", "ms",
                "ms per MiB", "peak added MiB", "per MiB");
    std::fflush(stdout);
    for (const char *kind : {"ascii", "non-ascii"}) {
        for (const int mib : {1, 2, 5, 10}) {
            QProcess one;
            one.setProcessChannelMode(QProcess::ForwardedChannels);
            one.start(app.applicationFilePath(),
                      {QStringLiteral("--one"), QString::fromLatin1(kind), QString::number(mib)});
            if (!one.waitForFinished(-1) || one.exitCode() != 0)
                return 1;
        }
    }
    return 0;
}
