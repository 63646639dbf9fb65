#include "headerfields.h"

#include "addresslist.h"
#include "mailerror.h"
#include "mimecodecs.h"
#include "wiresyntax.h"

#include <QList>
#include <QRegularExpression>

#include <algorithm>

namespace qor {

namespace {

constexpr int AsciiLineLimit = 78;
// RFC 2047 §2: a line holding an encoded word has at most 76 characters, a word at most 75.
constexpr int EncodedLineLimit = 76;
constexpr int EncodedWordLimit = 75;

bool isWsp(char c)
{
    return c == ' ' || c == '\t';
}

// Whether a piece of typed text is the last of its field.
enum class TextEnd { BeforeMore, EndsField };

// Lays out one header field line by line, folding before white space (RFC 5322 §2.2.3).
class FieldWriter
{
public:
    FieldWriter(const QByteArray &name, int limit)
        : m_out(name + ": "), m_column(m_out.size()), m_valueStart(m_out.size()), m_limit(limit)
    { }

    // Typed ASCII text, kept as it is; a fold goes before a run of white space. Blanks that
    // end the field move with the word before them: a fold in front of them would leave a
    // line of white space alone, which RFC 5322 §4.2 lists as obsolete syntax.
    void literal(const QByteArray &text, TextEnd end)
    {
        int trailing = text.size();
        while (end == TextEnd::EndsField && trailing > 0 && isWsp(text.at(trailing - 1)))
            --trailing;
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
            const int needed = j == trailing ? text.size() - i : length;
            if (leadingSpace && !onlySpace && m_column + needed > m_limit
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
    // (§6.2), so the text may be cut between any two characters. lead: how many of the
    // characters just written belong in front of the first word (a comment's "("); reserve:
    // how many the caller writes right after the last word with no place to fold.
    void encoded(const QString &text, char encoding, mime::WordContext context, int lead,
                 int reserve)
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
            const int after = next + 1 == chars.size() ? reserve : 0;
            const int smallest = overhead + encodedLength(chars.at(next)) + after;
            if (first) {
                // Begin on a fresh line when the words would otherwise start with a stub: the
                // whole text does not fit here, and either it fits on a line of its own or
                // less than half a line is left.
                QByteArray all;
                for (const QByteArray &c : chars)
                    all += c;
                const int whole = overhead + encodedLength(all) + reserve;
                const int left = m_limit - m_column;
                if (m_column + smallest > m_limit
                    || (whole > left && (whole < m_limit || left < m_limit / 2)))
                    breakBeforeWords(lead);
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
            while (next < chars.size()) {
                const int length = overhead + encodedLength(raw + chars.at(next));
                const int tail = next + 1 == chars.size() ? reserve : 0;
                if (length > room || m_column + length + tail > m_limit)
                    break;
                raw += chars.at(next++);
            }
            const QByteArray word = prefix + mime::encodedText(raw, encoding, context) + "?=";
            m_out += word;
            m_column += word.size();
            first = false;
        }
    }

    // Encodes the text with B or with Q, whichever comes out shorter; Q on a tie. The two
    // trials need only the current line, so a long field is not copied for each name.
    void encodedShorter(const QString &text, mime::WordContext context, int lead, int reserve)
    {
        const int lineStart = static_cast<int>(m_out.lastIndexOf('\n')) + 1;
        FieldWriter q = *this;
        q.m_out = m_out.mid(lineStart);
        FieldWriter b = q;
        q.encoded(text, 'Q', context, lead, reserve);
        b.encoded(text, 'B', context, lead, reserve);
        const FieldWriter &shorter = b.m_out.size() < q.m_out.size() ? b : q;
        m_out.truncate(lineStart);
        m_out += shorter.m_out;
        m_column = shorter.m_column;
        m_valueStart = shorter.m_valueStart;
    }

    QByteArray finish() { return m_out + "\r\n"; }

private:
    // Moves the first encoded word to a fresh line: the fold goes before the run of white
    // space the line ends in or, with a lead, before the lead, at the blanks in front of it or
    // else at a blank added there (a comment may be preceded by white space, RFC 5322 §3.2.2).
    // Some of the value stays on the line, which must not end up as white space alone.
    void breakBeforeWords(int lead)
    {
        const int lineStart = static_cast<int>(m_out.lastIndexOf('\n')) + 1;
        const int leadAt = m_out.size() - lead;
        int blanks = 0;
        while (leadAt - blanks > lineStart + m_valueStart && isWsp(m_out.at(leadAt - blanks - 1)))
            ++blanks;
        bool textBefore = false;
        for (int i = lineStart + m_valueStart; i < leadAt - blanks && !textBefore; ++i)
            textBefore = !isWsp(m_out.at(i));
        if (!textBefore || (lead == 0 && blanks == 0))
            return;
        m_out.insert(leadAt - blanks, blanks > 0 ? "\r\n" : "\r\n ");
        m_column = std::max(blanks, 1) + lead;
        m_valueStart = 0;
    }

    QByteArray m_out;
    int m_column;
    int m_valueStart; // where the value begins on the current line: after "name: ", then 0
    int m_limit;
};

void refuseControls(const QByteArray &name, const QString &value)
{
    if (wiresyntax::hasLineBreak(value)) {
        throw MailError(QStringLiteral("The %1 field contains a line break; a header field "
                                       "must be a single line.")
                            .arg(QString::fromLatin1(name)));
    }
    if (wiresyntax::hasControl(value)) {
        throw MailError(QStringLiteral("The %1 field contains a control character that "
                                       "cannot go into a header field.")
                            .arg(QString::fromLatin1(name)));
    }
}

// Typed text that a reader would decode as RFC 2047 encoded words (§2); it is sent as encoded
// words itself, so that it arrives as typed. Lenient readers accept blanks inside the
// encoded text, so this does too.
bool looksEncoded(const QString &text)
{
    if (!text.contains(QLatin1String("=?")))
        return false;
    const QRegularExpression word(QStringLiteral(R"(=\?[^?\s]+\?[BbQq]\?[^?]*\?=)"));
    return word.match(text).hasMatch();
}

bool withinLineLimit(const QByteArray &field)
{
    int start = 0;
    for (int end = field.indexOf("\r\n"); end >= 0; end = field.indexOf("\r\n", start)) {
        if (end - start > LineLengthLimit)
            return false;
        start = end + 2;
    }
    return true;
}

// The value as typed, folded at white space.
QByteArray literalField(const QByteArray &name, const QString &value)
{
    FieldWriter writer(name, AsciiLineLimit);
    writer.literal(value.toLatin1(), TextEnd::EndsField);
    return writer.finish();
}

// Which display names and comments of an address list become encoded words.
enum class NamesEncoded { WhereNeeded, All };

// From and To: display names and comments become encoded words where they must (outside
// ASCII, or typed in the form of encoded words) or, with NamesEncoded::All, every one of them;
// addresses, angle brackets and separators stay as typed (RFC 2047 §5 allows encoded words in
// a phrase or a comment only).
class AddressFieldWriter
{
public:
    AddressFieldWriter(const QByteArray &name, const QString &value, const AddressList &list,
                       NamesEncoded names)
        : m_name(name), m_value(value), m_writer(name, EncodedLineLimit)
    {
        // A name or comment that says nothing (an empty quoted string, "()") has nothing to
        // encode and stays as typed: an encoded word of nothing would leave no word to fold at.
        auto wanted = [&](const AddressList::Span &s, bool comment) {
            const QString typed = value.mid(s.start, s.length);
            if (comment ? typed.isEmpty() : s.text.isEmpty())
                return false;
            return names == NamesEncoded::All || !wiresyntax::isAscii(typed) || looksEncoded(typed)
                   || longestBlankRun(typed) > LongestTypedBlanks;
        };
        for (const AddressList::Span &s : list.phrases()) {
            if (wanted(s, false))
                m_pieces << Piece{s, false};
        }
        for (const AddressList::Span &s : list.comments()) {
            if (wanted(s, true))
                m_pieces << Piece{s, true};
        }
        std::sort(m_pieces.begin(), m_pieces.end(),
                  [](const Piece &a, const Piece &b) { return a.span.start < b.span.start; });
        for (const Piece &p : m_pieces)
            allowShortRunBefore(p.lead(), list);
        allowShortRunBefore(value.size(), list);
    }

