#pragma once

#include <QString>

class QUrl;

/// What a mailto: link fills into a new message (RFC 6068), each part bounded, the one-line
/// fields without line breaks.
struct MailtoDraft
{
    QString to;
    QString subject;
    QString body;
};

/// Reads the recipients (the link's path and its "to" fields, joined by ", "), the first
/// "subject" and the first "body" of a mailto: URL; other fields are ignored.
MailtoDraft readMailto(const QUrl &url);
