// Arbitrary server bytes for an inbox load, through the call QORMail::load_inbox makes:
// greeting, LOGIN, SELECT, SEARCH, FETCH of up to the last twenty numbers newest first,
// LOGOUT. Whatever the server says, the client writes only its tagged commands as whole CR LF
// lines, hands over every message it fetched, keeps memory to what arrived, never shows the
// password, and never reads on after the peer closed.
#include "fuzzchecks.h"
#include "mail/core/imapclient.h"
#include "mail/core/mailerror.h"

#include <cstddef>
#include <cstdint>

namespace {

const QString Host = QStringLiteral("imap.example.org");
const QString User = QStringLiteral("ann@example.org");
// A test password; the quote and the backslash make its quoted form differ from it.
const QString Password = QStringLiteral("Kx9\"vault\\pass");
// LOGIN's arguments as RFC 3501 §4.3 writes them: an atom, then the quoted string.
const QByteArray LoginArguments = "ann@example.org \"Kx9\\\"vault\\\\pass\"";

// Every form the password goes out in: the quoted string as sent, its inside, as typed.
QList<QByteArray> passwordForms()
{
    return {"\"Kx9\\\"vault\\\\pass\"", "Kx9\\\"vault\\\\pass", Password.toLatin1()};
}

// Room for lines, responses and literals past the 64 KiB the transport compacts at, and
// for 1000 literals. The 8 MiB bounds are the unit tests': an IMAP server may send any
// number of responses, and floods of small ones that large made the runs many times slower.
constexpr qint64 MaxServerBytes = 128 * 1024;

// A FETCH of one message's whole text by its number, written as the client writes an
// nz-number (RFC 3501 §9) of 32 bits: digits only, no leading zero.
bool isFetch(const QByteArray &command)
{
    if (!command.startsWith("FETCH ") || !command.endsWith(" (RFC822)"))
        return false;
    const QByteArray number = command.mid(6, command.size() - 15);
    bool ok = false;
    const qulonglong value = number.toULongLong(&ok);
    return ok && value > 0 && value <= 0xffffffffULL && number == QByteArray::number(value);
}

// The tagged commands count up from A1 in the order of the load: LOGIN, SELECT, SEARCH, the
// FETCHes, LOGOUT, all of it inside TLS. The first write holds LOGIN, SELECT and SEARCH
// together; every later one holds one command, or a FETCH and then LOGOUT. Returns the FETCHes.
int checkCommands(const Transcript &transcript)
{
    int fetched = 0;
    int tagNumber = 0;
    QByteArray previous;
    for (int i = 0; i < transcript.writes.size(); ++i) {
        const Transcript::Write &write = transcript.writes.at(i);
        fuzzchecks::checkLines(write.bytes);
        if (!write.encrypted)
            fuzzchecks::fail("IMAP went out before TLS", write.bytes);
        QList<QByteArray> lines = write.bytes.split('\n');
        lines.removeLast(); // after the last line end
        QList<QByteArray> commands;
        for (const QByteArray &line : qAsConst(lines)) {
            const QByteArray tag = 'A' + QByteArray::number(++tagNumber) + ' ';
            if (!line.startsWith(tag))
                fuzzchecks::fail("a command that is not under the next tag", write.bytes);
            commands << line.chopped(1).mid(tag.size());
        }
        const bool grouped = i == 0 ? commands.size() == 3
                                    : commands.size() == 1
                                          || (commands.size() == 2 && isFetch(commands.at(0))
                                              && commands.at(1) == "LOGOUT");
        if (!grouped)
            fuzzchecks::fail("a write that does not group the load's commands", write.bytes);
        for (const QByteArray &command : qAsConst(commands)) {
            if (previous == "LOGOUT")
                fuzzchecks::fail("the client wrote after LOGOUT", write.bytes);
            QByteArray expected = "LOGOUT";
            if (previous.isEmpty()) {
                expected = "LOGIN " + LoginArguments;
            } else if (command == "LOGOUT") {
                expected = command; // once LOGIN is out, a failure may end with it anywhere
            } else if (previous.startsWith("LOGIN ")) {
                expected = "SELECT INBOX";
            } else if (previous == "SELECT INBOX") {
                expected = "SEARCH ALL";
            } else if (previous == "SEARCH ALL" || isFetch(previous)) {
                expected = isFetch(command) ? command : "LOGOUT";
                fetched += isFetch(command) ? 1 : 0;
            }
            if (command != expected)
                fuzzchecks::fail("a command out of the load's order", write.bytes);
            previous = command;
        }
    }
    return fetched;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QList<QByteArray> reads = MemoryChannel::serverReads(data, size, MaxServerBytes);
    Transcript transcript;
    QString error;
    QList<QByteArray> messages;
    {
        const fuzzchecks::HeapWatch watch(transcript);
        qor::ImapClient client(fuzzchecks::channel(reads, transcript));
        try {
            client.loadInbox({Host, 993, User, Password},
                             [&](QByteArray message) { messages << std::move(message); });
        } catch (const qor::MailError &e) {
            error = e.description();
            if (error.isEmpty())
                fuzzchecks::fail("a failure without a description");
        }
    }
    const int fetched = checkCommands(transcript);
    if (fetched > qor::ImapClient::InboxSize || messages.size() > qor::ImapClient::InboxSize)
        fuzzchecks::fail("more messages than the load asks for");
    // Every FETCH but a last failing one handed its message over, and a load that ended
    // without a failure fetched all it asked for.
    if (messages.size() != fetched && (error.isEmpty() || messages.size() + 1 != fetched))
        fuzzchecks::fail("a fetched message that was not handed over");
    // Before LOGIN the client has sent no form of the password.
    if (!transcript.writes.isEmpty()) {
        fuzzchecks::SecretCheck secrets(passwordForms(), reads);
        secrets.check(error);
    }
    return 0;
}
