#include "composechecks.h"

#include <QRegularExpression>
#include <QStringList>
#include <QVector>

#include "mail/core/addresslist.h"
#include "mail/core/mailmessage.h"
#include "mail/core/mimecodecs.h"

#include <algorithm>

namespace composechecks {

namespace {

// The addresses and the display names of an address list, the names decoded.
QStringList mailboxes(const QString &value, bool decode)
{
    QStringList out;
    const qor::AddressList list = qor::AddressList::parse(value);
    for (const qor::AddressList::Mailbox &m : list.mailboxes()) {
        const QString name =
            decode ? qor::mime::decodeHeaderText(m.displayName.toUtf8()) : m.displayName;
        out << name + QStringLiteral(" <") + m.address + QLatin1Char('>');
    }
    return out;
}

// Where the lines of one header field hold an RFC 2047 encoded word as the composer writes
// them. In From and To only a display name or a comment can hold one (RFC 2047 §5): text of
// that form typed into an address is no encoded word, for the line limits either.
QVector<bool> linesWithEncodedWords(const QList<QByteArray> &fieldLines)
{
    static const QRegularExpression word(QStringLiteral(R"(=\?utf-8\?[BQ]\?[^?]*\?=)"));
    const QByteArray unfolded = fieldLines.join(QByteArray());
    const int colon = unfolded.indexOf(':');
    const bool structured = unfolded.startsWith("From:") || unfolded.startsWith("To:");
    QList<qor::AddressList::Span> spans;
    if (structured) {
        const qor::AddressList list =
            qor::AddressList::parse(QString::fromLatin1(unfolded.mid(colon + 1)));
        spans = list.phrases() + list.comments();
    }
    QVector<bool> holds(fieldLines.size(), false);
    auto matches = word.globalMatch(QString::fromLatin1(unfolded), colon + 1);
    while (matches.hasNext()) {
        const QRegularExpressionMatch m = matches.next();
        const int start = static_cast<int>(m.capturedStart());
        const int end = static_cast<int>(m.capturedEnd());
        const bool inSpan = std::any_of(spans.cbegin(), spans.cend(), [&](const auto &s) {
            return colon + 1 + s.start <= start && end <= colon + 1 + s.start + s.length;
        });
        if (structured && !inSpan)
            continue;
        int lineStart = 0;
        for (int k = 0; k < fieldLines.size(); ++k) {
            if (start >= lineStart && start < lineStart + fieldLines.at(k).size())
                holds[k] = true;
            lineStart += fieldLines.at(k).size();
        }
    }
    return holds;
}

// Whether a header line of more than 78 columns could have folded: white space with some
// of the value before it on the line and something other than white space after it, within
// the first 78 columns.
bool couldFold(const QByteArray &line, bool first)
{
    int start = first ? line.indexOf(':') + 2 : 0;
    while (start < line.size() && (line.at(start) == ' ' || line.at(start) == '\t'))
        ++start;
    int lastText = line.size() - 1;
    while (lastText >= 0 && (line.at(lastText) == ' ' || line.at(lastText) == '\t'))
        --lastText;
    for (int k = start + 1; k < std::min<int>(lastText, 79); ++k) {
        if (line.at(k) == ' ' || line.at(k) == '\t')
            return true;
    }
    return false;
}

QString differs(const char *what, const QString &read, const QString &typed)
{
    return QStringLiteral("%1 read back as \"%2\", typed \"%3\"")
        .arg(QLatin1String(what), read.left(200), typed.left(200));
}

} // namespace

bool travelsSevenBit(const QString &body)
{
    const bool ascii =
        std::all_of(body.cbegin(), body.cend(), [](QChar c) { return c.unicode() < 0x80; });
    if (!ascii || body.contains(QLatin1Char('\r')) || body.contains(QChar(0)))
        return false;
    const QStringList lines = body.split(QLatin1Char('\n'));
    return std::all_of(lines.cbegin(), lines.cend(), [](const QString &line) {
        return line.size() + (line.startsWith(QLatin1String("From ")) ? 1 : 0) <= 998;
    });
}

QString brokenLineRule(const QByteArray &message)
{
    if (!std::all_of(message.cbegin(), message.cend(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return QStringLiteral("a byte outside ASCII");
    if (!message.endsWith("\r\n"))
        return QStringLiteral("no CR LF at the end");
    const int crlf = message.count("\r\n");
    if (message.count('\n') != crlf || message.count('\r') != crlf)
        return QStringLiteral("a bare CR or LF");
    QList<QByteArray> lines = message.chopped(2).split('\n');
    for (QByteArray &line : lines) {
        if (line.endsWith('\r'))
            line.chop(1);
        if (line.size() > 998) {
            return QStringLiteral("a line of %1 octets: %2")
                .arg(line.size())
                .arg(QString::fromLatin1(line.left(60)));
        }
    }
    // The header, field by field: a field is its first line and the continuation lines after.
    int headerEnd = static_cast<int>(lines.indexOf(QByteArray()));
    if (headerEnd < 0)
        headerEnd = lines.size();
    for (int first = 0; first < headerEnd;) {
        int next = first + 1;
        auto continues = [&](int k) {
            return lines.at(k).startsWith(' ') || lines.at(k).startsWith('\t');
        };
        while (next < headerEnd && continues(next))
            ++next;
        const QList<QByteArray> field = lines.mid(first, next - first);
        const QVector<bool> encoded = linesWithEncodedWords(field);
        for (int k = 0; k < field.size(); ++k) {
            const QByteArray &line = field.at(k);
            const bool tooLong =
                encoded.at(k) ? line.size() > 76 : line.size() > 78 && couldFold(line, k == 0);
            if (tooLong) {
                return QStringLiteral("a header line of %1 columns: %2")
                    .arg(line.size())
                    .arg(QString::fromLatin1(line));
            }
        }
        first = next;
    }
    return {};
}

QString readBackDifference(const QByteArray &message, const qor::OutgoingMail &mail)
{
    const qor::MailMessage read = qor::MailMessage::parse(message);
    if (read.contentType() != "multipart/mixed" || read.children().size() != 1)
        return QStringLiteral("not one part in a multipart/mixed");
    const bool sevenBit = travelsSevenBit(mail.body);
    const QByteArray encoding = read.children().front().rawField("Content-Transfer-Encoding");
    if (encoding != (sevenBit ? "7bit" : "base64"))
        return QStringLiteral("the text goes as %1").arg(QString::fromLatin1(encoding));
    const QByteArray utf8 = mail.body.toUtf8();
    QString text = QString::fromUtf8(utf8.constData(), utf8.size()); // NULs and all
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    if (sevenBit) {
        QStringList lines = text.split(QLatin1Char('\n'));
        for (QString &line : lines) {
            if (line.startsWith(QLatin1String("From ")))
                line.prepend(QLatin1Char('>'));
        }
        text = lines.join(QLatin1Char('\n'));
    }
    if (read.plainText() != text)
        return differs("the text", read.plainText(), text);
    if (read.field("Subject") != mail.subject)
        return differs("the Subject", read.field("Subject"), mail.subject);
    for (const char *name : {"From", "To"}) {
        QByteArray raw = read.rawField(name);
        raw.replace("\r\n", ""); // RFC 5322 §2.2.3: unfolding
        const QStringList readBack = mailboxes(QString::fromLatin1(raw), true);
        const QStringList typed =
            mailboxes(qstrcmp(name, "From") == 0 ? mail.from : mail.to, false);
        if (readBack != typed) {
            return differs(name, readBack.join(QStringLiteral(", ")),
                           typed.join(QStringLiteral(", ")));
        }
    }
    return {};
}

} // namespace composechecks
