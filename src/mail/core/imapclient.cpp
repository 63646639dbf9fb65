#include "imapclient.h"

#include "mailerror.h"
#include "wiresyntax.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

namespace qor {

namespace {

// RFC 3501 sets no limit; this is room for a SEARCH list of a mailbox of a million messages.
constexpr qsizetype MaxLine = 8 * 1024 * 1024;
// What one response may hold beside its literals: all its lines together, and the literals.
constexpr qsizetype MaxResponseText = MaxLine;
constexpr int MaxLiterals = 1000;

// The first space-separated word of the text, for status and keyword checks.
QByteArray firstWord(const QByteArray &text)
{
    const int space = text.indexOf(' ');
    return space < 0 ? text : text.left(space);
}

bool isWord(const QByteArray &text, const char *word)
{
    return firstWord(text).compare(word, Qt::CaseInsensitive) == 0;
}

// RFC 3501 §7.1: status responses carry resp-text, which holds no literal.
bool isStatusResponse(const QByteArray &text)
{
    return isWord(text, "OK") || isWord(text, "NO") || isWord(text, "BAD") || isWord(text, "BYE")
           || isWord(text, "PREAUTH");
}

// The response code of resp-text, such as "READ-ONLY" in "OK [READ-ONLY] done".
QByteArray responseCode(const QByteArray &statusText)
{
    const int space = statusText.indexOf(' ');
    if (space < 0 || statusText.size() <= space + 1 || statusText.at(space + 1) != '[')
        return {};
    const int close = statusText.indexOf(']', space + 2);
    if (close < 0)
        return {};
    return firstWord(statusText.mid(space + 2, close - space - 2));
}

QString serverText(const QByteArray &bytes)
{
    return QString::fromUtf8(bytes.constData(), bytes.size());
}

// An nz-number (RFC 3501 §9) that fits 32 bits, over [begin, end).
bool parseNumber(const char *begin, const char *end, quint32 &number)
{
    if (begin == end || end - begin > 10)
        return false;
    quint64 value = 0;
    for (const char *p = begin; p != end; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        value = value * 10 + static_cast<quint64>(*p - '0');
    }
    if (value == 0 || value > std::numeric_limits<quint32>::max())
        return false;
    number = static_cast<quint32>(value);
    return true;
}

// RFC 3501 §9: ASTRING-CHAR is any CHAR except "(" ")" "{" SP CTL "%" "*" DQUOTE "\".
bool isAstringChar(char c)
{
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x1f || u >= 0x7f)
        return false;
    return !QByteArray("(){ %*\"\\").contains(c);
}

} // namespace

ImapClient::ImapClient() = default;

ImapClient::ImapClient(std::unique_ptr<Channel> channel) : m_transport(std::move(channel)) { }

ImapClient::~ImapClient() = default;

// Every step runs through here: a failure's text is cleared of the password in every form
// sent, before anything shortens or shows it, and the session ends with a goodbye.
template<typename Step>
auto ImapClient::guarded(Step step) -> decltype(step())
{
    return guardedStep(m_secrets, step, [this] { goodbye(); });
}

void ImapClient::loadInbox(const InboxLoad &load, const MessageHandler &received)
{
    connectToServer(load.host, load.port);
    const QList<quint32> numbers = openInbox(load.user, load.password);
    const int first = std::max(0, numbers.size() - InboxSize);
    for (int i = numbers.size() - 1; i >= first; --i) {
        // The last FETCH takes LOGOUT along: nothing that its reply says changes that.
        QByteArray message = guarded([&] {
            const QByteArray tag = nextTag();
            QByteArray commands = tag + ' ' + fetchCommand(numbers.at(i)) + "\r\n";
            if (i == first) {
                m_logoutTag = nextTag();
                commands += m_logoutTag + " LOGOUT\r\n";
            }
            m_transport.write(commands);
            return fetchReply(tag, numbers.at(i));
        });
        // What the caller does with a message (it parses it) may fail too, out of memory
        // say: the session ends as after any other failure.
        guarded([&] { received(std::move(message)); });
    }
    logout();
}

