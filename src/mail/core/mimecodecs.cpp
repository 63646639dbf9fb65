#include "mimecodecs.h"

#include <QTextCodec>

namespace qor::mime {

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

bool isBase64Char(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+'
           || c == '/';
}

// RFC 2047 §4.2 and §5: the characters a Q-encoded word may carry as they are. In a phrase
// or comment only letters, digits and "!*+-/" may; in unstructured text any printable
// character but "=", "?" and "_".
bool qLiteral(char c, WordContext context)
{
    if (c >= 'A' && c <= 'Z')
        return true;
    if (c >= 'a' && c <= 'z')
        return true;
    if (c >= '0' && c <= '9')
        return true;
    if (context == WordContext::Phrase)
        return c == '!' || c == '*' || c == '+' || c == '-' || c == '/';
    return c > ' ' && c < 127 && c != '=' && c != '?' && c != '_';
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

} // namespace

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

TransferEncoding transferEncoding(const QByteArray &value)
{
    const QByteArray name = value.trimmed().toLower();
    if (name == "quoted-printable")
        return TransferEncoding::QuotedPrintable;
    if (name == "base64")
        return TransferEncoding::Base64;
    if (name == "x-uuencode" || name == "uuencode" || name == "uue" || name == "x-uue")
        return TransferEncoding::Uuencode;
    return TransferEncoding::Identity;
}

QByteArray decodeTransfer(const QByteArray &content, TransferEncoding encoding)
{
    switch (encoding) {
    case TransferEncoding::QuotedPrintable:
        return decodeQuotedPrintable(content);
    case TransferEncoding::Base64:
        return decodeBase64(content);
    case TransferEncoding::Uuencode:
        return decodeUuencode(content);
    case TransferEncoding::Identity:
        break;
    }
    return content;
}

QByteArray decodeTransfer(const QByteArray &content, const QByteArray &encoding)
{
    return decodeTransfer(content, transferEncoding(encoding));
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
        return QString::fromUtf8(bytes.constData(), bytes.size()); // the whole length: NULs too
    return codec->toUnicode(bytes);
}

// A field value for display: unfolded (RFC 5322 §2.2.3), encoded words decoded, white space
// between adjacent encoded words dropped (RFC 2047 §6.2), the rest read as UTF-8.
QString decodeHeaderText(const QByteArray &raw)
{
    QByteArray v = raw;
    v.replace('\n', "");
    v.replace('\r', "");

    QString out;
    QByteArray plain; // undecoded text waiting to be read as UTF-8
    QByteArray gap; // white space after an encoded word
    QByteArray wordBytes; // decoded bytes of adjacent encoded words in one charset
    QByteArray wordCharset;
    bool inWords = false;
    auto flushWords = [&] {
        if (inWords)
            out += decodeCharset(wordBytes, wordCharset);
        wordBytes.clear();
        inWords = false;
    };
    auto flushPlain = [&] {
        out += QString::fromUtf8(plain.constData(), plain.size());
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

QByteArray qEncode(const QByteArray &utf8, WordContext context)
{
    static const char hex[] = "0123456789ABCDEF";
    QByteArray out;
    for (const char c : utf8) {
        if (c == ' ') {
            out += '_';
        } else if (qLiteral(c, context)) {
            out += c;
        } else {
            const auto byte = static_cast<unsigned char>(c);
            out += '=';
            out += hex[byte >> 4];
            out += hex[byte & 15];
        }
    }
    return out;
}

int encodedTextLength(const QByteArray &utf8, char encoding, WordContext context)
{
    return encoding == 'B' ? (utf8.size() + 2) / 3 * 4
                           : static_cast<int>(qEncode(utf8, context).size());
}

QByteArray encodedText(const QByteArray &utf8, char encoding, WordContext context)
{
    return encoding == 'B' ? utf8.toBase64() : qEncode(utf8, context);
}

} // namespace qor::mime
