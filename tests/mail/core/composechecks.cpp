#include "composechecks.h"

#include <QRegularExpression>
#include <QStringList>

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
        const QString name = decode ? qor::mime::decodeHeaderText(m.displayName.toUtf8())
                                    : m.displayName;
        out << name + QStringLiteral(" <") + m.address + QLatin1Char('>');
    }
    return out;
}

// Whether a header line holds an RFC 2047 encoded word as the composer writes them.
bool holdsEncodedWord(const QByteArray &line)
{
    static const QRegularExpression word(QStringLiteral(R"(=\?utf-8\?[BQ]\?[^?]*\?=)"));
    return word.match(QString::fromLatin1(line)).hasMatch();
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
    const bool ascii = std::all_of(body.cbegin(), body.cend(),
                                   [](QChar c) { return c.unicode() < 0x80; });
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
    const QList<QByteArray> lines = message.chopped(2).split('\n');
    bool header = true;
    for (const QByteArray &crlfLine : lines) {
        const QByteArray line = crlfLine.endsWith('\r') ? crlfLine.chopped(1) : crlfLine;
        if (line.size() > 998) {
            return QStringLiteral("a line of %1 octets: %2")
                .arg(line.size())
                .arg(QString::fromLatin1(line.left(60)));
        }
        if (line.isEmpty())
            header = false;
        if (!header)
            continue;
        const bool first = line.at(0) != ' ' && line.at(0) != '\t';
        const bool tooLong = holdsEncodedWord(line) ? line.size() > 76
                                                    : line.size() > 78 && couldFold(line, first);
        if (tooLong) {
            return QStringLiteral("a header line of %1 columns: %2")
                .arg(line.size())
                .arg(QString::fromLatin1(line));
        }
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
        const QStringList typed = mailboxes(qstrcmp(name, "From") == 0 ? mail.from : mail.to,
                                            false);
        if (readBack != typed) {
            return differs(name, readBack.join(QStringLiteral(", ")),
                           typed.join(QStringLiteral(", ")));
        }
    }
    return {};
}

} // namespace composechecks
