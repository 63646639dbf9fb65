#include "mailtolink.h"

#include <QStringList>
#include <QUrl>

namespace {

// A page writes the link; what it may put into the message is bounded.
constexpr int LineLimit = 2000;
constexpr int BodyLimit = 100000;

QString decoded(const QString &encoded)
{
    return QUrl::fromPercentEncoding(encoded.toUtf8());
}

// A one-line field keeps no line break or other control character.
QString oneLine(QString text)
{
    for (QChar &c : text) {
        if (c.category() == QChar::Other_Control)
            c = QLatin1Char(' ');
    }
    return text.left(LineLimit);
}

} // namespace

MailtoDraft readMailto(const QUrl &url)
{
    MailtoDraft draft;
    QStringList to;
    const QString path = decoded(url.path(QUrl::FullyEncoded));
    if (!path.isEmpty())
        to << path;
    bool haveSubject = false;
    bool haveBody = false;
    // Split by hand: QUrlQuery would turn "+" into a space, which RFC 6068 does not.
    const QStringList fields =
        url.query(QUrl::FullyEncoded).split(QLatin1Char('&'), Qt::SkipEmptyParts);
    for (const QString &field : fields) {
        const int equals = field.indexOf(QLatin1Char('='));
        const QString name = decoded(field.left(equals)).toLower();
        const QString value = equals < 0 ? QString() : decoded(field.mid(equals + 1));
        if (name == QLatin1String("to") && !value.isEmpty()) {
            to << value;
        } else if (name == QLatin1String("subject") && !haveSubject) {
            draft.subject = oneLine(value);
            haveSubject = true;
        } else if (name == QLatin1String("body") && !haveBody) {
            // RFC 6068 §5: line breaks are written as %0D%0A.
            draft.body =
                QString(value).replace(QLatin1String("\r\n"), QLatin1String("\n")).left(BodyLimit);
            haveBody = true;
        }
    }
    draft.to = oneLine(to.join(QLatin1String(", ")));
    return draft;
}
