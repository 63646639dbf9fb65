#pragma once

// Script pieces for SMTP exchanges with ScriptedServer, shared by the client and window tests.
// A test adds them up with the replies of its own server, for example:
//   QStringList{"S: 220 mx.test ESMTP"} + smtpscript::ehloExchange({"mx.test", "STARTTLS"})
//       + smtpscript::startTls() + smtpscript::ehloExchange({"mx.test", "AUTH PLAIN"})
//       + smtpscript::authPlain(response, "235 2.7.0 ok") + ...

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QString>
#include <QStringList>

#include "mail/core/smtpclient.h"

namespace smtpscript {

/// The client's EHLO ("C: EHLO <name>") on a connection to 127.0.0.1.
inline QString ehlo()
{
    return QStringLiteral("C: EHLO ") + qor::SmtpClient::heloName(QHostAddress::LocalHost);
}

/// A command of the client and the server's one-line reply.
inline QStringList command(const QString &command, const QString &reply)
{
    return {QStringLiteral("C: ") + command, QStringLiteral("S: ") + reply};
}

/// The client's EHLO and a 250 reply of these lines, the server's name first, then the
/// extensions it offers: "S: 250-first", ..., "S: 250 last" (RFC 5321 §4.1.1.1).
inline QStringList ehloExchange(const QStringList &lines)
{
    QStringList steps{ehlo()};
    for (int i = 0; i < lines.size(); ++i) {
        const QLatin1Char more = i + 1 < lines.size() ? QLatin1Char('-') : QLatin1Char(' ');
        steps << QStringLiteral("S: 250") + more + lines.at(i);
    }
    return steps;
}

/// STARTTLS, the server's go-ahead and the handshake (RFC 3207 §4).
inline QStringList startTls(const QString &goAhead = QStringLiteral("220 go ahead"))
{
    return command(QStringLiteral("STARTTLS"), goAhead) + QStringList{QStringLiteral("TLS")};
}

/// AUTH PLAIN with its initial response (RFC 4616), answered with `reply`.
inline QStringList authPlain(const QString &response, const QString &reply)
{
    return command(QStringLiteral("AUTH PLAIN ") + response, reply);
}

/// AUTH LOGIN: the user name and then the password, each in Base64 after the server's 334
/// prompt for it, and the server's reply `last` to the password.
inline QStringList authLogin(const QString &user, const QString &password, const QString &last)
{
    return command(QStringLiteral("AUTH LOGIN"), QStringLiteral("334 VXNlcm5hbWU6"))
           + command(user, QStringLiteral("334 UGFzc3dvcmQ6")) + command(password, last);
}

/// The message as the client sends it after DATA's 354: each of its lines (it ends in CR LF)
/// a "C:" step, a "." put before every line that begins with one (RFC 5321 §4.5.2), and the
/// final ".".
inline QStringList dataLines(const QByteArray &message)
{
    QList<QByteArray> lines = message.split('\n');
    lines.removeLast(); // what follows the last line end
    QStringList steps;
    for (const QByteArray &line : lines) {
        const QString text = QString::fromUtf8(line.chopped(1));
        steps << QStringLiteral("C: ")
                     + (text.startsWith(QLatin1Char('.')) ? QStringLiteral(".") : QString()) + text;
    }
    steps << QStringLiteral("C: .");
    return steps;
}

} // namespace smtpscript
