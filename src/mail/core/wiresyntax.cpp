#include "wiresyntax.h"

#include <QHostAddress>
#include <QStringList>

#include <algorithm>

namespace qor::wiresyntax {

namespace {

bool isLetDig(ushort c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// RFC 5322 §3.2.3 atext, which RFC 5321 §4.1.2 takes for its Atom.
bool isAtext(ushort c)
{
    if (isLetDig(c))
        return true;
    static const QByteArray specials = QByteArrayLiteral("!#$%&'*+-/=?^_`{|}~");
    return c > 0 && c < 0x80 && specials.contains(static_cast<char>(c));
}

// Dot-string = Atom *("." Atom), over text[from, to).
bool isDotString(const QString &text, int from, int to)
{
    bool atomStart = true;
    for (int i = from; i < to; ++i) {
        const ushort c = text.at(i).unicode();
        if (c == '.') {
            if (atomStart)
                return false;
            atomStart = true;
        } else if (isAtext(c)) {
            atomStart = false;
        } else {
            return false;
        }
    }
    return !atomStart;
}

// Quoted-string = DQUOTE *QcontentSMTP DQUOTE, from the DQUOTE at `from`: the index after
// the closing DQUOTE, or -1. Only printable ASCII may stand inside, a blank included.
int quotedStringEnd(const QString &text, int from)
{
    for (int i = from + 1; i < text.size(); ++i) {
        const ushort c = text.at(i).unicode();
        if (c < 32 || c > 126)
            return -1;
        if (c == '"')
            return i + 1;
        if (c == '\\') { // quoted-pairSMTP = "\" %d32-126
            if (++i == text.size())
                return -1;
            const ushort quoted = text.at(i).unicode();
            if (quoted < 32 || quoted > 126)
                return -1;
        }
    }
    return -1;
}

// Ldh-str = *( ALPHA / DIGIT / "-" ) Let-dig
bool isLdhStr(const QString &text, int from, int to)
{
    if (from >= to || !isLetDig(text.at(to - 1).unicode()))
        return false;
    for (int i = from; i < to; ++i) {
        const ushort c = text.at(i).unicode();
        if (!isLetDig(c) && c != '-')
            return false;
    }
    return true;
}

// Domain = sub-domain *("." sub-domain), sub-domain = Let-dig [Ldh-str]
bool isDomain(const QString &text, int from, int to)
{
    if (from >= to)
        return false;
    for (int start = from; start <= to;) {
        int end = text.indexOf(QLatin1Char('.'), start);
        if (end < 0 || end > to)
            end = to;
        if (end == start || !isLetDig(text.at(start).unicode())
            || (end - start > 1 && !isLdhStr(text, start + 1, end)))
            return false;
        start = end + 1;
    }
    return true;
}

// IPv4-address-literal = Snum 3("." Snum), Snum a decimal of 0 to 255 in 1 to 3 digits
bool isIpv4(const QString &text)
{
    const QStringList parts = text.split(QLatin1Char('.'));
    if (parts.size() != 4)
        return false;
    for (const QString &part : parts) {
        if (part.isEmpty() || part.size() > 3)
            return false;
        for (const QChar c : part) {
            if (c < QLatin1Char('0') || c > QLatin1Char('9'))
                return false;
        }
        if (part.toInt() > 255)
            return false;
    }
    return true;
}

bool isIpv6(const QString &text)
{
    if (text.isEmpty())
        return false;
    for (const QChar c : text) {
        const ushort u = c.unicode();
        const bool hex = isLetDig(u) && (u <= '9' || (u | 0x20) <= 'f');
        if (!hex && u != ':' && u != '.')
            return false;
    }
    return QHostAddress(text).protocol() == QAbstractSocket::IPv6Protocol;
}

// address-literal = "[" ( IPv4-address-literal / IPv6-address-literal /
// General-address-literal ) "]", over text[from, to).
bool isAddressLiteral(const QString &text, int from, int to)
{
    if (to - from < 3 || text.at(from) != QLatin1Char('[') || text.at(to - 1) != QLatin1Char(']'))
        return false;
    const QString inside = text.mid(from + 1, to - from - 2);
    if (isIpv4(inside))
        return true;
    const int colon = inside.indexOf(QLatin1Char(':'));
    if (colon < 0)
        return false;
    const QString content = inside.mid(colon + 1);
    if (inside.leftRef(colon).compare(QLatin1String("IPv6"), Qt::CaseInsensitive) == 0)
        return isIpv6(content);
    // General-address-literal = Standardized-tag ":" 1*dcontent. dcontent leaves out "[",
    // "\" and "]"; "<" and ">" are left out too, since the literal stands inside brackets.
    if (!isLdhStr(inside, 0, colon) || content.isEmpty())
        return false;
    return std::all_of(content.cbegin(), content.cend(), [](QChar c) {
        const ushort u = c.unicode();
        return u >= 33 && u <= 126 && u != '[' && u != '\\' && u != ']' && u != '<' && u != '>';
    });
}

} // namespace

bool isAscii(const QString &text)
{
    return std::all_of(text.cbegin(), text.cend(), [](QChar c) { return c.unicode() < 0x80; });
}

bool hasLineBreak(const QString &text)
{
    return text.contains(QLatin1Char('\r')) || text.contains(QLatin1Char('\n'));
}

bool hasLineBreakOrNul(const QString &text)
{
    return hasLineBreak(text) || text.contains(QChar(0));
}

bool hasControl(const QString &text)
{
    return std::any_of(text.cbegin(), text.cend(), [](QChar c) {
        return (c.unicode() < 0x20 && c != QLatin1Char('\t')) || c.unicode() == 0x7F;
    });
}

bool isMailbox(const QString &text)
{
    // Mailbox = Local-part "@" ( Domain / address-literal ), Local-part = Dot-string /
    // Quoted-string. A quoted local part may hold an "@", so the "@" is found after it.
    int at = -1;
    if (text.startsWith(QLatin1Char('"'))) {
        at = quotedStringEnd(text, 0);
        if (at < 0 || at == text.size() || text.at(at) != QLatin1Char('@'))
            return false;
    } else {
        at = text.indexOf(QLatin1Char('@'));
        if (at < 0 || !isDotString(text, 0, at))
            return false;
    }
    if (at + 1 < text.size() && text.at(at + 1) == QLatin1Char('['))
        return isAddressLiteral(text, at + 1, text.size());
    return isDomain(text, at + 1, text.size());
}

} // namespace qor::wiresyntax
