#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

/// The real Postfix and Dovecot that scripts/mailservers runs around this process, seen from
/// inside their network namespace: the test host names, the shared password, Dovecot's store
/// and doveadm, Postfix's log. Check isValid() first; error() says why it is not.
class RealServers
{
public:
    /// Submission on 587 offering CRAM-MD5, PLAIN and LOGIN, and IMAP over TLS on 993.
    static QString mailHost() { return QStringLiteral("mail.qor.test"); }
    /// Submission on 587 offering only the one mechanism named (CRAM-MD5, PLAIN or LOGIN).
    static QString submissionHostFor(const QString &mechanism);
    /// Plain IMAP on 143 only: nothing listens on 993 there.
    static QString imap143Host() { return QStringLiteral("imap143.qor.test"); }
    /// A name the servers' certificate holds on an address where nothing listens, for a
    /// test's own relay to them; relayAddress() is that address.
    static QString relayHost() { return QStringLiteral("relay.qor.test"); }
    static QString relayAddress() { return QStringLiteral("127.0.0.6"); }
    /// The address of mail.qor.test.
    static QString mailAddress() { return QStringLiteral("127.0.0.1"); }

    RealServers();

    bool isValid() const { return m_error.isEmpty(); }
    const QString &error() const { return m_error; }

    /// The password of every test user. Never print it; pass texts through redact().
    const QString &password() const { return m_password; }
    /// The text with the password replaced by "<password>".
    QString redact(const QString &text) const;
    QByteArray redact(const QByteArray &text) const;

    /// The messages in the INBOX of the user, whole, oldest first.
    QList<QByteArray> storedMessages(const QString &address) const;
    /// Delivery is asynchronous after the server's 250: polls until the user's INBOX holds
    /// at least `count` messages or the time is up, and returns what it holds then.
    QList<QByteArray> waitForMessages(const QString &address, int count, int timeoutMs) const;

    /// Runs doveadm on the test Dovecot; false with *error set when it fails.
    bool doveadm(const QStringList &arguments, const QByteArray &input, QByteArray *output,
                 QString *error) const;
    /// Saves the message into the user's INBOX (as the next message number).
    bool appendMessage(const QString &address, const QByteArray &message, QString *error) const;
    /// The flags of each message of the user's INBOX by message number, as the server holds them.
    QMap<int, QStringList> flags(const QString &address, QString *error) const;

    /// The first line of Postfix's log that contains `part`; polls until the time is up, since
    /// the log is written by a daemon of its own. Empty when there is none. The session that
    /// queued a message logs "<queue id>: client=..., sasl_method=..., sasl_username=...".
    QByteArray postfixLogLine(const QByteArray &part, int timeoutMs) const;
    /// The command counts Postfix logs when the SMTP session of `lineInSession` (a line of
    /// that log) ends, such as "ehlo=2 starttls=1 auth=1 mail=1 rcpt=2 data=1 quit=1
    /// commands=9"; polls like postfixLogLine(). Empty when there is none.
    QByteArray postfixSessionCounts(const QByteArray &lineInSession, int timeoutMs) const;
    /// Dovecot's log, whole.
    QByteArray dovecotLog() const;

private:
    QString m_state;
    QString m_password;
    QString m_dovecotConf;
    QString m_postfixLog;
    QString m_store;
    QString m_error;
};
