#include "composer.h"

#include "addresslist.h"
#include "mailerror.h"
#include "mimecodecs.h"
#include "wiretext.h"

#include <QList>
#include <QRandomGenerator>

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

namespace qor {

namespace {

constexpr int AsciiLineLimit = 78;
// RFC 2047 §2: a line holding an encoded word has at most 76 characters, a word at most 75.
constexpr int EncodedLineLimit = 76;
constexpr int EncodedWordLimit = 75;
// RFC 5322 §2.1.1: a line holds at most 998 characters besides its CR LF.
constexpr int LineLengthLimit = 998;
constexpr quint64 BoundaryRange = 0x7FFFFFFFFFFFFFFFull; // n < 2^63 - 1

bool isWsp(char c)
{
    return c == ' ' || c == '\t';
}

// Lays out one header field line by line, folding before white space (RFC 5322 §2.2.3).
class FieldWriter
{
public:
    FieldWriter(const QByteArray &name, int limit)
        : m_out(name + ": "), m_column(m_out.size()), m_valueStart(m_out.size()), m_limit(limit)
    { }

    const QByteArray &bytes() const { return m_out; }

    // Typed ASCII text, kept as it is; a fold goes before a run of white space.
    void literal(const QByteArray &text)
    {
        int i = 0;
        while (i < text.size()) {
            int j = i;
            while (j < text.size() && isWsp(text.at(j)))
                ++j;
            const bool leadingSpace = j > i;
            while (j < text.size() && !isWsp(text.at(j)))
                ++j;
            const bool onlySpace = j == text.size() && (j == i || isWsp(text.at(j - 1)));
            const int length = j - i;
            if (leadingSpace && !onlySpace && m_column + length > m_limit
                && m_column > m_valueStart) {
                m_out += "\r\n";
                m_column = 0;
                m_valueStart = 0;
            }
            m_out.append(text.constData() + i, length);
            m_column += length;
            i = j;
        }
    }

    // The text as RFC 2047 encoded words in "utf-8", each as long as the line allows.
    // Adjacent encoded words are separated by folding white space, which a reader drops
    // (§6.2), so the text may be cut between any two characters.
    void encoded(const QString &text, char encoding, mime::WordContext context)
    {
        const QByteArray prefix = QByteArrayLiteral("=?utf-8?") + encoding + '?';
        const int overhead = prefix.size() + 2;
        QList<QByteArray> chars; // one UTF-8 sequence per code point, never split (§5)
        for (int i = 0; i < text.size(); ++i) {
            int n = 1;
            if (text.at(i).isHighSurrogate() && i + 1 < text.size()
                && text.at(i + 1).isLowSurrogate())
                n = 2;
            chars << text.mid(i, n).toUtf8();
            i += n - 1;
        }
        auto encodedLength = [&](const QByteArray &raw) {
            return mime::encodedTextLength(raw, encoding, context);
        };
        int next = 0;
        bool first = true;
        while (next < chars.size()) {
            const int smallest = overhead + encodedLength(chars.at(next));
            if (first) {
                // Begin on a fresh line, where the line ends in white space that can carry
                // the fold, when the words would otherwise start with a stub: the whole text
                // does not fit here, and either it fits on a line of its own or less than
                // half a line is left.
                QByteArray all;
                for (const QByteArray &c : chars)
                    all += c;
                const int whole = overhead + encodedLength(all);
                const int left = m_limit - m_column;
                const bool stub = m_column + smallest > m_limit
                    || (whole > left && (whole < m_limit || left < m_limit / 2));
                if (stub && m_column > m_valueStart + 1 && isWsp(m_out.at(m_out.size() - 1))) {
                    m_out.insert(m_out.size() - 1, "\r\n");
                    m_column = 1;
                    m_valueStart = 0;
                }
            } else if (m_column + 1 + smallest > m_limit) {
                m_out += "\r\n ";
                m_column = 1;
                m_valueStart = 0;
            } else {
                m_out += ' ';
                m_column += 1;
            }
            const int room = std::min(EncodedWordLimit, m_limit - m_column);
            QByteArray raw = chars.at(next++);
            while (next < chars.size() && overhead + encodedLength(raw + chars.at(next)) <= room)
                raw += chars.at(next++);
            const QByteArray word = prefix + mime::encodedText(raw, encoding, context) + "?=";
            m_out += word;
            m_column += word.size();
            first = false;
        }
    }

    // Encodes the text with B or with Q, whichever comes out shorter; Q on a tie. The two
    // trials need only the current line, so a long field is not copied for each name.
    void encodedShorter(const QString &text, mime::WordContext context)
    {
        const int lineStart = static_cast<int>(m_out.lastIndexOf('\n')) + 1;
        FieldWriter q = *this;
        q.m_out = m_out.mid(lineStart);
        FieldWriter b = q;
        q.encoded(text, 'Q', context);
        b.encoded(text, 'B', context);
        const FieldWriter &shorter = b.m_out.size() < q.m_out.size() ? b : q;
        m_out.truncate(lineStart);
        m_out += shorter.m_out;
        m_column = shorter.m_column;
        m_valueStart = shorter.m_valueStart;
    }

