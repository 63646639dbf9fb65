// Prints the time of composing bodies of growing size, ASCII (7bit) and non-ASCII (Base64),
// beside a floor run on the same text in the same process: the body's UTF-8 bytes and one
// LF -> CR LF pass over them with memchr, the least any composer has to do. The two are
// interleaved round by round, so both see the same machine state. Figures only.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QStringList>
#include <QString>

#include "mail/core/composer.h"
#include "processmemory.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr int Rounds = 21;

QString body(qint64 bytes, bool ascii)
{
    const QString line =
        ascii ? QStringLiteral(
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

// The floor: the text as UTF-8, each LF written as CR LF straight into a buffer of the
// largest size that can come out.
QByteArray floorPass(const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    QByteArray out(bytes.size() * 2, Qt::Uninitialized);
    char *to = out.data();
    const char *p = bytes.constData();
    const char *const end = p + bytes.size();
    for (;;) {
        const auto *lf = static_cast<const char *>(std::memchr(p, '\n', end - p));
        const char *const stop = lf ? lf : end;
        std::memcpy(to, p, stop - p);
        to += stop - p;
        if (!lf)
            break;
        *to++ = '\r';
        *to++ = '\n';
        p = lf + 1;
    }
    out.truncate(static_cast<int>(to - out.constData()));
    return out;
}

struct Figures
{
    double min;
    double median;
    double max;
};

Figures figures(std::vector<double> ms)
{
    std::sort(ms.begin(), ms.end());
    return {ms.front(), ms.at(ms.size() / 2), ms.back()};
}

template<typename F>
double timed(F work, qint64 &sink)
{
    QElapsedTimer timer;
    timer.start();
    const QByteArray out = work();
    const double ms = static_cast<double>(timer.nsecsElapsed()) / 1e6;
    sink += out.size();
    return ms;
}

} // namespace

// One case in a fresh process, so that memory freed by an earlier case cannot hide the peak.
int runOne(bool ascii, int mib)
{
    const QString text = body(static_cast<qint64>(mib) * 1024 * 1024, ascii);
    const qor::OutgoingMail mail{QStringLiteral("Ann <ann@example.org>"),
                                 QStringLiteral("bob@example.org"), QStringLiteral("Benchmark"),
                                 text};
    const qor::RandomSource random = qor::systemRandom();
    auto product = [&] { return qor::composeMessage(mail, random); };
    auto floor = [&] { return floorPass(text); };

    bench::resetPeak();
    const qint64 before = bench::statusKiB("VmRSS:");
    const qint64 messageSize = product().size();
    const qint64 peak = bench::statusKiB("VmHWM:");

    std::vector<double> productMs;
    std::vector<double> floorMs;
    qint64 sink = 0;
    for (int round = 0; round < Rounds; ++round) {
        // Alternating who goes first keeps cache and allocator effects from favouring one.
        if (round % 2 == 0) {
            productMs.push_back(timed(product, sink));
            floorMs.push_back(timed(floor, sink));
        } else {
            floorMs.push_back(timed(floor, sink));
            productMs.push_back(timed(product, sink));
        }
    }
    const Figures p = figures(productMs);
    const Figures f = figures(floorMs);
    std::printf("%-10s %4d %8.2f %8.2f %8.2f %8.2f %8.2f %8.2f %8.2f %8.2f %8.1f\n",
                ascii ? "ascii" : "non-ascii", mib,
                static_cast<double>(messageSize) / (1024 * 1024), p.min, p.median, p.max, f.min,
                f.median, f.max, p.median / f.median, static_cast<double>(peak - before) / 1024);
    return sink > 0 ? 0 : 1;
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() == 4 && args.at(1) == QLatin1String("--one"))
        return runOne(args.at(2) == QLatin1String("ascii"), args.at(3).toInt());
    std::printf("Times in ms over %d interleaved rounds; ratio = product median / floor median."
                "\nFloor: the body to UTF-8, then one LF -> CR LF pass with memchr and memcpy."
                "\nNon-ASCII bodies go as Base64, which the floor does not do.\n",
                Rounds);
    std::printf("%-10s %4s %8s %8s %8s %8s %8s %8s %8s %8s %8s\n", "body", "MiB", "msg MiB", "min",
                "median", "max", "fl min", "fl med", "fl max", "ratio", "peak MiB");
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
