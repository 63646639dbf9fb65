#include "addresslist.h"

#include "mailerror.h"

namespace qor {

namespace {

// RFC 5322 §3.2: the lexical tokens of a structured field.
struct Token
{
    enum Kind { Atom, Quoted, Comment, Literal, Special, Space };
    Kind kind;
    int start;
    int end; // one past the last character
    QString text; // Quoted: unescaped content; Comment: unescaped inside; else the raw text
    bool is(char c) const { return kind == Special && text.at(0) == QLatin1Char(c); }
};

bool isSpace(QChar c)
{
    return c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('\r')
           || c == QLatin1Char('\n');
}

bool isSpecial(QChar c)
{
    return QStringLiteral("()<>[]:;@\\,.\"").contains(c);
}

// Reads a quoted string or a comment from its opening character; an unterminated one runs
// to the end of the value, as a lenient reader should.
int readDelimited(const QString &value, int i, QChar close, bool nests, QString &text)
{
    int depth = 1;
    ++i;
    while (i < value.size()) {
        const QChar c = value.at(i);
        if (c == QLatin1Char('\\') && i + 1 < value.size()) {
            text += value.at(i + 1);
            i += 2;
            continue;
        }
        if (nests && c == QLatin1Char('(')) {
            ++depth;
        } else if (c == close && --depth == 0) {
            return i + 1;
        }
        text += c;
        ++i;
    }
    return i;
}

QList<Token> tokenize(const QString &value)
{
    QList<Token> tokens;
    int i = 0;
    while (i < value.size()) {
        const QChar c = value.at(i);
        Token t{Token::Atom, i, i, QString()};
        if (isSpace(c)) {
            t.kind = Token::Space;
            while (i < value.size() && isSpace(value.at(i)))
                ++i;
        } else if (c == QLatin1Char('"')) {
            t.kind = Token::Quoted;
            i = readDelimited(value, i, QLatin1Char('"'), false, t.text);
        } else if (c == QLatin1Char('(')) {
            t.kind = Token::Comment;
            i = readDelimited(value, i, QLatin1Char(')'), true, t.text);
        } else if (c == QLatin1Char('[')) {
            t.kind = Token::Literal;
            const int close = value.indexOf(QLatin1Char(']'), i);
            i = close < 0 ? value.size() : close + 1;
        } else if (isSpecial(c)) {
            t.kind = Token::Special;
            ++i;
        } else {
            while (i < value.size() && !isSpace(value.at(i)) && !isSpecial(value.at(i)))
                ++i;
        }
        t.end = i;
        if (t.kind != Token::Quoted && t.kind != Token::Comment)
            t.text = value.mid(t.start, t.end - t.start);
        tokens << t;
    }
    return tokens;
}

bool isSemantic(const Token &t)
{
    return t.kind != Token::Space && t.kind != Token::Comment;
}

// The address as it goes into the envelope: the tokens' source text without blanks or
// comments (RFC 5322 §3.4.1 allows CFWS around the dots and the "@").
QString addressText(const QString &value, const QList<Token> &tokens, int from, int to)
{
    QString address;
    for (int i = from; i < to; ++i) {
        const Token &t = tokens.at(i);
        if (isSemantic(t))
            address += value.mid(t.start, t.end - t.start);
    }
    return address;
}

bool hasAt(const QList<Token> &tokens, int from, int to)
{
    for (int i = from; i < to; ++i) {
        if (tokens.at(i).is('@'))
            return true;
    }
    return false;
}

// Something before the last "@" and something after it; the server judges the rest.
bool plausible(const QString &address)
{
    const int at = address.lastIndexOf(QLatin1Char('@'));
    return at > 0 && at < address.size() - 1;
}

} // namespace

// Reads one typed value into an AddressList, entry by entry.
class AddressList::Reader
{
public:
    Reader(const QString &value, AddressList &list)
        : m_value(value), m_tokens(tokenize(value)), m_list(list)
    { }

    // Every entry between two separators: a comma or a semicolon outside angle brackets.
    void readAll()
    {
        int itemStart = 0;
        bool inAngle = false;
        for (int i = 0; i < m_tokens.size(); ++i) {
            const Token &t = m_tokens.at(i);
            if (t.is('<'))
                inAngle = true;
            else if (t.is('>'))
                inAngle = false;
            else if (!inAngle && (t.is(',') || t.is(';'))) {
                readItem(itemStart, i);
                itemStart = i + 1;
            }
        }
        readItem(itemStart, m_tokens.size());
    }

private:
    bool anySemantic(int from, int to) const
    {
        for (int i = from; i < to; ++i) {
            if (isSemantic(m_tokens.at(i)))
                return true;
        }
        return false;
    }

