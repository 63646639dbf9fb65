// Reader benchmark: the product's parse + first text/plain beside a bare GMime parse + first
// text/plain of the same bytes (the floor), for messages of 1, 10 and 30 MiB with a base64
// attachment; then twenty messages of 1 MiB kept as an inbox load keeps them. Every
// measurement runs in a fresh child process, product and floor interleaved, so that neither
// warms the other's caches and each peak is its own. Prints figures; never fails on them.

// GMime first: glib names a struct member "signals", which Qt's keyword macros would replace.
#include <gmime/gmime.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QStringList>
#include <QTemporaryDir>

#include "mail/core/mailmessage.h"
#include "processmemory.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr int runs = 11;
constexpr int inboxSize = 20;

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
    const QByteArray attachment = randomBytes(totalSize / 4 * 3, seed);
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

QByteArray readFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        qFatal("cannot read %s", qPrintable(path));
    return file.readAll();
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
}

// --- the floor: GMime alone, reading the bytes in place as the reader does -------------------

GMimeObject *firstTextPlain(GMimeObject *object, int depth = 0)
{
    if (!object || depth > 1024)
        return nullptr;
    if (GMIME_IS_MESSAGE_PART(object)) {
        GMimeMessage *inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
        return inner ? firstTextPlain(g_mime_message_get_mime_part(inner), depth + 1) : nullptr;
    }
    if (GMIME_IS_MULTIPART(object)) {
        GMimeMultipart *multipart = GMIME_MULTIPART(object);
        for (int i = 0; i < g_mime_multipart_get_count(multipart); ++i) {
            if (GMimeObject *found =
                    firstTextPlain(g_mime_multipart_get_part(multipart, i), depth + 1))
                return found;
        }
        return nullptr;
    }
    GMimeContentType *type = g_mime_object_get_content_type(object);
    return GMIME_IS_TEXT_PART(object) && type && g_mime_content_type_is_type(type, "text", "plain")
               ? object
               : nullptr;
}

QString floorParse(const QByteArray &raw)
{
    GByteArray *borrowed = g_byte_array_new_take(
        const_cast<guint8 *>(reinterpret_cast<const guint8 *>(raw.constData())),
        static_cast<gsize>(raw.size()));
    GMimeStream *stream = g_mime_stream_mem_new();
    g_mime_stream_mem_set_byte_array(GMIME_STREAM_MEM(stream), borrowed);
    g_mime_stream_mem_set_owner(GMIME_STREAM_MEM(stream), FALSE);
    GMimeParser *parser = g_mime_parser_new_with_stream(stream);
    g_mime_parser_set_persist_stream(parser, TRUE);
    GMimeMessage *message = g_mime_parser_construct_message(parser, nullptr);
    QString text;
    if (message) {
        if (GMimeObject *part = firstTextPlain(g_mime_message_get_mime_part(message))) {
            char *utf8 = g_mime_text_part_get_text(GMIME_TEXT_PART(part));
            text = QString::fromUtf8(utf8);
            g_free(utf8);
        }
        g_object_unref(message);
    }
    g_object_unref(parser);
    g_object_unref(stream);
    g_byte_array_free(borrowed, FALSE);
    return text;
}

// --- one measurement, in a child process ------------------------------------------------------

// "product FILE" or "floor FILE": the time of parse + first text/plain and the peak resident
// size during it. Prints "ns peakKiB inputKiB chars".
int childParse(bool product, const QString &path)
{
    // Warm up: library start-up and first use are not the work measured.
    if (product)
        qor::MailMessage::parse("Subject: w\r\n\r\nwarm\r\n").plainText();
    else
        floorParse("Subject: w\r\n\r\nwarm\r\n");
    const QByteArray raw = readFile(path);
    bench::resetPeak();
    const long withInput = bench::statusKiB("VmRSS:");
    QElapsedTimer timer;
    timer.start();
    int chars = 0;
    if (product) {
        const qor::MailMessage message = qor::MailMessage::parse(raw);
        chars = message.plainText().size();
    } else {
        chars = floorParse(raw).size();
    }
    const qint64 ns = timer.nsecsElapsed();
    std::printf("%lld %ld %ld %d\n", static_cast<long long>(ns), bench::statusKiB("VmHWM:"),
                withInput, chars);
    return 0;
}

// "inbox DIR" or "inbox-floor DIR": the twenty messages read one by one, each parsed and kept
// while its raw bytes go (as the window keeps them), or only the raw bytes kept. Prints
// "ns peakAboveStartKiB bytes".
int childInbox(bool product, const QString &dir)
{
    if (product)
        qor::MailMessage::parse("Subject: w\r\n\r\nwarm\r\n").summary();
    bench::resetPeak();
    const long start = bench::statusKiB("VmRSS:");
    QElapsedTimer timer;
    timer.start();
    std::vector<qor::MailMessage> parsed;
    std::vector<QByteArray> kept;
    qint64 bytes = 0;
    int rowChars = 0;
    for (int i = 0; i < inboxSize; ++i) {
        QByteArray raw = readFile(dir + QStringLiteral("/inbox-%1.eml").arg(i));
        bytes += raw.size();
        if (product) {
            parsed.push_back(qor::MailMessage::parse(raw));
            rowChars += parsed.back().summary().size();
        } else {
            kept.push_back(std::move(raw));
        }
    }
    const qint64 ns = timer.nsecsElapsed();
    std::printf("%lld %ld %lld %d\n", static_cast<long long>(ns),
                bench::statusKiB("VmHWM:") - start, static_cast<long long>(bytes), rowChars);
    return 0;
}

