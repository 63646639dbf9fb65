#include "fuzzchecks.h"

#include <sanitizer/allocator_interface.h>

#include <algorithm>
#include <atomic>
#include <bitset>
#include <cstdio>
#include <utility>
#include <vector>

namespace fuzzchecks {

namespace {

std::atomic<bool> g_watching{false};
std::atomic<long long> g_inUse{0};
const Transcript *g_transcript = nullptr;

// Runs inside malloc: nothing here may allocate, so the report is formatted on the stack.
void onMalloc(const volatile void *, size_t size)
{
    if (!g_watching.load(std::memory_order_relaxed))
        return;
    const long long inUse =
        g_inUse.fetch_add(static_cast<long long>(size), std::memory_order_relaxed)
        + static_cast<long long>(size);
    const long long delivered = g_transcript->delivered;
    const long long allowed = HeapWatch::Slack + HeapWatch::Factor * delivered;
    if (inUse <= allowed)
        return;
    g_watching = false;
    char text[300];
    std::snprintf(text, sizeof text,
                  "fuzz: %lld bytes in use beyond the start after %lld server bytes, "
                  "%lld allowed (this allocation: %zu bytes)\n",
                  inUse, delivered, allowed, size);
    std::fputs(text, stderr);
    __builtin_trap();
}

void onFree(const volatile void *ptr)
{
    if (!g_watching.load(std::memory_order_relaxed) || ptr == nullptr)
        return;
    const void *p = const_cast<const void *>(ptr);
    if (__sanitizer_get_ownership(p)) {
        g_inUse.fetch_sub(static_cast<long long>(__sanitizer_get_allocated_size(p)),
                          std::memory_order_relaxed);
    }
}

QString shown(const QByteArray &bytes)
{
    QString text;
    for (const char c : bytes.left(400)) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u < 0x7f && c != '\\')
            text += QLatin1Char(c);
        else
            text += QStringLiteral("\\x%1").arg(u, 2, 16, QLatin1Char('0'));
    }
    return bytes.size() > 400 ? text + QStringLiteral("...") : text;
}

} // namespace

void fail(const char *what, const QByteArray &detail)
{
    std::fprintf(stderr, "fuzz: %s\n", what);
    if (!detail.isEmpty())
        std::fprintf(stderr, "fuzz: %s\n", shown(detail).toLatin1().constData());
    __builtin_trap();
}

std::unique_ptr<MemoryChannel> channel(QList<QByteArray> reads, Transcript &transcript)
{
    return std::make_unique<MemoryChannel>(std::move(reads), transcript, [] {
        fail("the client keeps reading from a connection the peer has closed");
    });
}

void checkLines(const QByteArray &write)
{
    if (!write.endsWith("\r\n"))
        fail("a write that does not end with CR LF", write);
    const char *data = write.constData();
    for (int i = 0; i < write.size(); ++i) {
        if (data[i] == '\0')
            fail("a NUL went out", write);
        if (data[i] == '\r' && data[i + 1] != '\n') // the last byte is an LF
            fail("a CR without LF went out", write);
        if (data[i] == '\n' && (i == 0 || data[i - 1] != '\r'))
            fail("an LF without CR went out", write);
    }
}

HeapWatch::HeapWatch(const Transcript &transcript)
{
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree);
    if (!installed)
        fail("the heap hooks could not be installed");
    g_transcript = &transcript;
    g_inUse = 0;
    g_watching = true;
}

HeapWatch::~HeapWatch()
{
    g_watching = false;
    g_transcript = nullptr;
}

SecretCheck::SecretCheck(const QList<QByteArray> &forms, const QList<QByteArray> &serverReads)
    : m_serverReads(serverReads)
{
    for (const QByteArray &form : forms) {
        const QString folded = QString::fromLatin1(form).toCaseFolded();
        m_forms << folded;
        for (int i = 0; i + PieceLength <= folded.size(); ++i) {
            if (!m_pieces.contains(folded.mid(i, PieceLength)))
                m_pieces << folded.mid(i, PieceLength);
        }
    }
    std::sort(m_forms.begin(), m_forms.end(),
              [](const QString &a, const QString &b) { return a.size() > b.size(); });
}

// The pieces that stand in the folded text, in one pass over it: the forms are ASCII, so a
// window of six ASCII characters packs into a key.
QList<QString> SecretCheck::piecesFoundIn(const QString &folded) const
{
    auto hash = [](quint64 key) { return (key ^ (key >> 16) ^ (key >> 32)) & 0xffff; };
    std::vector<std::pair<quint64, int>> keys; // sorted, with the index of the piece
    std::bitset<0x10000> maybe;
    for (int i = 0; i < m_pieces.size(); ++i) {
        quint64 key = 0;
        for (const QChar c : m_pieces.at(i))
            key = (key << 8) | c.unicode();
        keys.emplace_back(key, i);
        maybe.set(hash(key));
    }
    std::sort(keys.begin(), keys.end());
    QList<QString> found;
    quint64 window = 0;
    int run = 0;
    for (const QChar c : folded) {
        if (c.unicode() >= 0x80) {
            run = 0;
            continue;
        }
        window = ((window << 8) | c.unicode()) & 0xffffffffffffULL;
        if (++run < PieceLength || !maybe.test(hash(window)))
            continue;
        const auto at = std::lower_bound(keys.begin(), keys.end(), std::make_pair(window, 0));
        if (at != keys.end() && at->first == window && !found.contains(m_pieces.at(at->second)))
            found << m_pieces.at(at->second);
    }
    return found;
}

void SecretCheck::check(const QString &text)
{
    const QString folded = text.toCaseFolded();
    for (const QString &form : qAsConst(m_forms)) {
        if (folded.contains(form))
            fail("a description shows the password as it was sent", text.toUtf8());
    }
    const QList<QString> shown = piecesFoundIn(folded);
    if (shown.isEmpty())
        return;
    if (!m_serverPiecesFound) {
        // Server text reaches a description as UTF-8, line by line; no form holds a line
        // end, so decoding it whole changes nothing a piece could be part of.
        QByteArray all;
        for (const QByteArray &read : qAsConst(m_serverReads))
            all += read;
        QString rest = QString::fromUtf8(all.constData(), all.size()).toCaseFolded();
        for (const QString &form : qAsConst(m_forms))
            rest.replace(form, QStringLiteral("\n"));
        m_serverPieces = piecesFoundIn(rest);
        m_serverPiecesFound = true;
    }
    for (const QString &piece : shown) {
        if (!m_serverPieces.contains(piece)) {
            fail("a description shows a piece of the password that the server did not send "
                 "apart from the whole",
                 text.toUtf8());
        }
    }
}

} // namespace fuzzchecks