QList<quint32> ImapClient::openInbox(const QString &user, const QString &password)
{
    return guarded([&] {
        // RFC 3501 §5.5: none of the three depends on another's reply being in, so they go in
        // one write; the replies are read in order and judged as if each had gone alone. The
        // first failure is the load's; the replies after it are read only to be dropped, for
        // a few seconds at most.
        const QByteArray login = loginCommand(user, password);
        const QByteArray loginTag = nextTag();
        const QByteArray selectTag = nextTag();
        const QByteArray searchTag = nextTag();
        m_transport.write(loginTag + ' ' + login + "\r\n" + selectTag + " SELECT INBOX\r\n"
                          + searchTag + " SEARCH ALL\r\n");
        std::optional<MailError> failure;
        auto inTurn = [&](const std::function<void()> &judge) {
            if (failure && !m_transport.isOpen())
                return; // nothing more will come
            try {
                judge();
            } catch (const MailError &e) {
                if (!failure) {
                    failure = e;
                    m_transport.setDeadline(QDeadlineTimer(GoodbyeMs));
                }
            }
        };
        QList<quint32> numbers;
        inTurn([&] { loginReply(loginTag); });
        inTurn([&] { selectReply(selectTag); });
        inTurn([&] { numbers = searchReply(searchTag); });
        if (failure)
            throw *failure;
        return numbers;
    });
}

void ImapClient::goodbye() noexcept
{
    // RFC 3501 §6.1.3: LOGOUT, answered with BYE and the tagged OK; awaited for a few seconds
    // at most, since the failure is known already.
    m_transport.setDeadline(QDeadlineTimer(GoodbyeMs));
    if ((m_loggedIn || !m_logoutTag.isEmpty()) && m_transport.isOpen()) {
        m_loggedIn = false;
        try {
            finishLogout();
        } catch (...) {
            // the failure that ended the session is what the user learns of
        }
    }
    m_loggedIn = false;
    m_logoutTag.clear();
    try {
        m_transport.disconnectFromHost();
    } catch (...) {
        // as above; the connection is closed either way
    }
}

void ImapClient::finishLogout()
{
    // RFC 3501 §6.1.3: the server answers with an untagged BYE, then the tagged OK. When
    // LOGOUT went out with the last FETCH, only its reply is due.
    QByteArray tag = std::exchange(m_logoutTag, QByteArray());
    if (tag.isEmpty()) {
        tag = nextTag();
        m_transport.writeLine(tag + " LOGOUT");
    }
    reply(tag, QStringLiteral("LOGOUT"), {}, OnBye::Expected);
}

QByteArray ImapClient::nextTag()
{
    return "A" + QByteArray::number(++m_tagCounter);
}

void ImapClient::connectToServer(const QString &host, quint16 port)
{
    m_tagCounter = 0;
    m_loggedIn = false;
    m_logoutTag.clear();
    m_secrets.clear();
    guarded([&] {
        m_transport.connectTls(host, port);
        // RFC 3501 §7.1.1: the greeting is an untagged OK, PREAUTH or BYE; only OK lets a
        // client log in.
        const QByteArray greeting = m_transport.readLine(MaxLine);
        if (!(greeting.startsWith("* ") && isWord(greeting.mid(2), "OK"))) {
            throw MailError(
                QStringLiteral("The server did not greet with OK: %1").arg(serverText(greeting)));
        }
    });
}

void ImapClient::checkCredential(const QString &text, const QString &what)
{
    if (!wiresyntax::isAscii(text)) {
        throw MailError(QStringLiteral("The %1 holds characters other than ASCII, which IMAP "
                                       "LOGIN cannot send.")
                            .arg(what));
    }
    if (wiresyntax::hasLineBreak(text)) {
        throw MailError(
            QStringLiteral("The %1 holds a line break, which IMAP LOGIN cannot send.").arg(what));
    }
    if (text.contains(QChar(0))) {
        throw MailError(QStringLiteral("The %1 holds a NUL character, which IMAP LOGIN cannot "
                                       "send.")
                            .arg(what));
    }
}