    // The phrase tokens between from and to (exclusive): its span and its unquoted text.
    QString addPhrase(int from, int to)
    {
        int first = from;
        while (first < to && m_tokens.at(first).kind == Token::Space)
            ++first;
        int last = to - 1;
        while (last >= first && m_tokens.at(last).kind == Token::Space)
            --last;
        if (first > last)
            return QString();
        QString text;
        for (int i = first; i <= last; ++i) {
            const Token &t = m_tokens.at(i);
            if (t.kind == Token::Space)
                text += QLatin1Char(' ');
            else if (t.kind == Token::Comment)
                text += m_value.mid(t.start, t.end - t.start);
            else
                text += t.text;
        }
        const int start = m_tokens.at(first).start;
        m_list.m_phrases << Span{start, m_tokens.at(last).end - start, text};
        return text;
    }

    void addComments(int from, int to)
    {
        for (int i = from; i < to; ++i) {
            const Token &t = m_tokens.at(i);
            if (t.kind != Token::Comment)
                continue;
            const bool closed = t.end - t.start >= 2 && m_value.at(t.end - 1) == QLatin1Char(')');
            m_list.m_comments << Span{t.start + 1, t.end - t.start - (closed ? 2 : 1), t.text};
        }
    }

    // One entry: the tokens [from, to) between two separators.
    void readItem(int from, int to)
    {
        if (!anySemantic(from, to)) {
            addComments(from, to);
            return;
        }
        // A group "name: members" (§3.4): the name is a phrase of its own.
        for (int i = from; i < to; ++i) {
            if (m_tokens.at(i).is('<'))
                break;
            if (m_tokens.at(i).is(':')) {
                addPhrase(from, i);
                from = i + 1;
                break;
            }
        }
        if (!anySemantic(from, to)) { // an empty group such as "undisclosed-recipients:;"
            addComments(from, to);
            return;
        }
        const QString typed =
            m_value.mid(m_tokens.at(from).start, m_tokens.at(to - 1).end - m_tokens.at(from).start)
                .trimmed();
        for (int i = from; i < to; ++i) {
            if (m_tokens.at(i).is('<')) {
                readAngleAddress(from, i, to, typed);
                return;
            }
        }
        addComments(from, to);
        readBareAddresses(from, to, typed);
    }

    // "name <address>", the "<" at open.
    void readAngleAddress(int from, int open, int to, const QString &typed)
    {
        int close = open + 1;
        while (close < to && !m_tokens.at(close).is('>'))
            ++close;
        int addrFrom = open + 1;
        for (int i = open + 1; i < close; ++i) {
            if (m_tokens.at(i).is(':')) // an obsolete route, "@a,@b:" (§4.4)
                addrFrom = i + 1;
        }
        const QString name = addPhrase(from, open);
        addComments(open, to);
        const QString address = addressText(m_value, m_tokens, addrFrom, close);
        bool stray = false; // a second "<" inside the brackets
        for (int i = addrFrom; i < close; ++i)
            stray = stray || m_tokens.at(i).is('<');
        if (stray || !hasAt(m_tokens, addrFrom, close) || !plausible(address))
            m_list.m_invalid << typed;
        else
            m_list.m_mailboxes << Mailbox{name, address};
    }

    // Bare addresses: one, or several separated by blanks when each word has an "@".
    void readBareAddresses(int from, int to, const QString &typed)
    {
        QList<QPair<int, int>> words;
        for (int i = from; i < to; ++i) {
            if (!isSemantic(m_tokens.at(i)))
                continue;
            if (words.isEmpty() || !isSemantic(m_tokens.at(i - 1)))
                words << qMakePair(i, i + 1);
            else
                words.last().second = i + 1;
        }
        bool eachHasAt = words.size() > 1;
        for (const auto &w : words)
            eachHasAt = eachHasAt && hasAt(m_tokens, w.first, w.second);
        if (eachHasAt) {
            for (const auto &w : words) {
                const int start = m_tokens.at(w.first).start;
                add(addressText(m_value, m_tokens, w.first, w.second),
                    m_value.mid(start, m_tokens.at(w.second - 1).end - start));
            }
        } else if (hasAt(m_tokens, from, to)) {
            add(addressText(m_value, m_tokens, from, to), typed);
        } else {
            m_list.m_invalid << typed;
        }
    }

    void add(const QString &address, const QString &typed)
    {
        if (plausible(address))
            m_list.m_mailboxes << Mailbox{QString(), address};
        else
            m_list.m_invalid << typed;
    }

    const QString &m_value;
    const QList<Token> m_tokens;
    AddressList &m_list;
};

AddressList AddressList::parse(const QString &value)
{
    AddressList list;
    Reader(value, list).readAll();
    return list;
}

QStringList AddressList::envelope(const QString &fieldName) const
{
    if (!m_invalid.isEmpty()) {
        throw MailError(QStringLiteral("The %1 field holds \"%2\", which is not an email address.")
                            .arg(fieldName, m_invalid.first()));
    }
    if (m_mailboxes.isEmpty())
        throw MailError(QStringLiteral("The %1 field holds no email address.").arg(fieldName));
    QStringList addresses;
    for (const Mailbox &m : m_mailboxes)
        addresses << m.address;
    return addresses;
}

} // namespace qor