    QByteArray finish() { return m_out + "\r\n"; }

private:
    QByteArray m_out;
    int m_column;
    int m_valueStart; // where the value begins on the current line: after "name: ", then 0
    int m_limit;
};

void refuseControls(const QByteArray &name, const QString &value)
{
    if (wiretext::hasLineBreak(value)) {
        wiretext::refuse(QStringLiteral("The %1 field contains a line break; a header field "
                                        "must be a single line.")
                             .arg(QString::fromLatin1(name)));
    }
    if (wiretext::hasControl(value)) {
        wiretext::refuse(QStringLiteral("The %1 field contains a control character that "
                                        "cannot go into a header field.")
                             .arg(QString::fromLatin1(name)));
    }
}

// From and To: each display name (and each comment) outside ASCII becomes encoded words;
// the addresses, angle brackets and separators stay as typed (RFC 2047 §5 allows encoded
// words in a phrase or comment only).
QByteArray structuredField(const QByteArray &name, const QString &value)
{
    const AddressList list = AddressList::parse(value);
    for (const AddressList::Mailbox &m : list.mailboxes()) {
        if (!wiretext::isAscii(m.address)) {
            wiretext::refuse(QStringLiteral("The address \"%1\" in the %2 field has characters "
                                            "outside ASCII, which cannot be sent.")
                                 .arg(m.address, QString::fromLatin1(name)));
        }
    }
    struct Piece
    {
        AddressList::Span span;
        bool comment;
    };
    QList<Piece> pieces;
    for (const AddressList::Span &s : list.phrases()) {
        if (!wiretext::isAscii(value.mid(s.start, s.length)))
            pieces << Piece{s, false};
    }
    for (const AddressList::Span &s : list.comments()) {
        if (!wiretext::isAscii(value.mid(s.start, s.length)))
            pieces << Piece{s, true};
    }
    std::sort(pieces.begin(), pieces.end(),
              [](const Piece &a, const Piece &b) { return a.span.start < b.span.start; });

    FieldWriter writer(name, EncodedLineLimit);
    int done = 0;
    // RFC 2047 §5 (3): an encoded word in a phrase has white space, not a special such as
    // "<", "," or ":", on either side; a blank is added where the typed value has none.
    auto blankAt = [&](int i) {
        return value.at(i) == QLatin1Char(' ') || value.at(i) == QLatin1Char('\t');
    };
    bool blankFirst = false;
    auto typed = [&](int from, int to) {
        QString part = value.mid(from, to - from);
        if (blankFirst && !part.isEmpty())
            part.prepend(QLatin1Char(' '));
        blankFirst = false;
        if (!wiretext::isAscii(part)) {
            wiretext::refuse(QStringLiteral("The %1 field has characters outside ASCII that "
                                            "are neither in a display name nor in a comment: %2")
                                 .arg(QString::fromLatin1(name), part.trimmed()));
        }
        writer.literal(part.toLatin1());
    };
    for (const Piece &p : pieces) {
        if (p.span.start < done) // a comment inside a display name goes with the name
            continue;
        typed(done, p.span.start);
        if (!p.comment && p.span.start > 0 && !blankAt(p.span.start - 1))
            writer.literal(" ");
        writer.encodedShorter(p.comment ? value.mid(p.span.start, p.span.length) : p.span.text,
                              mime::WordContext::Phrase);
        done = p.span.start + p.span.length;
        blankFirst = !p.comment && done < value.size() && !blankAt(done);
    }
    typed(done, value.size());
    return writer.finish();
}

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
        const bool clash = std::any_of(
            delimiterLike.cbegin(), delimiterLike.cend(), [&](const LineExtent &line) {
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
    const qint64 room = fieldsSize + Fixed + (sevenBit ? 2 * text : text * 4 / 3 + text / 38 + 4);
    return static_cast<int>(std::min<qint64>(room, std::numeric_limits<int>::max()));
}

// The top-level header, the blank line and the opening delimiter.
QByteArray messageHead(const QByteArray &fields, const QByteArray &boundary)
{
    return headerField("Content-Type",
                       QStringLiteral("multipart/mixed; boundary=\"%1\"")
                           .arg(QString::fromLatin1(boundary)),
                       false)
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
// no 7bit data after all or that has a line too long to send as it is. The checks run a block ahead of the lines, so that the lines are
// read while the block is still in the cache.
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
        // Keeps an mbox reader from taking the line for the start of a new message.
        const bool quoted = length >= 5 && std::memcmp(line, "From ", 5) == 0;
        // A longer line would be split or refused on the way (RFC 5321 §4.5.3.1.6).
        if (length + (quoted ? 1 : 0) > LineLengthLimit)
            return false;
        if (quoted) {
            *out++ = '>';
        } else if (length >= DelimiterStemLength
                   && std::memcmp(line, DelimiterStem, DelimiterStemLength) == 0) {
            delimiterLike.push_back({static_cast<int>(line - begin), length});
        }
        std::memcpy(out, line, static_cast<size_t>(length));
        out += length;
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

QByteArray headerField(const QByteArray &name, const QString &value, bool structured)
{
    refuseControls(name, value);
    if (wiretext::isAscii(value)) {
        FieldWriter writer(name, AsciiLineLimit);
        writer.literal(value.toLatin1());
        return writer.finish();
    }
    if (structured)
        return structuredField(name, value);
    FieldWriter writer(name, EncodedLineLimit);
    writer.encodedShorter(value, mime::WordContext::Text);
    return writer.finish();
}

QByteArray composeMessage(const OutgoingMail &mail, const RandomSource &random)
{
    const QByteArray fields = headerField("From", mail.from, true)
        + headerField("To", mail.to, true) + headerField("Subject", mail.subject, false);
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
