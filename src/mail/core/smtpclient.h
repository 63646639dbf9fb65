#pragma once

#include "linetransport.h"
#include "mailerror.h"
#include "secretforms.h"

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>

namespace qor {

/// Everything one submission needs: where, who logs in, the envelope and the message.
struct SmtpSubmission
{
    QString host;
    quint16 port = 587;
    QString user;
    QString password;
    QString sender;
    QStringList recipients;
    QByteArray message;
};

/// A blocking SMTP submission client (RFC 5321, RFC 6409) that insists on STARTTLS
/// (RFC 3207) and a login (RFC 4954) before any mail. Every step throws MailError on failure;
/// a refusal carries the command and the server's reply verbatim, never a credential. After a
/// failure the client says QUIT when the session allows it and closes the connection.
class SmtpClient
{
public:
    /// A recipient the server refused at RCPT while others were accepted.
    struct RefusedRecipient
    {
        QString address;
        QString reply; // code and text as the user sees them, credentials hidden
    };

    /// A reply (RFC 5321 §4.2): the code and its lines as received, codes included.
    struct Reply
    {
        int code = 0;
        QList<QByteArray> lines;
        /// The lines as the user sees them, one per line.
        QString text() const;
    };

    /// A client over a SocketChannel, the product's.
    SmtpClient();
    /// A client over the given channel, which must not be null.
    explicit SmtpClient(std::unique_ptr<Channel> channel);
    ~SmtpClient();
    SmtpClient(const SmtpClient &) = delete;
    SmtpClient &operator=(const SmtpClient &) = delete;

    /// Runs the whole exchange: connect, hello, STARTTLS, login, the mail, QUIT, after
    /// checking the envelope and the message. Once the server has accepted the data nothing
    /// fails any more: the message is sent, and the recipients refused on the way are returned.
    static QList<RefusedRecipient> submit(const SmtpSubmission &submission);

    /// Connects to the host as typed, reads the 220 greeting and says EHLO (HELO if refused).
    void connectToServer(const QString &host, quint16 port);
    /// STARTTLS, which the server must offer, the TLS handshake and EHLO again.
    void startTls();
    /// AUTH with the first offered of CRAM-MD5, PLAIN and LOGIN, the next on a refusal.
    void login(const QString &user, const QString &password);
    /// MAIL (with SIZE when offered), RCPT for each recipient, DATA with dot-stuffing; the
    /// recipients refused while others were accepted are returned. When the server offers
    /// PIPELINING (RFC 2920), MAIL, the RCPTs and DATA go in one write, and QUIT goes with
    /// the data's final "." (quit() then reads its reply).
    QList<RefusedRecipient> sendMail(const QString &sender, const QStringList &recipients,
                                     const QByteArray &message);
    /// QUIT and close. The message has been accepted by then, so no failure is reported.
    void quit();

    /// Throws unless the sender and each recipient go into MAIL and RCPT as they are: an
    /// ASCII RFC 5321 Mailbox that adds nothing to the command.
    static void checkEnvelope(const QString &sender, const QStringList &recipients);
    /// Throws unless every line end of the message is CR LF and it holds no NUL, so that
    /// dot-stuffing sees every line the server will see.
    static void checkMessage(const QByteArray &message);

    /// The EHLO argument: the local host's fully qualified name, or an address literal of
    /// the connection's local address when it has none (RFC 5321 §4.1.3).
    static QString heloName(const QHostAddress &localAddress);

    /// Every form of the password the session has put on the wire so far, and the password as
    /// typed: what no text of the client shows.
    const QList<QByteArray> &secretForms() const { return m_secrets.forms(); }

private:
    template<typename Step>
    auto guarded(Step step) -> decltype(step());
    template<typename Step>
    auto toldIfMaybeDelivered(Step step) -> decltype(step());
    // After a failure: QUIT when the session allows it, waiting a few seconds at most, then a
    // clean close. Never throws.
    void goodbye() noexcept;
    Reply readReply();
    Reply command(const QByteArray &line);
    void hello();
    void addMechanisms(const QByteArray &params);
    // MAIL, RCPT and DATA of a message already checked.
    QList<RefusedRecipient> transferMail(const QString &sender, const QStringList &recipients,
                                         const QByteArray &message);
    QList<RefusedRecipient> transferPipelined(const QByteArray &mail, const QStringList &recipients,
                                              const QByteArray &message);
    void judgeData(const Reply &reply) const;
    RefusedRecipient refusedRecipient(const QString &address, const Reply &reply) const;
    static MailError everyRecipientRefused(const QList<RefusedRecipient> &refused);
    bool tryMechanism(const QByteArray &mechanism, const QString &user, const QString &password,
                      Reply &refusal);
    // The message dot-stuffed and its final ".", then `after` in the same write.
    void writeData(const QByteArray &message, const QByteArray &after = QByteArray());
    static MailError refusal(const QString &what, const Reply &reply);

    LineTransport m_transport;
    QString m_host;
    QHash<QByteArray, QByteArray> m_extensions; // upper-case keyword -> parameters
    QList<QByteArray> m_mechanisms;
    SecretForms m_secrets;
    bool m_greeted = false; // a whole reply came, so QUIT is understood
    bool m_tlsStarted = false; // from STARTTLS's 220 on, nothing may go out in clear
    // The data's final "." has gone out and no line of the server's reply to it has come: a
    // broken connection now may have left the message delivered.
    bool m_awaitingDataReply = false;
    bool m_quitSent = false; // QUIT went out with the data, its reply not read yet
};

} // namespace qor
