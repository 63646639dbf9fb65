#pragma once

#include "linetransport.h"
#include "secretforms.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>
#include <memory>

namespace qor {

/// Everything one inbox load needs: where, and who logs in.
struct InboxLoad
{
    QString host;
    quint16 port = 993;
    QString user;
    QString password;
};

/// A blocking IMAP4rev1 client (RFC 3501) over TLS from the first byte, with the commands an
/// inbox load needs. Every failure throws MailError; a refusal carries the server's text,
/// never the password. After a failure once logged in, the client says LOGOUT and closes.
class ImapClient
{
public:
    /// A client over a SocketChannel, the product's.
    ImapClient();
    /// A client over the given channel, which must not be null.
    explicit ImapClient(std::unique_ptr<Channel> channel);
    ~ImapClient();
    ImapClient(const ImapClient &) = delete;
    ImapClient &operator=(const ImapClient &) = delete;

    /// The inbox holds at most this many of the newest messages.
    static constexpr int InboxSize = 20;
    /// Takes each raw message as it arrives; may throw, which ends the load like a failure.
    using MessageHandler = std::function<void(QByteArray message)>;

    /// Runs the whole load: connect with TLS, greeting, LOGIN, SELECT INBOX and SEARCH ALL in
    /// one write (RFC 3501 §5.5), a FETCH of each of the last InboxSize numbers from the last
    /// listed to the first, each awaited and its message handed to `received`, LOGOUT in the
    /// write of the last FETCH. A failure throws after the messages already handed over; a
    /// failed LOGOUT is passed over, since every message is in by then.
    void loadInbox(const InboxLoad &load, const MessageHandler &received);

    /// Connects with TLS from the first byte and reads the greeting, which must be an untagged OK.
    void connectToServer(const QString &host, quint16 port);
    /// LOGIN; both credentials are checked (ASCII, no CR, LF or NUL) before anything is sent.
    void login(const QString &user, const QString &password);
    /// SELECT INBOX for reading and writing; a refusal or a read-only mailbox fails.
    void selectInbox();
    /// SEARCH ALL: the message numbers in the order the server listed them.
    QList<quint32> searchAll();
    /// FETCH n (RFC822): the whole message, the literal of the reply.
    QByteArray fetchMessage(quint32 number);
    /// LOGOUT and close. Every message is in by then, so no failure is reported.
    void logout();
    /// Closes the connection without LOGOUT.
    void close();

    /// Throws when the text cannot go into a LOGIN argument; `what` names it in the error,
    /// which never quotes the text itself.
    static void checkCredential(const QString &text, const QString &what);
    /// The LOGIN arguments as sent: the user name as an atom where the syntax allows, else a
    /// quoted string; the password always quoted.
    static QByteArray loginArguments(const QString &user, const QString &password);
    /// A quoted string with backslash and double quote escaped.
    static QByteArray quoted(const QByteArray &text);
    /// The numbers of the untagged SEARCH data that follows the word SEARCH.
    static QList<quint32> parseSearchNumbers(const QByteArray &data);
    /// The size n of a literal announced by "{n}" at the end of a line, or -1.
    static qint64 literalSize(const QByteArray &line);

private:
    // One server response: texts[i] is the text before literals[i]; the last text ends it.
    struct Response
    {
        QByteArray tag;
        QList<QByteArray> texts;
        QList<QByteArray> literals;
    };
    using UntaggedHandler = std::function<void(Response &)>;
    // What an untagged BYE means during a command: the session ends with a failure, or, for
    // LOGOUT, the answer due.
    enum class OnBye { Fails, Expected };

    template<typename Step>
    auto guarded(Step step) -> decltype(step());
    // LOGIN, SELECT INBOX and SEARCH ALL in one write; the message numbers.
    QList<quint32> openInbox(const QString &user, const QString &password);
    QByteArray nextTag();
    // A command's line without its tag, and the judgement of the replies to it under `tag`.
    QByteArray loginCommand(const QString &user, const QString &password);
    void loginReply(const QByteArray &tag);
    void selectReply(const QByteArray &tag);
    QList<quint32> searchReply(const QByteArray &tag);
    static QByteArray fetchCommand(quint32 number);
    QByteArray fetchReply(const QByteArray &tag, quint32 number);
    // LOGOUT, unless it went out already, and its reply.
    void finishLogout();
    // After a failure: LOGOUT when logged in, waiting a few seconds at most, then a clean
    // close. Never throws.
    void goodbye() noexcept;
    Response readResponse();
    // Reads the responses up to the tagged one, each untagged one to `untagged`; throws
    // unless the tagged one is OK.
    Response reply(const QByteArray &tag, const QString &name, const UntaggedHandler &untagged = {},
                   OnBye onBye = OnBye::Fails);

    LineTransport m_transport;
    int m_tagCounter = 0;
    SecretForms m_secrets;
    bool m_loggedIn = false; // LOGIN succeeded and no BYE came since
    QByteArray m_logoutTag; // LOGOUT went out with the last FETCH, its reply not read yet
};

} // namespace qor