QByteArray ImapClient::quoted(const QByteArray &text)
{
    QByteArray out;
    out.reserve(text.size() + 2);
    out += '"';
    for (const char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

QByteArray ImapClient::loginArguments(const QString &user, const QString &password)
{
    checkCredential(user, QStringLiteral("user name"));
    checkCredential(password, QStringLiteral("password"));
    const QByteArray userBytes = user.toLatin1();
    bool atom = !userBytes.isEmpty();
    for (const char c : userBytes)
        atom = atom && isAstringChar(c);
    return (atom ? userBytes : quoted(userBytes)) + ' ' + quoted(password.toLatin1());
}

QByteArray ImapClient::loginCommand(const QString &user, const QString &password)
{
    // Built (and so checked) before the command goes out; the error names the command.
    const QByteArray command = "LOGIN " + loginArguments(user, password);
    // The quoted string as sent, its inside and the bare password, hidden from here on.
    const QByteArray secret = password.toLatin1();
    const QByteArray quotedSecret = quoted(secret);
    m_secrets.add(quotedSecret);
    m_secrets.add(quotedSecret.mid(1, quotedSecret.size() - 2));
    m_secrets.add(secret);
    return command;
}

void ImapClient::loginReply(const QByteArray &tag)
{
    reply(tag, QStringLiteral("LOGIN"));
    m_loggedIn = true;
}

void ImapClient::login(const QString &user, const QString &password)
{
    guarded([&] {
        const QByteArray command = loginCommand(user, password);
        const QByteArray tag = nextTag();
        m_transport.writeLine(tag + ' ' + command);
        loginReply(tag);
    });
}

void ImapClient::selectReply(const QByteArray &tag)
{
    const Response done = reply(tag, QStringLiteral("SELECT INBOX"));
    // RFC 3501 §6.3.1: a mailbox the client may not change is reported with READ-ONLY in the
    // tagged OK.
    if (responseCode(done.texts.constFirst()).compare("READ-ONLY", Qt::CaseInsensitive) == 0) {
        throw MailError(QStringLiteral("The server opened INBOX read-only: %1")
                            .arg(serverText(done.texts.constFirst())));
    }
}

void ImapClient::selectInbox()
{
    guarded([&] {
        const QByteArray tag = nextTag();
        m_transport.writeLine(tag + " SELECT INBOX");
        selectReply(tag);
    });
}

QList<quint32> ImapClient::parseSearchNumbers(const QByteArray &data)
{
    // Read in place, the room for the numbers taken once: a list of millions of short
    // numbers then costs the numbers, not a byte array for each.
    const char *const begin = data.constData();
    const char *const end = begin + data.size();
    int count = 0;
    for (const char *p = begin; p != end; ++p) {
        if (*p != ' ' && (p == begin || p[-1] == ' '))
            ++count;
    }
    QList<quint32> numbers;
    numbers.reserve(count);
    for (const char *p = begin; p != end;) {
        if (*p == ' ') {
            ++p;
            continue;
        }
        const char *const tokenEnd = std::find(p, end, ' ');
        quint32 number = 0;
        if (!parseNumber(p, tokenEnd, number)) {
            throw MailError(QStringLiteral("The server's SEARCH response is malformed: %1")
                                .arg(serverText(data)));
        }
        numbers.append(number);
        p = tokenEnd;
    }
    return numbers;
}

QList<quint32> ImapClient::searchAll()
{
    return guarded([&] {
        const QByteArray tag = nextTag();
        m_transport.writeLine(tag + " SEARCH ALL");
        return searchReply(tag);
    });
}

QList<quint32> ImapClient::searchReply(const QByteArray &tag)
{
    // RFC 3501 §7.2.5: the numbers come in one or more untagged SEARCH responses. They
    // are read only once the tagged reply is in, so that a malformed list never leaves
    // the server's reply half read.
    QList<QByteArray> lists;
    qsizetype kept = 0;
    reply(tag, QStringLiteral("SEARCH ALL"), [&](Response &r) {
        const QByteArray &text = r.texts.constFirst();
        if (!r.literals.isEmpty() || !isWord(text, "SEARCH"))
            return;
        kept += text.size();
        if (kept > MaxResponseText) {
            throw MailError(QStringLiteral("The server's SEARCH response is longer than "
                                           "%1 bytes.")
                                .arg(MaxResponseText));
        }
        lists << text.mid(6);
    });
    QList<quint32> numbers;
    for (const QByteArray &list : qAsConst(lists))
        numbers += parseSearchNumbers(list);
    return numbers;
}

QByteArray ImapClient::fetchMessage(quint32 number)
{
    return guarded([&] {
        const QByteArray tag = nextTag();
        m_transport.writeLine(tag + ' ' + fetchCommand(number));
        return fetchReply(tag, number);
    });
}

QByteArray ImapClient::fetchCommand(quint32 number)
{
    return "FETCH " + QByteArray::number(number) + " (RFC822)";
}

QByteArray ImapClient::fetchReply(const QByteArray &tag, quint32 number)
{
    const QByteArray numberText = QByteArray::number(number);
    QByteArray message;
    bool found = false;
    // RFC 3501 §7.4.2: "* n FETCH (... RFC822 {size}" then the literal; other untagged
    // FETCH responses (flag changes of other messages) are passed over.
    reply(tag, QStringLiteral("FETCH ") + numberText, [&](Response &r) {
        // The first two words looked at where they stand: a line of millions of
        // words is passed over without a byte array for each.
        const QByteArray &text = r.texts.constFirst();
        const int second = numberText.size() + 1;
        const int secondEnd = text.indexOf(' ', second);
        if (found || !text.startsWith(numberText + ' ')
            || (secondEnd < 0 ? text.size() : secondEnd) - second != 5
            || qstrnicmp(text.constData() + second, "FETCH", 5) != 0)
            return;
        for (int i = 0; i < r.literals.size(); ++i) {
            QByteArray before = r.texts.at(i);
            before.truncate(before.lastIndexOf('{'));
            before = before.trimmed();
            if (!before.toUpper().endsWith("RFC822"))
                continue;
            const int start = before.size() - 6;
            if (start > 0 && before.at(start - 1) != ' ' && before.at(start - 1) != '(')
                continue;
            message = std::move(r.literals[i]);
            found = true;
            return;
        }
    });
    if (!found) {
        throw MailError(
            QStringLiteral("The server's reply to FETCH %1 held no message.").arg(number));
    }
    return message;
}

void ImapClient::logout()
{
    // Every message is in by now: a broken connection or an odd reply here does not undo a
    // complete load. A failed LOGOUT is not said again by the goodbye.
    m_loggedIn = false;
    try {
        guarded([&] { finishLogout(); });
        m_transport.setDeadline(QDeadlineTimer(GoodbyeMs));
        m_transport.disconnectFromHost();
    } catch (const MailError &) { }
}

void ImapClient::close()
{
    m_loggedIn = false;
    m_transport.close();
}

qint64 ImapClient::literalSize(const QByteArray &line)
{
    if (!line.endsWith('}'))
        return -1;
    const int open = line.lastIndexOf('{');
    const int digits = line.size() - open - 2;
    if (open < 0 || digits < 1 || digits > 18)
        return -1;
    qint64 size = 0;
    for (int i = open + 1; i < line.size() - 1; ++i) {
        const char c = line.at(i);
        if (c < '0' || c > '9')
            return -1;
        size = size * 10 + (c - '0');
    }
    return size;
}

ImapClient::Response ImapClient::readResponse()
{
    const QByteArray line = m_transport.readLine(MaxLine);
    Response r;
    const int space = line.indexOf(' ');
    r.tag = space < 0 ? line : line.left(space);
    r.texts.append(space < 0 ? QByteArray() : line.mid(space + 1));
    if (r.tag == "+" || isStatusResponse(r.texts.constFirst()))
        return r;
    // RFC 3501 §4.3: a literal is "{n}" CRLF and n bytes, after which the line goes on.
    // The literals cost what is sent; the lines around them are bounded together.
    qsizetype textSize = line.size();
    for (qint64 size = literalSize(r.texts.constLast()); size >= 0;
         size = literalSize(r.texts.constLast())) {
        if (r.literals.size() == MaxLiterals) {
            throw MailError(QStringLiteral("The server sent a response with more than %1 "
                                           "literals.")
                                .arg(MaxLiterals));
        }
        r.literals.append(m_transport.readExactly(size));
        r.texts.append(m_transport.readLine(MaxLine));
        textSize += r.texts.constLast().size();
        if (textSize > MaxResponseText) {
            throw MailError(QStringLiteral("The server sent a response longer than %1 bytes "
                                           "beside its literals.")
                                .arg(MaxResponseText));
        }
    }
    return r;
}

ImapClient::Response ImapClient::reply(const QByteArray &tag, const QString &name,
                                       const UntaggedHandler &untagged, OnBye onBye)
{
    for (;;) {
        Response r = readResponse();
        const QByteArray &text = r.texts.constFirst();
        if (r.tag == "*") {
            // RFC 3501 §7.1.5: an untagged BYE means the server is closing the connection.
            if (isWord(text, "BYE") && onBye == OnBye::Fails) {
                m_loggedIn = false;
                throw MailError(
                    QStringLiteral("The server ended the session: %1").arg(serverText(text)));
            }
            if (untagged)
                untagged(r);
            continue;
        }
        if (r.tag != tag) {
            throw MailError(QStringLiteral("The server sent an unexpected reply to %1: %2")
                                .arg(name, serverText(r.tag + ' ' + text)));
        }
        if (isWord(text, "OK"))
            return r;
        if (isWord(text, "NO") || isWord(text, "BAD")) {
            throw MailError(
                QStringLiteral("The server refused %1: %2").arg(name, serverText(text)));
        }
        throw MailError(QStringLiteral("The server sent an unexpected reply to %1: %2")
                            .arg(name, serverText(text)));
    }
}

} // namespace qor
