#include "composer.h"

#include "headerfields.h"

#include <QRandomGenerator>

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

namespace qor {

namespace {

constexpr quint64 BoundaryRange = 0x7FFFFFFFFFFFFFFFull; // n < 2^63 - 1

QByteArray boundaryFor(quint64 n, int suffix)
{
    QByteArray boundary = "===============" + QByteArray::number(n).rightJustified(19, '0') + "==";
    if (suffix >= 0)
        boundary += '.' + QByteArray::number(suffix);
    return boundary;
}

// Every boundary begins with these characters, so only a line that does can clash with one.
constexpr char DelimiterStem[] = "--===============";
constexpr int DelimiterStemLength = sizeof(DelimiterStem) - 1;

// A line of the text: where it starts and how long it is.
struct LineExtent
{
    int start;
    int length;
};

// A number n with 0 <= n < 2^63 - 1, uniform: draws above the last whole range are redrawn.
quint64 boundaryNumber(const RandomSource &random)
{
    quint64 draw = random();
    while (draw >= 2 * BoundaryRange)
        draw = random();
    return draw % BoundaryRange;
}

// The boundary for n, with the first suffix that no delimiter-like line of the text clashes
// with. RFC 2046 §5.1.1 lets a delimiter line carry trailing padding, and readers take any
// line that begins with "--" and the boundary for one, so such a line clashes.
QByteArray chooseBoundary(quint64 n, const QByteArray &text,
                          const std::vector<LineExtent> &delimiterLike)
{
    QByteArray boundary = boundaryFor(n, -1);
    for (int suffix = 0;; ++suffix) {
        const QByteArray delimiter = "--" + boundary;
        const bool clash =
            std::any_of(delimiterLike.cbegin(), delimiterLike.cend(), [&](const LineExtent &line) {
                return QByteArray::fromRawData(text.constData() + line.start, line.length)
                    .startsWith(delimiter);
            });
        if (!clash)
            return boundary;
        boundary = boundaryFor(n, suffix);
    }
}

// What the message needs at most, so that it is allocated once: the 7bit part writes into
// twice the text (see appendSevenBitPart), Base64 grows it by a third plus its line ends.
// Pages that are never written take no memory.
int messageRoom(int fieldsSize, int textSize, bool sevenBit)
{
    constexpr int Fixed = 512; // the fixed fields, the part's header, the delimiters
    const qint64 text = textSize;
    // Base64: four characters for each three bytes, a CR LF after each 57 (see appendBase64Part).
    const qint64 base64 = (text + 2) / 3 * 4 + (text / 57 + 1) * 2;
    const qint64 room = fieldsSize + Fixed + (sevenBit ? 2 * text : base64);
    return static_cast<int>(std::min<qint64>(room, std::numeric_limits<int>::max()));
}

// The top-level header, the blank line and the opening delimiter.
QByteArray messageHead(const QByteArray &fields, const QByteArray &boundary)
{
    return headerField("Content-Type",
                       QStringLiteral("multipart/mixed; boundary=\"%1\"")
                           .arg(QString::fromLatin1(boundary)),
                       FieldSyntax::Unstructured)
           + "MIME-Version: 1.0\r\n" + fields + "\r\n--" + boundary + "\r\n";
}

// Whether the bytes hold nothing a 7bit part may not (RFC 2045 §2.7): no CR on its own and no
// NUL (a bare CR could also end the DATA early on a lax server), and no lone surrogate, which
// QString::toUtf8() writes as a "?" that the body does not hold.
bool sevenBitClean(const QString &body, const char *text, const char *from, const char *to)
{
    const auto size = static_cast<size_t>(to - from);
    if (std::memchr(from, '\r', size) || std::memchr(from, '\0', size))
        return false;
    for (const char *p = from;; ++p) {
        p = static_cast<const char *>(std::memchr(p, '?', static_cast<size_t>(to - p)));
        if (!p)
            return true;
        if (body.at(static_cast<int>(p - text)) != QLatin1Char('?'))
            return false;
    }
}

// The 7bit text part: the lines as typed, each line end written as CR LF, in one pass that
// also notes the lines a boundary could clash with. The text is the body's UTF-8 form and as
// long as the body, so each character took one byte: ASCII, or a lone surrogate that the
// checks find. Returns false, with a part begun that the caller cuts off, for text that is
// no 7bit data after all or that has a line too long to send as it is. The checks run a
// block ahead of the lines, so that the lines are read while the block is still in the cache.
bool appendSevenBitPart(QByteArray &message, const QString &body, const QByteArray &text,
                        std::vector<LineExtent> &delimiterLike)
{
    constexpr int CheckBlock = 32 * 1024;
    message += "Content-Type: text/plain; charset=\"us-ascii\"\r\n"
               "MIME-Version: 1.0\r\n"
               "Content-Transfer-Encoding: 7bit\r\n\r\n";
    // No line grows by more than its own length plus its line feed (">" and CR on a line
    // of five or more), so twice the text is room enough to write into directly.
    const qint64 room = message.size() + 2 * static_cast<qint64>(text.size());
    if (room > std::numeric_limits<int>::max())
        throw std::bad_alloc();
    const int start = message.size();
    message.resize(static_cast<int>(room));
    char *out = message.data() + start;
    const char *const begin = text.constData();
    const char *const end = begin + text.size();
    const char *checked = begin;
    const char *line = begin;
    for (;;) {
        const auto *lf =
            static_cast<const char *>(std::memchr(line, '\n', static_cast<size_t>(end - line)));
        const char *const stop = lf ? lf : end;
        if (stop > checked) {
            const char *const until = std::min(end, std::max(stop, checked + CheckBlock));
            if (!sevenBitClean(body, begin, checked, until))
                return false;
            checked = until;
        }
        const int length = static_cast<int>(stop - line);
        const char *const lineOut = out;
        if (length >= 5 && std::memcmp(line, "From ", 5) == 0) {
            // Keeps an mbox reader from taking the line for the start of a new message.
            *out++ = '>';
        } else if (length >= DelimiterStemLength
                   && std::memcmp(line, DelimiterStem, DelimiterStemLength) == 0) {
            delimiterLike.push_back({static_cast<int>(line - begin), length});
        }
        std::memcpy(out, line, static_cast<size_t>(length));
        out += length;
        // A longer line would be split or refused on the way (RFC 5321 §4.5.3.1.6). Checked
        // after the copy: a copy of a length known to be short is inlined by GCC as a
        // "rep movs", which is far slower on short lines than the library's memcpy.
        if (out - lineOut > LineLengthLimit)
            return false;
        if (!lf)
            break;
        *out++ = '\r';
        *out++ = '\n';
        line = lf + 1;
    }
    message.truncate(static_cast<int>(out - message.constData()));
    return true;
}

// The Base64 text part: the text's bytes, line feeds and all, in lines of 76 characters.
void appendBase64Part(QByteArray &message, const QByteArray &text)
{
    message += "Content-Type: text/plain; charset=\"utf-8\"\r\n"
               "MIME-Version: 1.0\r\n"
               "Content-Transfer-Encoding: base64\r\n\r\n";
    // 57 input bytes make one 76-character line (RFC 2045 §6.8); slices of whole lines keep
    // the Base64 text from existing twice in memory.
    constexpr int LineInput = 57;
    constexpr int SliceInput = LineInput * 1024;
    for (int pos = 0; pos < text.size(); pos += SliceInput) {
        const QByteArray slice =
            QByteArray::fromRawData(text.constData() + pos, std::min(SliceInput, text.size() - pos))
                .toBase64();
        for (int i = 0; i < slice.size(); i += 76) {
            message.append(slice.constData() + i, std::min(76, slice.size() - i));
            message += "\r\n";
        }
    }
}

} // namespace

RandomSource systemRandom()
{
    return [] { return QRandomGenerator::system()->generate64(); };
}

QByteArray composeMessage(const OutgoingMail &mail, const RandomSource &random)
{
    const QByteArray fields = headerField("From", mail.from, FieldSyntax::AddressList)
                              + headerField("To", mail.to, FieldSyntax::AddressList)
                              + headerField("Subject", mail.subject, FieldSyntax::Unstructured);
    QByteArray text = mail.body.toUtf8();
    const quint64 n = boundaryNumber(random);
    // In UTF-8 a character outside ASCII takes two or more bytes (a lone surrogate one "?",
    // which appendSevenBitPart finds), so only text as long as the body can be ASCII.
    const bool ascii = text.size() == mail.body.size();

    QByteArray message;
    message.reserve(messageRoom(fields.size(), text.size(), ascii));
    // The head goes first with the boundary that is almost always the one; in the rare case
    // that a line of the text clashes with it, the head is written again.
    QByteArray boundary = boundaryFor(n, -1);
    message += messageHead(fields, boundary);
    const int headSize = message.size();
    std::vector<LineExtent> delimiterLike;
    if (ascii && appendSevenBitPart(message, mail.body, text, delimiterLike)) {
        const QByteArray chosen = chooseBoundary(n, text, delimiterLike);
        if (chosen != boundary) {
            boundary = chosen;
            message.replace(0, headSize, messageHead(fields, boundary));
        }
    } else {
        message.truncate(headSize);
        appendBase64Part(message, text);
    }
    text.clear();
    message += "\r\n--" + boundary + "--\r\n";
    return message;
}

} // namespace qor
