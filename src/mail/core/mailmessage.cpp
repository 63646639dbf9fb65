#include "mailmessage.h"

#include "mimetreebuilder.h"

#include <QTextCodec>

#include <utility>

namespace qor {

namespace {

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// RFC 2045 §6.7: "=XX" is the byte XX, "=" at the end of a line (trailing white space
// allowed) is a soft line break; anything else, a stray "=" included, is kept.
QByteArray decodeQuotedPrintable(const QByteArray &in)
{
    QByteArray out;
    out.reserve(in.size());
    const int n = in.size();
    int i = 0;
    while (i < n) {
        const char c = in.at(i);
        if (c != '=') {
            out.append(c);
            ++i;
            continue;
        }
        if (i + 2 < n && hexValue(in.at(i + 1)) >= 0 && hexValue(in.at(i + 2)) >= 0) {
            out.append(static_cast<char>(hexValue(in.at(i + 1)) * 16 + hexValue(in.at(i + 2))));
            i += 3;
            continue;
        }
        int j = i + 1;
        while (j < n && (in.at(j) == ' ' || in.at(j) == '\t'))
            ++j;
        if (j == n) {
            i = n;
        } else if (in.at(j) == '\n') {
            i = j + 1;
        } else if (in.at(j) == '\r' && j + 1 < n && in.at(j + 1) == '\n') {
            i = j + 2;
        } else {
            out.append('=');
            ++i;
        }
    }
    return out;
}

bool isBase64Char(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+'
            || c == '/';
}

// RFC 2045 §6.8, leniently: characters outside the alphabet are skipped, a last incomplete
// group is decoded as if padded, and padding in the middle ends one run and starts the next.
QByteArray decodeBase64(const QByteArray &in)
{
    QByteArray out;
    out.reserve(in.size() / 4 * 3 + 3);
    QByteArray run;
    run.reserve(in.size());
    bool padded = false;
    for (const char c : in) {
        if (isBase64Char(c)) {
            if (padded) {
                out += QByteArray::fromBase64(run);
                run.clear();
                padded = false;
            }
            run.append(c);
        } else if (c == '=') {
            padded = true;
        }
    }
    out += QByteArray::fromBase64(run);
    return out;
}

// uuencode: an optional "begin" line, then lines of a length character and groups of four
// characters for three bytes, up to a line of length zero or "end". Without a begin line
// every line counts as data.
QByteArray decodeUuencode(const QByteArray &in)
{
    QByteArray out;
    out.reserve(in.size() / 4 * 3);
    const QList<QByteArray> lines = in.split('\n');
    int first = 0;
    for (int i = 0; i < lines.size(); ++i) {
        if (lines.at(i).startsWith("begin ")) {
            first = i + 1;
            break;
        }
    }
    for (int i = first; i < lines.size(); ++i) {
        QByteArray line = lines.at(i);
        if (line.endsWith('\r'))
            line.chop(1);
        if (line.isEmpty())
            continue;
        if (line == "end")
            break;
        const int count = (line.at(0) - ' ') & 0x3f;
        if (count == 0)
            break;
        int produced = 0;
        for (int j = 1; j < line.size() && produced < count; j += 4) {
            int v[4] = {0, 0, 0, 0};
            for (int k = 0; k < 4; ++k)
                v[k] = j + k < line.size() ? (line.at(j + k) - ' ') & 0x3f : 0;
            const char bytes[3] = {static_cast<char>(v[0] << 2 | v[1] >> 4),
                                   static_cast<char>((v[1] & 0xf) << 4 | v[2] >> 2),
                                   static_cast<char>((v[2] & 0x3) << 6 | v[3])};
            for (int k = 0; k < 3 && produced < count; ++k, ++produced)
                out.append(bytes[k]);
        }
    }
    return out;
}

// Bytes in a named charset as Qt's codecs know it; no, an unknown or an ASCII charset reads
// as UTF-8 (a superset of ASCII, and what mislabelled 8-bit text mostly is), invalid
// sequences becoming U+FFFD.
QString decodeCharset(const QByteArray &bytes, const QByteArray &charset)
{
    const QByteArray name = charset.trimmed();
    QTextCodec *codec = name.isEmpty() ? nullptr : QTextCodec::codecForName(name);
    constexpr int usAsciiMib = 3;
    if (!codec || codec->mibEnum() == usAsciiMib)
        return QString::fromUtf8(bytes);
    return codec->toUnicode(bytes);
}

struct EncodedWord
{
    QByteArray charset;
    QByteArray bytes;
    int end = -1; // index after "?=", or -1 when malformed
};

// RFC 2047 §2: "=?" charset "?" encoding "?" encoded-text "?=", starting at i.
EncodedWord parseEncodedWord(const QByteArray &v, int i)
{
    EncodedWord word;
    const int n = v.size();
    int p = i + 2;
    const int charsetEnd = v.indexOf('?', p);
    if (charsetEnd <= p || charsetEnd + 2 >= n || v.at(charsetEnd + 2) != '?')
        return word;
    QByteArray charset = v.mid(p, charsetEnd - p);
    for (const char c : charset) {
        if (c == ' ' || c == '\t')
            return word;
    }
    const int language = charset.indexOf('*'); // RFC 2231 §5
    if (language >= 0)
        charset.truncate(language);
    const char encoding = v.at(charsetEnd + 1);
    p = charsetEnd + 3;
    // The encoded text holds no "?" in either encoding, so the first one must close it; this
    // also keeps a field full of unclosed words linear.
    const int textEnd = v.indexOf('?', p);
    if (textEnd < 0 || textEnd + 1 >= n || v.at(textEnd + 1) != '=')
        return word;
    const QByteArray text = v.mid(p, textEnd - p);
    for (const char c : text) {
        if (c == ' ' || c == '\t')
            return word;
    }
    if (encoding == 'B' || encoding == 'b') {
        word.bytes = decodeBase64(text);
    } else if (encoding == 'Q' || encoding == 'q') {
        QByteArray q = text;
        q.replace('_', ' '); // §4.2 (2)
        word.bytes = decodeQuotedPrintable(q);
    } else {
        return word;
    }
    word.charset = charset;
    word.end = textEnd + 2;
    return word;
}

// A field value for display: unfolded (RFC 5322 §2.2.3), encoded words decoded, white space
// between adjacent encoded words dropped (RFC 2047 §6.2), the rest read as UTF-8.
QString displayText(const QByteArray &raw)
{
    QByteArray v = raw;
    v.replace('\n', "");
    v.replace('\r', "");

    QString out;
    QByteArray plain;      // undecoded text waiting to be read as UTF-8
    QByteArray gap;        // white space after an encoded word
    QByteArray wordBytes;  // decoded bytes of adjacent encoded words in one charset
    QByteArray wordCharset;
    bool inWords = false;
    auto flushWords = [&] {
        if (inWords)
            out += decodeCharset(wordBytes, wordCharset);
        wordBytes.clear();
        inWords = false;
    };
    auto flushPlain = [&] {
        out += QString::fromUtf8(plain);
        plain.clear();
    };

    const int n = v.size();
    int i = 0;
    while (i < n) {
        const char c = v.at(i);
        if (c == '=' && i + 1 < n && v.at(i + 1) == '?') {
            const EncodedWord word = parseEncodedWord(v, i);
            if (word.end > 0) {
                if (!inWords || word.charset.compare(wordCharset, Qt::CaseInsensitive) != 0) {
                    flushWords();
                    flushPlain();
                }
                gap.clear();
                wordCharset = word.charset;
                wordBytes += word.bytes;
                inWords = true;
                i = word.end;
                continue;
            }
        }
        if (inWords && (c == ' ' || c == '\t')) {
            gap.append(c);
            ++i;
            continue;
        }
        flushWords();
        plain += gap;
        gap.clear();
        plain.append(c);
        ++i;
    }
    flushWords();
    plain += gap;
    flushPlain();
    return out;
}

bool isDeliveryStatus(const QByteArray &type)
{
    // RFC 3464 §2 and its UTF-8 form of RFC 6533 §6.
    return type == "message/delivery-status" || type == "message/global-delivery-status";
}

} // namespace

MailMessage::MailMessage() = default;
MailMessage::MailMessage(const MailMessage &) = default;
MailMessage::MailMessage(MailMessage &&) noexcept = default;
MailMessage &MailMessage::operator=(const MailMessage &) = default;
MailMessage &MailMessage::operator=(MailMessage &&) noexcept = default;
MailMessage::~MailMessage() = default;

MailMessage MailMessage::parse(const QByteArray &raw)
{
    return MimeTreeBuilder::build(raw);
}

bool MailMessage::hasField(const QByteArray &name) const
{
    for (const Field &f : m_fields) {
        if (f.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

QByteArray MailMessage::rawField(const QByteArray &name) const
{
    for (const Field &f : m_fields) {
        if (f.first.compare(name, Qt::CaseInsensitive) == 0)
            return f.second;
    }
    return {};
}

QString MailMessage::field(const QByteArray &name) const
{
    return displayText(rawField(name));
}

QByteArray MailMessage::contentType() const
{
    return m_contentType.isEmpty() ? QByteArrayLiteral("text/plain") : m_contentType;
}

bool MailMessage::isContainer() const
{
    return m_container;
}

QByteArray MailMessage::decodedContent() const
{
    const QByteArray encoding = rawField("Content-Transfer-Encoding").trimmed().toLower();
    if (encoding == "quoted-printable")
        return decodeQuotedPrintable(m_content);
    if (encoding == "base64")
        return decodeBase64(m_content);
    if (encoding == "x-uuencode" || encoding == "uuencode" || encoding == "uue"
        || encoding == "x-uue")
        return decodeUuencode(m_content);
    return m_content;
}

QString MailMessage::decodedText() const
{
    return decodeCharset(decodedContent(), m_charset);
}

QString MailMessage::plainText() const
{
    QString text;
    if (!m_container) {
        text = decodedText();
    } else {
        // Depth first, each node before its children, children in order.
        std::vector<const MailMessage *> stack{this};
        while (!stack.empty()) {
            const MailMessage *node = stack.back();
            stack.pop_back();
            if (!node->m_container && node->contentType() == "text/plain") {
                text = node->decodedText();
                break;
            }
            // A delivery-status body is a list of status blocks, not text to show.
            if (isDeliveryStatus(node->contentType()))
                continue;
            for (auto it = node->m_children.rbegin(); it != node->m_children.rend(); ++it)
                stack.push_back(&*it);
        }
    }
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    return text;
}

QString MailMessage::summary() const
{
    const QString from = hasField("From") ? field("From") : QStringLiteral("(Unknown)");
    const QString subject = hasField("Subject") ? field("Subject") : QStringLiteral("(No Subject)");
    return from + QStringLiteral(" | ") + subject;
}

} // namespace qor
