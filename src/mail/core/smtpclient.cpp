#include "smtpclient.h"

#include "excerpt.h"
#include "mailerror.h"
#include "wiresyntax.h"

#include <QCryptographicHash>
#include <QHostInfo>
#include <QMessageAuthenticationCode>
#include <QRegularExpression>

#include <algorithm>
#include <cstring>
#include <optional>

namespace qor {

namespace {

// Data goes out in writes of about this size, so a large message is neither copied whole
// nor sent in many small pieces.
constexpr int DataChunk = 256 * 1024;
// RFC 5321 §4.5.3.1.5 allows 512 octets per reply line; this leaves room for servers that
// say more and still stops one that never ends a line.
constexpr qsizetype MaxReplyLine = 64 * 1024;
// A reply is a handful of lines (an EHLO reply some twenty); more is no SMTP server's doing.
constexpr int MaxReplyLines = 100;

// The SASL mechanisms of the login, in the order they are tried.
const QByteArray LoginMechanisms[] = {QByteArrayLiteral("CRAM-MD5"), QByteArrayLiteral("PLAIN"),
                                      QByteArrayLiteral("LOGIN")};

// What separates the names of the AUTH keyword, as simplified() saw it.
bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The first CR not followed by LF, or LF not preceded by CR, in [begin, end); null if none.
const char *firstUnpaired(const char *begin, const char *end, char c)
{
    for (const char *p = begin;; ++p) {
        p = static_cast<const char *>(std::memchr(p, c, static_cast<size_t>(end - p)));
        if (!p)
            return nullptr;
        const bool paired = c == '\r' ? p + 1 != end && p[1] == '\n' : p != begin && p[-1] == '\r';
        if (!paired)
            return p;
    }
}

// An address as it may appear in an error: on one line.
QString oneLine(QString text)
{
    return text.replace(QLatin1Char('\r'), QLatin1Char(' '))
        .replace(QLatin1Char('\n'), QLatin1Char(' '));
}

} // namespace

QString SmtpClient::Reply::text() const
{
    QStringList shown;
    for (const QByteArray &line : lines)
        shown << QString::fromUtf8(line.constData(), line.size());
    return shown.join(QLatin1Char('\n'));
}

SmtpClient::SmtpClient() = default;
SmtpClient::SmtpClient(std::unique_ptr<Channel> channel) : m_transport(std::move(channel)) { }
SmtpClient::~SmtpClient() = default;

QList<SmtpClient::RefusedRecipient> SmtpClient::submit(const SmtpSubmission &s)
{
    // What cannot be sent is refused before the server hears anything.
    checkEnvelope(s.sender, s.recipients);
    checkMessage(s.message);
    SmtpClient client;
    client.connectToServer(s.host, s.port);
    client.startTls();
    client.login(s.user, s.password);
    const QList<RefusedRecipient> refused =
        client.guarded([&] { return client.transferMail(s.sender, s.recipients, s.message); });
    client.quit();
    return refused;
}

// Every step runs through here: a failure's text is cleared of the password in every form
// sent so far, before anything shortens or shows it, and the session ends with a goodbye.
template<typename Step>
auto SmtpClient::guarded(Step step) -> decltype(step())
{
    return guardedStep(
        m_secrets, [&] { return toldIfMaybeDelivered(step); }, [this] { goodbye(); });
}

// A failure between the final "." and the server's reply to it says so: the server may have
// taken the message, and sending it again may deliver it twice.
template<typename Step>
auto SmtpClient::toldIfMaybeDelivered(Step step) -> decltype(step())
{
    try {
        return step();
    } catch (const MailError &e) {
        if (!m_awaitingDataReply)
            throw;
        m_awaitingDataReply = false;
        throw MailError(QStringLiteral("The connection to %1 broke after the whole message was "
                                       "sent and before the server confirmed it, so the message "
                                       "may have been delivered. Check the recipient's mailbox "
                                       "(or the Sent folder of another mail client) before "
                                       "sending it again.\n\n")
                            .arg(m_host)
                        + e.description());
    }
}

void SmtpClient::goodbye() noexcept
{
    // RFC 5321 §4.1.1.10: QUIT even after an error, and its reply awaited, but for a few
    // seconds at most. Not after a TLS handshake that failed: nothing goes out in clear then.
    m_transport.setDeadline(QDeadlineTimer(GoodbyeMs));
    if (m_greeted && m_transport.isOpen() && (!m_tlsStarted || m_transport.isEncrypted())) {
        try {
            // Sent already when it went out with the data's end: only its reply is due.
            if (m_quitSent)
                readReply();
            else
                command("QUIT");
        } catch (...) {
            // the failure that ended the session is what the user learns of
        }
    }
    try {
        m_transport.disconnectFromHost();
    } catch (...) {
        // as above; the connection is closed either way
    }
    m_greeted = false;
    m_quitSent = false;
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
    m_secrets.clear();
    m_greeted = false;
    m_tlsStarted = false;
    m_awaitingDataReply = false;
    m_quitSent = false;
    guarded([&] {
        m_transport.connectPlain(host, port);
        const Reply greeting = readReply();
        if (greeting.code != 220) {
            throw MailError(QStringLiteral("The server %1 did not greet with 220: %2")
                                .arg(host, greeting.text()));
        }
        hello();
    });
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
            if (keyword == "AUTH")
                addMechanisms(params);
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

void SmtpClient::addMechanisms(const QByteArray &params)
{
    // Only the mechanisms this client speaks are kept, found in one pass: a server may list
    // a million others, and looking each up among those before took hours.
    const QByteArray names = params.toUpper();
    for (const QByteArray &mechanism : LoginMechanisms) {
        for (int at = names.indexOf(mechanism); at >= 0; at = names.indexOf(mechanism, at + 1)) {
            const int end = at + mechanism.size();
            const bool whole = (at == 0 || isBlank(names.at(at - 1)))
                               && (end == names.size() || isBlank(names.at(end)));
            if (whole) {
                if (!m_mechanisms.contains(mechanism))
                    m_mechanisms << mechanism;
                break;
            }
        }
    }
}

void SmtpClient::startTls()
{
    guarded([&] {
        if (!m_extensions.contains("STARTTLS")) {
            throw MailError(QStringLiteral("The server %1 does not offer STARTTLS, so the "
                                           "connection cannot be secured; nothing was sent.")
                                .arg(m_host));
        }
        const Reply reply = command("STARTTLS");
        if (reply.code != 220)
            throw refusal(QStringLiteral("STARTTLS"), reply);
        m_tlsStarted = true;
        m_transport.startTls();
        // RFC 3207 §4.2: what the server said before TLS is forgotten.
        hello();
    });
}

void SmtpClient::login(const QString &user, const QString &password)
{
    guarded([&] {
        if (!wiresyntax::isAscii(user) || !wiresyntax::isAscii(password)) {
            throw MailError(QStringLiteral("The login name (the From field) and the password "
                                           "may only hold ASCII characters."));
        }
        if (wiresyntax::hasLineBreakOrNul(user) || wiresyntax::hasLineBreakOrNul(password)) {
            throw MailError(QStringLiteral("The login name or the password holds a line break "
                                           "or a NUL character, which cannot be sent."));
        }
        if (!m_extensions.contains("AUTH")) {
            throw MailError(
                QStringLiteral("The server %1 does not offer a login (AUTH).").arg(m_host));
        }
        // The password as typed is hidden from here to the end of the session; each mechanism
        // adds the forms it sends.
        m_secrets.add(password.toLatin1());

        QStringList refusals;
        for (const QByteArray &mechanism : LoginMechanisms) {
            if (!m_mechanisms.contains(mechanism))
                continue;
            Reply refusal;
            if (tryMechanism(mechanism, user, password, refusal))
                return;
            refusals << QStringLiteral("AUTH %1: %2")
                            .arg(QString::fromLatin1(mechanism), refusal.text());
        }
        if (refusals.isEmpty()) {
            throw MailError(QStringLiteral("The server %1 offers none of the login methods "
                                           "CRAM-MD5, PLAIN and LOGIN (it offers: %2).")
                                .arg(m_host, QString::fromLatin1(m_extensions.value("AUTH"))));
        }
        throw MailError(QStringLiteral("The server refused the login:\n")
                        + refusals.join(QLatin1Char('\n')));
    });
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
    // What carries the password goes out in Base64, and is hidden before it is sent, with and
    // without its padding, from every text until the session ends.
    auto secretBase64 = [this](const QByteArray &form) {
        m_secrets.add(form.toBase64(QByteArray::OmitTrailingEquals));
        const QByteArray encoded = form.toBase64();
        m_secrets.add(encoded);
        return encoded;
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
        const QByteArray response = secretBase64('\0' + name + '\0' + password.toLatin1());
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
        reply = command(secretBase64(password.toLatin1()));
    }
    if (reply.code == 235)
        return true;
    return refuse(reply);
}

void SmtpClient::checkEnvelope(const QString &sender, const QStringList &recipients)
{
    for (const QString &address : QStringList(sender) + recipients) {
        if (address.isEmpty() || wiresyntax::hasLineBreakOrNul(address)) {
            throw MailError(QStringLiteral("\"%1\" cannot be used as an envelope address.")
                                .arg(oneLine(address)));
        }
        if (!wiresyntax::isAscii(address)) {
            throw MailError(QStringLiteral("The address \"%1\" has characters outside ASCII, "
                                           "which cannot be sent.")
                                .arg(address));
        }
        // Blanks, angle brackets or a free-form literal would add to the MAIL or RCPT
        // command what was typed as an address (RFC 5321 §4.1.2, §4.1.3).
        if (!wiresyntax::isMailbox(address)) {
            throw MailError(QStringLiteral("The address \"%1\" cannot be used in the SMTP "
                                           "envelope: an address such as name@example.org is "
                                           "needed, without blanks, \"<\" or \">\", and in "
                                           "square brackets only an IP address.")
                                .arg(address));
        }
    }
    if (recipients.isEmpty())
        throw MailError(QStringLiteral("There is no recipient."));
}

void SmtpClient::checkMessage(const QByteArray &message)
{
    // RFC 5321 §2.3.8: lines end in CR LF and nothing else. A bare CR or LF could end a line
    // for the server where dot-stuffing saw none. One memchr pass for each fault; the first
    // fault in the message is the one told.
    const char *const begin = message.constData();
    const char *const end = begin + message.size();
    const struct
    {
        const char *at;
        const char *what;
    } faults[] = {
        {static_cast<const char *>(std::memchr(begin, '\0', static_cast<size_t>(message.size()))),
         "a NUL byte"},
        {firstUnpaired(begin, end, '\r'), "a CR without LF"},
        {firstUnpaired(begin, end, '\n'), "an LF without CR"}};
    const char *first = end;
    const char *what = nullptr;
    for (const auto &fault : faults) {
        if (fault.at && fault.at < first) {
            first = fault.at;
            what = fault.what;
        }
    }
    if (what) {
        throw MailError(QStringLiteral("The message cannot be sent: it holds %1 at byte %2, "
                                       "and only CR LF may end a line.")
                            .arg(QLatin1String(what), QString::number(first - begin)));
    }
}

QList<SmtpClient::RefusedRecipient> SmtpClient::sendMail(const QString &sender,
                                                         const QStringList &recipients,
                                                         const QByteArray &message)
{
    return guarded([&] {
        checkEnvelope(sender, recipients);
        checkMessage(message);
        return transferMail(sender, recipients, message);
    });
}

QList<SmtpClient::RefusedRecipient> SmtpClient::transferMail(const QString &sender,
                                                             const QStringList &recipients,
                                                             const QByteArray &message)
{
    QByteArray mail = "MAIL FROM:<" + sender.toLatin1() + '>';
    if (m_extensions.contains("SIZE")) // RFC 1870
        mail += " SIZE=" + QByteArray::number(message.size());
    if (m_extensions.contains("PIPELINING"))
        return transferPipelined(mail, recipients, message);

    Reply reply = command(mail);
    if (reply.code != 250)
        throw refusal(QString::fromLatin1(mail), reply);

    QList<RefusedRecipient> refusedRecipients;
    for (const QString &recipient : recipients) {
        reply = command("RCPT TO:<" + recipient.toLatin1() + '>');
        if (reply.code != 250 && reply.code != 251)
            refusedRecipients.append(refusedRecipient(recipient, reply));
    }
    if (refusedRecipients.size() == recipients.size())
        throw everyRecipientRefused(refusedRecipients);

    reply = command("DATA");
    if (reply.code != 354)
        throw refusal(QStringLiteral("DATA"), reply);
    writeData(message);
    judgeData(readReply());
    return refusedRecipients;
}

QList<SmtpClient::RefusedRecipient> SmtpClient::transferPipelined(const QByteArray &mail,
                                                                  const QStringList &recipients,
                                                                  const QByteArray &message)
{
    // RFC 2920 §3.1: MAIL, every RCPT and DATA in one write, then the replies in order, each
    // judged as if its command had gone alone. Once one has decided the failure, the later
    // ones only keep the session in step, and a broken connection does not hide that failure.
    QByteArray group = mail + "\r\n";
    for (const QString &recipient : recipients)
        group += "RCPT TO:<" + recipient.toLatin1() + ">\r\n";
    group += "DATA\r\n";
    m_transport.write(group);

    std::optional<MailError> failure;
    // The failure is known: what follows is awaited a few seconds at most, as the goodbye is.
    auto failWith = [&](const MailError &e) {
        if (!failure) {
            failure = e;
            m_transport.setDeadline(QDeadlineTimer(GoodbyeMs));
        }
    };
    QList<RefusedRecipient> refusedRecipients;
    bool dataOpen = false;
    try {
        Reply reply = readReply();
        if (reply.code != 250)
            failWith(refusal(QString::fromLatin1(mail), reply));
        for (const QString &recipient : recipients) {
            reply = readReply();
            if (reply.code != 250 && reply.code != 251)
                refusedRecipients.append(refusedRecipient(recipient, reply));
        }
        if (refusedRecipients.size() == recipients.size())
            failWith(everyRecipientRefused(refusedRecipients));
        reply = readReply();
        dataOpen = reply.code == 354;
        if (!dataOpen)
            failWith(refusal(QStringLiteral("DATA"), reply));
    } catch (const MailError &) {
        if (!failure)
            throw;
    }
    if (failure) {
        if (dataOpen) {
            // RFC 2920 §3.1: the server waits for data although nothing may be sent; an
            // empty message ends it, and its reply is read so that QUIT gets its own.
            try {
                m_transport.writeLine(".");
                readReply();
            } catch (const MailError &) {
                // the refusal before is what the user learns of
            }
        }
        throw *failure;
    }
    // QUIT follows the final "." in the same write; its reply comes after the data's.
    writeData(message, "QUIT\r\n");
    m_quitSent = true;
    judgeData(readReply());
    return refusedRecipients;
}

void SmtpClient::judgeData(const Reply &reply) const
{
    if (reply.code != 250) {
        throw MailError(
            QStringLiteral("The server did not accept the message: %1").arg(reply.text()));
    }
}

SmtpClient::RefusedRecipient SmtpClient::refusedRecipient(const QString &address,
                                                          const Reply &reply) const
{
    return {address, excerpt(m_secrets.redact(reply.text()))};
}

MailError SmtpClient::everyRecipientRefused(const QList<RefusedRecipient> &refused)
{
    QStringList lines;
    for (const RefusedRecipient &r : refused)
        lines << QStringLiteral("<%1>: %2").arg(r.address, r.reply);
    return MailError(QStringLiteral("The server refused every recipient:\n")
                     + lines.join(QLatin1Char('\n')));
}

void SmtpClient::quit()
{
    // The message is with the server already; a broken connection or an odd reply here
    // must not make the user send it a second time.
    try {
        if (m_quitSent)
            readReply();
        else
            command("QUIT");
    } catch (const MailError &) { }
    m_quitSent = false;
    m_transport.setDeadline(QDeadlineTimer(GoodbyeMs));
    m_transport.disconnectFromHost();
    m_greeted = false;
}

SmtpClient::Reply SmtpClient::readReply()
{
    // RFC 5321 §4.2.1: "ddd-text" lines continue a reply, "ddd text" (or "ddd") ends it, and
    // every line carries the same code.
    Reply reply;
    for (;;) {
        const QByteArray line = m_transport.readLine(MaxReplyLine);
        m_awaitingDataReply = false; // the server answered, whatever it said
        if (reply.lines.size() == MaxReplyLines) {
            throw MailError(QStringLiteral("The server %1 sent a reply of more than %2 lines.")
                                .arg(m_host, QString::number(MaxReplyLines)));
        }
        const bool wellFormed = line.size() >= 3
                                && std::all_of(line.cbegin(), line.cbegin() + 3,
                                               [](char c) { return c >= '0' && c <= '9'; })
                                && (line.size() == 3 || line.at(3) == ' ' || line.at(3) == '-');
        if (!wellFormed) {
            throw MailError(QStringLiteral("The server %1 sent something that is not an SMTP "
                                           "reply: %2")
                                .arg(m_host, QString::fromUtf8(line.constData(), line.size())));
        }
        reply.lines << line;
        if (line.size() == 3 || line.at(3) == ' ')
            break;
    }
    // A whole reply came: the server speaks SMTP and will understand a QUIT.
    m_greeted = true;
    const QByteArray code = reply.lines.constLast().left(3);
    for (const QByteArray &line : qAsConst(reply.lines)) {
        if (!line.startsWith(code)) {
            throw MailError(QStringLiteral("The server %1 sent a reply whose lines carry "
                                           "different codes:\n%2")
                                .arg(m_host, reply.text()));
        }
    }
    reply.code = code.toInt();
    return reply;
}

SmtpClient::Reply SmtpClient::command(const QByteArray &line)
{
    m_transport.writeLine(line);
    return readReply();
}

void SmtpClient::writeData(const QByteArray &message, const QByteArray &after)
{
    // RFC 5321 §4.5.2: a line that begins with "." gets one more in front; the data ends
    // with a line holding only ".".
    QByteArray chunk;
    chunk.reserve(DataChunk + 1024);
    int pos = 0;
    while (pos < message.size()) {
        if (message.at(pos) == '.')
            chunk += '.';
        // memchr: QByteArray::indexOf(char) is a byte-by-byte loop in Qt 5.
        const auto *lf = static_cast<const char *>(std::memchr(
            message.constData() + pos, '\n', static_cast<size_t>(message.size() - pos)));
        const int end = lf ? static_cast<int>(lf - message.constData()) + 1 : message.size();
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
    chunk += after;
    m_transport.write(chunk);
    m_awaitingDataReply = true;
}

MailError SmtpClient::refusal(const QString &what, const Reply &reply)
{
    return MailError(QStringLiteral("The server refused %1: %2").arg(what, reply.text()));
}

} // namespace qor
