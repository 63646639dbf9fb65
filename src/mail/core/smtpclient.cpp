#include "smtpclient.h"

#include "mailerror.h"
#include "wiretext.h"

#include <QCryptographicHash>
#include <QHostInfo>
#include <QMessageAuthenticationCode>
#include <QRegularExpression>

#include <algorithm>

namespace qor {

namespace {

// Data goes out in writes of about this size, so a large message is neither copied whole
// nor sent in many small pieces.
constexpr int DataChunk = 256 * 1024;
// RFC 5321 §4.5.3.1.5 allows 512 octets per reply line; this leaves room for servers that
// say more and still stops one that never ends a line.
constexpr qsizetype MaxReplyLine = 64 * 1024;

// A server that quotes what it was sent must not put the password into the box. The
// longer forms go first, so that no part of one is left behind.
QString hideSecret(QString text, const QString &user, const QString &password)
{
    const QByteArray secret = password.toLatin1();
    for (const QByteArray &form :
         {('\0' + user.toLatin1() + '\0' + secret).toBase64(), secret.toBase64(), secret}) {
        if (!secret.isEmpty())
            text.replace(QString::fromLatin1(form), QStringLiteral("[hidden]"));
    }
    return text;
}

} // namespace

QString SmtpClient::Reply::text() const
{
    QStringList shown;
    for (const QByteArray &line : lines)
        shown << QString::fromUtf8(line);
    return shown.join(QLatin1Char('\n'));
}

SmtpClient::SmtpClient() = default;
SmtpClient::~SmtpClient() = default;

void SmtpClient::submit(const SmtpSubmission &s)
{
    SmtpClient client;
    client.connectToServer(s.host, s.port);
    client.startTls();
    client.login(s.user, s.password);
    client.sendMail(s.sender, s.recipients, s.message);
    client.quit();
}

QString SmtpClient::heloName(const QHostAddress &localAddress)
{
    QString name = QHostInfo::localHostName();
    if (!name.contains(QLatin1Char('.'))) {
        const QString domain = QHostInfo::localDomainName();
        if (!domain.isEmpty())
            name += QLatin1Char('.') + domain;
    }
    static const QRegularExpression domainSyntax(
        QStringLiteral("^[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?(?:\\.[A-Za-z0-9](?:[A-Za-z0-9-]*["
                       "A-Za-z0-9])?)+$"));
    if (domainSyntax.match(name).hasMatch())
        return name;
    bool mapped = false;
    const QHostAddress v4(localAddress.toIPv4Address(&mapped));
    if (localAddress.protocol() == QAbstractSocket::IPv4Protocol || mapped)
        return QLatin1Char('[') + v4.toString() + QLatin1Char(']');
    if (localAddress.protocol() == QAbstractSocket::IPv6Protocol) {
        QHostAddress plain(localAddress);
        plain.setScopeId(QString());
        return QStringLiteral("[IPv6:") + plain.toString() + QLatin1Char(']');
    }
    return QStringLiteral("[127.0.0.1]");
}

void SmtpClient::connectToServer(const QString &host, quint16 port)
{
    if (host.isEmpty())
        throw MailError(QStringLiteral("No SMTP server was given."));
    m_host = host;
    m_transport.connectPlain(host, port);
    const Reply greeting = readReply();
    if (greeting.code != 220) {
        throw MailError(
            QStringLiteral("The server %1 did not greet with 220: %2").arg(host, greeting.text()));
    }
    hello();
}

void SmtpClient::hello()
{
    m_extensions.clear();
    m_mechanisms.clear();
    const QByteArray name = heloName(m_transport.localAddress()).toLatin1();
    Reply reply = command("EHLO " + name);
    if (reply.code == 250) {
        // RFC 5321 §4.1.1.1: the lines after the first name the extensions.
        for (int i = 1; i < reply.lines.size(); ++i) {
            const QByteArray line = reply.lines.at(i).mid(4).trimmed();
            const int space = line.indexOf(' ');
            QByteArray keyword = (space < 0 ? line : line.left(space)).toUpper();
            QByteArray params = space < 0 ? QByteArray() : line.mid(space + 1).trimmed();
            if (keyword.startsWith("AUTH=")) { // the pre-standard form some servers still send
                params = keyword.mid(5) + ' ' + params;
                keyword = "AUTH";
            }
            m_extensions.insert(keyword, params);
            if (keyword == "AUTH") {
                const QList<QByteArray> names = params.toUpper().simplified().split(' ');
                for (const QByteArray &mechanism : names) {
                    if (!mechanism.isEmpty() && !m_mechanisms.contains(mechanism))
                        m_mechanisms << mechanism;
                }
            }
        }
        return;
    }
    const Reply ehloRefusal = reply;
    reply = command("HELO " + name);
    if (reply.code != 250) {
        throw MailError(QStringLiteral("The server refused EHLO (%1) and HELO: %2")
                            .arg(ehloRefusal.text(), reply.text()));
    }
}

void SmtpClient::startTls()
{
    if (!m_extensions.contains("STARTTLS")) {
        throw MailError(QStringLiteral("The server %1 does not offer STARTTLS, so the "
                                       "connection cannot be secured; nothing was sent.")
                            .arg(m_host));
    }
    const Reply reply = command("STARTTLS");
    if (reply.code != 220)
        refused(QStringLiteral("STARTTLS"), reply);
    m_transport.startTls();
    // RFC 3207 §4.2: what the server said before TLS is forgotten.
    hello();
}

void SmtpClient::login(const QString &user, const QString &password)
{
    if (!wiretext::isAscii(user) || !wiretext::isAscii(password)) {
        wiretext::refuse(QStringLiteral("The login name (the From field) and the password may "
                                        "only hold ASCII characters."));
    }
    if (wiretext::hasLineBreakOrNul(user) || wiretext::hasLineBreakOrNul(password)) {
        wiretext::refuse(QStringLiteral("The login name or the password holds a line break or "
                                        "a NUL character, which cannot be sent."));
    }
    if (!m_extensions.contains("AUTH")) {
        throw MailError(QStringLiteral("The server %1 does not offer a login (AUTH).").arg(m_host));
    }
    static const QList<QByteArray> preference = {"CRAM-MD5", "PLAIN", "LOGIN"};
    QStringList refusals;
    for (const QByteArray &mechanism : preference) {
        if (!m_mechanisms.contains(mechanism))
            continue;
        Reply refusal;
        bool accepted = false;
        try {
            accepted = tryMechanism(mechanism, user, password, refusal);
        } catch (const MailError &e) { // a reply that is no SMTP is quoted too
            throw MailError(hideSecret(e.description(), user, password));
        }
        if (accepted)
            return;
        refusals << QStringLiteral("AUTH %1: %2")
                        .arg(QString::fromLatin1(mechanism),
                             hideSecret(refusal.text(), user, password));
    }
    if (refusals.isEmpty()) {
        throw MailError(QStringLiteral("The server %1 offers none of the login methods "
                                       "CRAM-MD5, PLAIN and LOGIN (it offers: %2).")
                            .arg(m_host, QString::fromLatin1(m_extensions.value("AUTH"))));
    }
    throw MailError(QStringLiteral("The server refused the login:\n")
                    + refusals.join(QLatin1Char('\n')));
}

bool SmtpClient::tryMechanism(const QByteArray &mechanism, const QString &user,
                              const QString &password, Reply &refusal)
{
    const QByteArray name = user.toLatin1();
    // A refusal in the middle of an exchange (a 334 where 235 was due) is ended with "*"
    // (RFC 4954 §4) so that the next mechanism starts from a clean state.
    auto refuse = [&](const Reply &reply) {
        refusal = reply;
        if (reply.code == 334)
            command("*");
        return false;
    };
    Reply reply;
    if (mechanism == "CRAM-MD5") { // RFC 2195
        reply = command("AUTH CRAM-MD5");
        if (reply.code != 334)
            return refuse(reply);
        const QByteArray challenge = QByteArray::fromBase64(reply.lines.last().mid(4).trimmed());
        const QByteArray digest = QMessageAuthenticationCode::hash(challenge, password.toLatin1(),
                                                                   QCryptographicHash::Md5)
                                      .toHex();
        reply = command((name + ' ' + digest).toBase64());
    } else if (mechanism == "PLAIN") { // RFC 4616, with the initial response of RFC 4954 §4
        const QByteArray response = ('\0' + name + '\0' + password.toLatin1()).toBase64();
        if (response.size() + 11 <= 510) {
            reply = command("AUTH PLAIN " + response);
        } else {
            reply = command("AUTH PLAIN");
            if (reply.code != 334)
                return refuse(reply);
            reply = command(response);
        }
    } else { // LOGIN: user name, then password, each after a 334
        reply = command("AUTH LOGIN");
        if (reply.code != 334)
            return refuse(reply);
        reply = command(name.toBase64());
        if (reply.code != 334)
            return refuse(reply);
        reply = command(password.toLatin1().toBase64());
    }
    if (reply.code == 235)
        return true;
    return refuse(reply);
}

void SmtpClient::sendMail(const QString &sender, const QStringList &recipients,
                          const QByteArray &message)
{
    for (const QString &address : QStringList(sender) + recipients) {
        if (address.isEmpty() || wiretext::hasLineBreakOrNul(address)) {
            wiretext::refuse(QStringLiteral("\"%1\" cannot be used as an envelope address.")
                                 .arg(QString(address)
                                          .replace(QLatin1Char('\r'), QLatin1Char(' '))
                                          .replace(QLatin1Char('\n'), QLatin1Char(' '))));
        }
        if (!wiretext::isAscii(address)) {
            wiretext::refuse(QStringLiteral("The address \"%1\" has characters outside ASCII, "
                                            "which cannot be sent.")
                                 .arg(address));
        }
    }
    if (recipients.isEmpty())
        throw MailError(QStringLiteral("There is no recipient."));

    QByteArray mail = "MAIL FROM:<" + sender.toLatin1() + '>';
    if (m_extensions.contains("SIZE")) // RFC 1870
        mail += " SIZE=" + QByteArray::number(message.size());
    Reply reply = command(mail);
    if (reply.code != 250)
        refused(QString::fromLatin1(mail), reply);

    QStringList refusedRecipients;
    for (const QString &recipient : recipients) {
        const QByteArray rcpt = "RCPT TO:<" + recipient.toLatin1() + '>';
        reply = command(rcpt);
        if (reply.code != 250 && reply.code != 251)
            refusedRecipients << QStringLiteral("<%1>: %2").arg(recipient, reply.text());
    }
    if (refusedRecipients.size() == recipients.size()) {
        throw MailError(QStringLiteral("The server refused every recipient:\n")
                        + refusedRecipients.join(QLatin1Char('\n')));
    }

    reply = command("DATA");
    if (reply.code != 354)
        refused(QStringLiteral("DATA"), reply);
    writeData(message);
    reply = readReply();
    if (reply.code != 250) {
        throw MailError(
            QStringLiteral("The server did not accept the message: %1").arg(reply.text()));
    }
}

void SmtpClient::quit()
{
    // The message is with the server already; a broken connection or an odd reply here
    // must not make the user send it a second time.
    try {
        command("QUIT");
    } catch (const MailError &) { }
    m_transport.close();
}

SmtpClient::Reply SmtpClient::readReply()
{
    // RFC 5321 §4.2.1: "ddd-text" lines continue a reply, "ddd text" (or "ddd") ends it.
    Reply reply;
    for (;;) {
        const QByteArray line = m_transport.readLine(MaxReplyLine);
        const bool wellFormed = line.size() >= 3
            && std::all_of(line.cbegin(), line.cbegin() + 3,
                           [](char c) { return c >= '0' && c <= '9'; })
            && (line.size() == 3 || line.at(3) == ' ' || line.at(3) == '-');
        if (!wellFormed) {
            throw MailError(QStringLiteral("The server %1 sent something that is not an SMTP "
                                           "reply: %2")
                                .arg(m_host, QString::fromUtf8(line.left(200))));
        }
        reply.lines << line;
        if (line.size() == 3 || line.at(3) == ' ') {
            reply.code = line.left(3).toInt();
            return reply;
        }
    }
}

SmtpClient::Reply SmtpClient::command(const QByteArray &line)
{
    m_transport.writeLine(line);
    return readReply();
}

void SmtpClient::writeData(const QByteArray &message)
{
    // RFC 5321 §4.5.2: a line that begins with "." gets one more in front; the data ends
    // with a line holding only ".".
    QByteArray chunk;
    chunk.reserve(DataChunk + 1024);
    int pos = 0;
    while (pos < message.size()) {
        if (message.at(pos) == '.')
            chunk += '.';
        const int lf = message.indexOf('\n', pos);
        const int end = lf < 0 ? message.size() : lf + 1;
        chunk.append(message.constData() + pos, end - pos);
        pos = end;
        if (chunk.size() >= DataChunk) {
            m_transport.write(chunk);
            chunk.resize(0); // keeps the reserved buffer
        }
    }
    if (!message.isEmpty() && !message.endsWith("\r\n"))
        chunk += "\r\n";
    chunk += ".\r\n";
    m_transport.write(chunk);
}

void SmtpClient::refused(const QString &what, const Reply &reply) const
{
    throw MailError(QStringLiteral("The server refused %1: %2").arg(what, reply.text()));
}

} // namespace qor
