// Arbitrary server bytes for an inbox load, as QORMail::load_inbox runs it: greeting, LOGIN,
// SELECT, SEARCH, FETCH of up to the last twenty numbers newest first, LOGOUT. Whatever the
// server says, the client writes only its tagged commands as whole CR LF lines, keeps memory
// to what arrived, never shows the password, and never reads on after the peer closed.
#include "fuzzchecks.h"
#include "memorychannel.h"
#include "mail/core/imapclient.h"
#include "mail/core/mailerror.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace {

const QString Host = QStringLiteral("imap.example.org");
const QString User = QStringLiteral("ann@example.org");
// A test password; the quote and the backslash make its quoted form differ from it.
const QString Password = QStringLiteral("Kx9\"vault\\pass");
// LOGIN's arguments as RFC 3501 §4.3 writes them: an atom, then the quoted string.
const QByteArray LoginArguments = "ann@example.org \"Kx9\\\"vault\\\\pass\"";
constexpr int InboxSize = 20;

// Every form the password goes out in: the quoted string as sent, its inside, as typed.
QList<QByteArray> passwordForms()
{
    return {"\"Kx9\\\"vault\\\\pass\"", "Kx9\\\"vault\\\\pass", Password.toLatin1()};
}

// Room for lines, responses and literals past the 64 KiB the transport compacts at, and
// for 1000 literals. The 8 MiB bounds are the unit tests': an IMAP server may send any
// number of responses, and floods of small ones that large made the runs many times slower.
constexpr qint64 MaxServerBytes = 128 * 1024;

enum class Step { Connect, Login, Select, Search, Fetch, Logout, Done };

// Each write is one tagged command, the tags counting up from A1, in the order of the load:
// LOGIN, SELECT, SEARCH, the FETCHes asked for, LOGOUT. All of it inside TLS.
void checkCommands(const Transcript &transcript, const QList<quint32> &fetches)
{
    int fetched = 0;
    QByteArray previous;
    for (int i = 0; i < transcript.writes.size(); ++i) {
        const Transcript::Write &write = transcript.writes.at(i);
        fuzzchecks::checkLines(write.bytes);
        if (!write.encrypted)
            fuzzchecks::fail("IMAP went out before TLS", write.bytes);
        const QByteArray tag = 'A' + QByteArray::number(i + 1) + ' ';
        const QByteArray line = write.bytes.chopped(2);
        if (!line.startsWith(tag) || line.contains('\n'))
            fuzzchecks::fail("a write that is not one command under the next tag", write.bytes);
        const QByteArray command = line.mid(tag.size());
        if (previous == "LOGOUT")
            fuzzchecks::fail("the client wrote after LOGOUT", write.bytes);
        QByteArray expected = "LOGOUT";
        if (i == 0) {
            expected = "LOGIN " + LoginArguments;
        } else if (command == "LOGOUT") {
            expected = command; // once LOGIN is out, a failure may end with it anywhere
        } else if (previous.startsWith("LOGIN ")) {
            expected = "SELECT INBOX";
        } else if (previous == "SELECT INBOX") {
            expected = "SEARCH ALL";
        } else if (fetched < fetches.size()) {
            expected = "FETCH " + QByteArray::number(fetches.at(fetched++)) + " (RFC822)";
        }
        if (command != expected)
            fuzzchecks::fail("a command out of the load's order", write.bytes);
        previous = command;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QList<QByteArray> reads = MemoryChannel::serverReads(data, size, MaxServerBytes);
    Transcript transcript;
    Step step = Step::Connect;
    QString error;
    QList<quint32> fetches;
    QList<QByteArray> messages;
    {
        const fuzzchecks::HeapWatch watch(transcript);
        qor::ImapClient client(std::make_unique<MemoryChannel>(reads, transcript));
        try {
            client.connectToHost(Host, 993);
            step = Step::Login;
            client.login(User, Password);
            step = Step::Select;
            client.selectInbox();
            step = Step::Search;
            const QList<quint32> numbers = client.searchAll();
            step = Step::Fetch;
            const int first = std::max(0, numbers.size() - InboxSize);
            for (int i = numbers.size() - 1; i >= first; --i) {
                fetches << numbers.at(i);
                messages << client.fetchMessage(numbers.at(i));
            }
        } catch (const qor::MailError &e) {
            error = e.description();
            if (error.isEmpty())
                fuzzchecks::fail("a failure without a description");
        }
        if (error.isEmpty()) {
            step = Step::Logout;
            try {
                client.logout();
            } catch (const qor::MailError &e) {
                // The window passes over a failed LOGOUT; its text is still held to the rule.
                error = e.description();
                if (error.isEmpty())
                    fuzzchecks::fail("a failure without a description");
            }
        }
    }
    if (messages.size() > InboxSize)
        fuzzchecks::fail("more messages than the load asks for");
    checkCommands(transcript, fetches);
    // Before LOGIN the client has sent no form of the password.
    if (step >= Step::Login) {
        fuzzchecks::SecretCheck secrets(passwordForms(), reads);
        secrets.check(error);
    }
    return 0;
}