    QByteArray write()
    {
        for (int k = 0; k < m_pieces.size(); ++k) {
            if (m_pieces.at(k).span.start >= m_done) // a comment in a display name goes with it
                writePiece(k);
        }
        typed(m_done, m_value.size());
        return m_writer.finish();
    }

private:
    struct Piece
    {
        AddressList::Span span;
        bool comment;
        // Where the piece begins as written: a comment at its "(".
        int lead() const { return span.start - (comment ? 1 : 0); }
    };

    // A comment's word leaves room for what follows its ")" up to the next blank; past this
    // much, a blank goes after the ")" instead, where the line can fold.
    static constexpr int LongestGlue = 40;
    // A long run of typed blanks right before an encoded word, or ending the field after one,
    // can leave no fold that keeps every line within 76 columns. Where one blank in its place
    // leaves the list reading the same (between tokens or after the last a run means one
    // blank, RFC 5322 §3.2.2), the run is written as one. A display name or comment holding
    // such a run is encoded, since encoded words break anywhere.
    static constexpr int LongestTypedBlanks = 8;

    static int longestBlankRun(const QString &text)
    {
        int longest = 0;
        int run = 0;
        for (const QChar c : text) {
            run = c == QLatin1Char(' ') || c == QLatin1Char('\t') ? run + 1 : 0;
            longest = std::max(longest, run);
        }
        return longest;
    }

