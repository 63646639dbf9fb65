#include "makerurl.h"

QUrl makerUrl(const QString &path)
{
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setAuthority(QStringLiteral(QOR_MAKER_HOST));
    url.setPath(path);
    return url;
}