// --- the parent: runs the children and prints the figures -------------------------------------

QList<QByteArray> runChild(const QStringList &arguments)
{
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(), QStringList{"--child"} + arguments);
    if (!child.waitForFinished(120000) || child.exitCode() != 0)
        qFatal("benchmark child %s failed", qPrintable(arguments.join(' ')));
    return child.readAllStandardOutput().trimmed().split(' ');
}

struct Series
{
    std::vector<double> values;
    double min() const { return *std::min_element(values.begin(), values.end()); }
    double max() const { return *std::max_element(values.begin(), values.end()); }
    double median() const
    {
        std::vector<double> sorted = values;
        std::sort(sorted.begin(), sorted.end());
        return sorted[sorted.size() / 2];
    }
    QString format(int decimals) const
    {
        return QStringLiteral("%1 / %2 / %3")
            .arg(min(), 0, 'f', decimals)
            .arg(median(), 0, 'f', decimals)
            .arg(max(), 0, 'f', decimals);
    }
};

void print(const QString &line)
{
    std::fprintf(stdout, "%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

void compareParse(const QTemporaryDir &dir, int mib)
{
    const QString path = dir.filePath(QStringLiteral("message-%1.eml").arg(mib));
    const QByteArray raw = messageWithAttachment(mib * 1024 * 1024, static_cast<quint32>(mib));
    writeFile(path, raw);
    Series productMs, floorMs, productPeak, floorPeak, productAbove, floorAbove;
    QByteArray chars[2];
    for (int run = 0; run < runs; ++run) {
        // Interleaved, and the order switches each run.
        for (int k = 0; k < 2; ++k) {
            const bool product = (run + k) % 2 == 0;
            const QList<QByteArray> r =
                runChild({product ? QStringLiteral("product") : QStringLiteral("floor"), path});
            (product ? productMs : floorMs).values.push_back(r.value(0).toDouble() / 1e6);
            (product ? productPeak : floorPeak).values.push_back(r.value(1).toDouble() / 1024);
            (product ? productAbove : floorAbove)
                .values.push_back((r.value(1).toDouble() - r.value(2).toDouble()) / 1024);
            chars[product ? 0 : 1] = r.value(3);
        }
    }
    const QString name = QStringLiteral("reader %1 MiB (%2 MiB input, text %3/%4 chars)")
                             .arg(mib)
                             .arg(raw.size() / 1048576.0, 0, 'f', 1)
                             .arg(QString::fromLatin1(chars[0]), QString::fromLatin1(chars[1]));
    print(name);
    print(QStringLiteral("  parse + first text/plain, ms min / median / max: product %1, "
                         "bare GMime %2, ratio %3x")
              .arg(productMs.format(2), floorMs.format(2))
              .arg(productMs.median() / floorMs.median(), 0, 'f', 2));
    print(QStringLiteral("  peak RSS, MiB min / median / max: product %1, bare GMime %2, "
                         "ratio %3x")
              .arg(productPeak.format(1), floorPeak.format(1))
              .arg(productPeak.median() / floorPeak.median(), 0, 'f', 2));
    print(QStringLiteral("  peak above the input held, MiB median: product %1, bare GMime %2")
              .arg(productAbove.median(), 0, 'f', 1)
              .arg(floorAbove.median(), 0, 'f', 1));
}

void compareInbox(const QTemporaryDir &dir)
{
    for (int i = 0; i < inboxSize; ++i) {
        writeFile(dir.filePath(QStringLiteral("inbox-%1.eml").arg(i)),
                  messageWithAttachment(1024 * 1024, static_cast<quint32>(100 + i)));
    }
    Series productMs, productPeak, floorPeak;
    double bytes = 0;
    for (int run = 0; run < runs; ++run) {
        for (int k = 0; k < 2; ++k) {
            const bool product = (run + k) % 2 == 0;
            const QList<QByteArray> r = runChild(
                {product ? QStringLiteral("inbox") : QStringLiteral("inbox-floor"), dir.path()});
            if (product)
                productMs.values.push_back(r.value(0).toDouble() / 1e6);
            (product ? productPeak : floorPeak).values.push_back(r.value(1).toDouble() / 1024);
            bytes = r.value(2).toDouble();
        }
    }
    const double messagesMiB = bytes / 1048576.0;
    print(QStringLiteral("reader inbox %1 x 1 MiB (%2 MiB of messages)")
              .arg(inboxSize)
              .arg(messagesMiB, 0, 'f', 1));
    print(QStringLiteral("  read, parse and row text, ms min / median / max: %1")
              .arg(productMs.format(1)));
    print(QStringLiteral("  peak above the start, MiB min / median / max: parsed %1, raw bytes "
                         "only %2; parsed = %3x the messages' size")
              .arg(productPeak.format(1), floorPeak.format(1))
              .arg(productPeak.median() / messagesMiB, 0, 'f', 2));
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 4 && std::strcmp(argv[1], "--child") == 0) {
        g_mime_init();
        const QString mode = QString::fromLocal8Bit(argv[2]);
        const QString path = QString::fromLocal8Bit(argv[3]);
        if (mode == QLatin1String("product") || mode == QLatin1String("floor"))
            return childParse(mode == QLatin1String("product"), path);
        return childInbox(mode == QLatin1String("inbox"), path);
    }
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    if (!dir.isValid())
        qFatal("no temporary folder");
    print(QStringLiteral("each figure from %1 fresh processes per side, product and floor "
                         "interleaved")
              .arg(runs));
    for (const int mib : {1, 10, 30})
        compareParse(dir, mib);
    compareInbox(dir);
    return 0;
}