    // Where the blanks that end at `end` begin.
    int blankRunStart(int end, int from = 0) const
    {
        while (end > from && blankAt(end - 1))
            --end;
        return end;
    }

    void allowShortRunBefore(int end, const AddressList &list)
    {
        const int start = blankRunStart(end);
        if (end - start <= LongestTypedBlanks)
            return;
        QString shortened = m_value;
        shortened.replace(start, end - start, QLatin1Char(' '));
        const QList<AddressList::Mailbox> before = list.mailboxes();
        const QList<AddressList::Mailbox> after = AddressList::parse(shortened).mailboxes();
        auto same = [](const AddressList::Mailbox &x, const AddressList::Mailbox &y) {
            return x.address == y.address && x.displayName == y.displayName;
        };
        if (std::equal(before.cbegin(), before.cend(), after.cbegin(), after.cend(), same))
            m_shortRuns << start;
    }

    // Whether the blanks of the value from start to end are written as one.
    bool writtenShort(int start, int end) const
    {
        return end - start > LongestTypedBlanks && m_shortRuns.contains(start);
    }

    bool blankAt(int i) const
    {
        return m_value.at(i) == QLatin1Char(' ') || m_value.at(i) == QLatin1Char('\t');
    }

    void writePiece(int k)
    {
        const Piece &p = m_pieces.at(k);
        typed(m_done, p.span.start, p.comment ? 1 : 0);
        // RFC 2047 §5 (3): an encoded word in a phrase has white space, not a special such as
        // "<", "," or ":", on either side; a blank is added where the typed value has none.
        if (!p.comment && p.span.start > 0 && !blankAt(p.span.start - 1))
            m_writer.literal(" ", TextEnd::BeforeMore);
        m_done = p.span.start + p.span.length;
        int stop = m_value.size(); // where the next piece begins
        for (int m = k + 1; m < m_pieces.size() && stop == m_value.size(); ++m) {
            if (m_pieces.at(m).span.start >= m_done)
                stop = m_pieces.at(m).lead();
        }
        m_blankFirst = !p.comment && m_done < m_value.size() && !blankAt(m_done);
        int reserve = m_blankFirst ? 0 : unbroken(m_done, stop);
        const bool closed = p.comment && m_done < m_value.size();
        const bool blankAfter = p.comment && reserve > LongestGlue;
        if (blankAfter)
            reserve = closed ? 1 : 0;
        m_writer.encodedShorter(p.comment ? m_value.mid(p.span.start, p.span.length) : p.span.text,
                                mime::WordContext::Phrase, p.comment ? 1 : 0, reserve);
        if (blankAfter && closed) {
            m_writer.literal(")", TextEnd::BeforeMore);
            ++m_done;
            m_blankFirst = m_done < m_value.size() && !blankAt(m_done);
        }
    }

    // The typed text between two pieces, which must be ASCII; lead: how many of its last
    // characters begin the next piece.
    void typed(int from, int to, int lead = 0)
    {
        QString part = m_value.mid(from, to - from);
        const int runStart = blankRunStart(to - lead, from);
        if (writtenShort(runStart, to - lead))
            part.replace(runStart - from, to - lead - runStart, QLatin1Char(' '));
        if (m_blankFirst && !part.isEmpty())
            part.prepend(QLatin1Char(' '));
        m_blankFirst = false;
        if (!wiresyntax::isAscii(part)) {
            throw MailError(QStringLiteral("The %1 field has characters outside ASCII that "
                                           "are neither in a display name nor in a comment: %2")
                                .arg(QString::fromLatin1(m_name), part.trimmed()));
        }
        m_writer.literal(part.toLatin1(),
                         to == m_value.size() ? TextEnd::EndsField : TextEnd::BeforeMore);
    }

    // How many typed characters from pos on stay on the line of the word before them: up to
    // the next blank or the next piece at stop, and blanks that end the value with them.
    int unbroken(int pos, int stop) const
    {
        int i = pos;
        while (i < stop && !blankAt(i))
            ++i;
        int j = i;
        while (j < m_value.size() && blankAt(j))
            ++j;
        if (j < m_value.size())
            return i - pos;
        return i - pos + (writtenShort(i, j) ? 1 : j - i); // as typed() writes them
    }

    const QByteArray &m_name;
    const QString &m_value;
    QList<Piece> m_pieces; // the phrases and comments to encode, in order
    QList<int> m_shortRuns; // where the runs of blanks written as one begin
    FieldWriter m_writer;
    int m_done = 0; // the typed value is written up to here
    bool m_blankFirst = false; // a blank goes before the next typed text
};

// The longest run without white space in the field's longest line, for the refusal.
QString unbreakableRun(const QByteArray &field)
{
    QByteArray longest;
    for (const QByteArray &line : field.split('\n')) {
        for (const QByteArray &run : line.simplified().split(' ')) {
            if (run.size() > longest.size())
                longest = run;
        }
    }
    return QString::fromLatin1(longest);
}

// From and To. What the value needs encoded is encoded; when a line still cannot fold within
// the limit, every display name and comment is encoded, since encoded words break anywhere.
// An address cannot be (RFC 2047 §5), so one too long for a line is refused.
QByteArray addressField(const QByteArray &name, const QString &value)
{
    const AddressList list = AddressList::parse(value);
    for (const AddressList::Mailbox &m : list.mailboxes()) {
        if (!wiresyntax::isAscii(m.address)) {
            throw MailError(QStringLiteral("The address \"%1\" in the %2 field has characters "
                                           "outside ASCII, which cannot be sent.")
                                .arg(m.address, QString::fromLatin1(name)));
        }
    }
    auto plainSpan = [&](const AddressList::Span &s) {
        return !looksEncoded(value.mid(s.start, s.length));
    };
    const bool plain = wiresyntax::isAscii(value)
                       && std::all_of(list.phrases().cbegin(), list.phrases().cend(), plainSpan)
                       && std::all_of(list.comments().cbegin(), list.comments().cend(), plainSpan);
    QByteArray field =
        plain ? literalField(name, value)
              : AddressFieldWriter(name, value, list, NamesEncoded::WhereNeeded).write();
    if (!withinLineLimit(field))
        field = AddressFieldWriter(name, value, list, NamesEncoded::All).write();
    if (!withinLineLimit(field)) {
        const QString run = unbreakableRun(field);
        throw MailError(QStringLiteral("The %1 field holds \"%2\", %3 characters without a "
                                       "blank: too long for a header line, which holds at most "
                                       "%4.")
                            .arg(QString::fromLatin1(name), run.left(40) + QStringLiteral("..."))
                            .arg(run.size())
                            .arg(LineLengthLimit));
    }
    return field;
}

} // namespace

QByteArray headerField(const QByteArray &name, const QString &value, FieldSyntax syntax)
{
    refuseControls(name, value);
    if (syntax == FieldSyntax::AddressList)
        return addressField(name, value);
    if (wiresyntax::isAscii(value) && !looksEncoded(value)) {
        const QByteArray field = literalField(name, value);
        // A run without white space too long for a line goes as encoded words instead.
        if (withinLineLimit(field))
            return field;
    }
    FieldWriter writer(name, EncodedLineLimit);
    writer.encodedShorter(value, mime::WordContext::Text, 0, 0);
    return writer.finish();
}

} // namespace qor
