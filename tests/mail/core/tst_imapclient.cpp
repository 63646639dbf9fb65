// The IMAP client: LOGIN argument quoting, credential checks, SEARCH and literal parsing, and
// whole sessions against the scripted server over TLS (untagged data interleaved, odd but
// legal replies, and the failures the inbox window does not already cover).
#include <QElapsedTimer>
#include <QTest>

#include "mail/core/imapclient.h"
#include "faultyrelay.h"
#include "imapscript.h"
#include "mail/core/mailerror.h"
#include "memorychannel.h"
#include "memorycap.h"
#include "scriptedserver.h"
#include "testca.h"

#include <algorithm>
#include <memory>

namespace {

const QByteArray Password = "s3cret-pw";
// The client's bound on a response line outside literals.
constexpr int MaxLine = 8 * 1024 * 1024;
// A password that LOGIN quotes and escapes, and its quoted form as sent (RFC 3501 §4.3).
const QByteArray Secret = "Kx9\"vault\\pass";
const QByteArray QuotedSecret = "\"Kx9\\\"vault\\\\pass\"";
// A padded reply's record is at least this long; no other record that crosses is.
constexpr int CorruptedRecordSize = 600;
// How long a server holds a connection open without a word before it gives up.
constexpr int HoldOpenMs = 30000;

// LOGIN, SELECT INBOX and SEARCH ALL as a load sends them, in one write (RFC 3501 §5.5).
const QStringList Opening{"C: A1 LOGIN user \"s3cret-pw\"", "C+: A2 SELECT INBOX",
                          "C+: A3 SEARCH ALL"};
const QByteArray OpeningBytes =
    "A1 LOGIN user \"s3cret-pw\"\r\nA2 SELECT INBOX\r\nA3 SEARCH ALL\r\n";
// What a server answers to SELECT and SEARCH after a refused LOGIN.
const QStringList NotLoggedIn{"S: A2 BAD log in first", "S: A3 BAD log in first"};

// One inbox load, as far as it gets; the messages handed over so far are kept in `fetched`.
void runLoad(qor::ImapClient &client, quint16 port, QList<QByteArray> &fetched)
{
    client.loadInbox(
        {QStringLiteral("127.0.0.1"), port, QStringLiteral("user"), QString::fromLatin1(Password)},
        [&](QByteArray message) { fetched << std::move(message); });
}

} // namespace

class tst_ImapClient : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { setUpClientCa(m_ca); }

    void loginArguments_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QByteArray>("expected");

        QTest::newRow("plain address as atom") << "ann@example.org"
                                               << "pw" << QByteArray("ann@example.org \"pw\"");
        QTest::newRow("resp-special ] allowed in atom") << "a]b"
                                                        << "pw" << QByteArray("a]b \"pw\"");
        QTest::newRow("space quotes the user") << "ann smith"
                                               << "pw" << QByteArray("\"ann smith\" \"pw\"");
        QTest::newRow("parenthesis quotes the user") << "a(b"
                                                     << "pw" << QByteArray("\"a(b\" \"pw\"");
        QTest::newRow("brace quotes the user") << "a{3}"
                                               << "pw" << QByteArray("\"a{3}\" \"pw\"");
        QTest::newRow("list wildcards quote the user") << "a%b*"
                                                       << "pw" << QByteArray("\"a%b*\" \"pw\"");
        QTest::newRow("tab quotes the user") << "a\tb"
                                             << "pw" << QByteArray("\"a\tb\" \"pw\"");
        QTest::newRow("quote and backslash escaped in user")
            << "a\"b\\c"
            << "pw" << QByteArray("\"a\\\"b\\\\c\" \"pw\"");
        QTest::newRow("empty user is an empty quoted string") << ""
                                                              << "pw" << QByteArray("\"\" \"pw\"");
        QTest::newRow("quote and backslash escaped in password")
            << "ann"
            << "p\"w\\d" << QByteArray("ann \"p\\\"w\\\\d\"");
        QTest::newRow("password that looks like an atom is still quoted")
            << "ann"
            << "NIL" << QByteArray("ann \"NIL\"");
        QTest::newRow("empty password") << "ann"
                                        << "" << QByteArray("ann \"\"");
    }

    void loginArguments()
    {
        QFETCH(QString, user);
        QFETCH(QString, password);
        QFETCH(QByteArray, expected);
        const QByteArray actual = qor::ImapClient::loginArguments(user, password);
        QVERIFY2(actual == expected,
                 qPrintable(imapscript::wireMismatch(actual, expected, {password.toLatin1()})));
    }

    void credentialRefused_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("reason");

        QTest::newRow("non-ASCII user") << QStringLiteral("jörg@example.org") << "pw"
                                        << "user name holds characters other than ASCII";
        QTest::newRow("non-ASCII password")
            << "ann" << QStringLiteral("pässwörd") << "password holds characters other than ASCII";
        QTest::newRow("CR in user") << "ann\rX"
                                    << "pw"
                                    << "user name holds a line break";
        QTest::newRow("LF in password") << "ann"
                                        << "pw\nA2 LOGOUT"
                                        << "password holds a line break";
        QTest::newRow("NUL in password")
            << "ann" << QString(QStringLiteral("p%1w").arg(QChar(0))) << "password holds a NUL";
    }

    void credentialRefused()
    {
        QFETCH(QString, user);
        QFETCH(QString, password);
        QFETCH(QString, reason);
        try {
            qor::ImapClient::loginArguments(user, password);
            QFAIL("credentials LOGIN cannot carry were accepted");
        } catch (const qor::MailError &e) {
            QVERIFY2(e.description().contains(reason), qPrintable(e.description()));
            QVERIFY2(!e.description().contains(password), "the error shows the password");
        }
    }

    void searchNumbers_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QList<quint32>>("expected");
        QTest::addColumn<bool>("malformed");

        QTest::newRow("empty") << QByteArray("") << QList<quint32>{} << false;
        QTest::newRow("ascending") << QByteArray(" 1 2 3") << QList<quint32>{1, 2, 3} << false;
        QTest::newRow("server order kept")
            << QByteArray(" 5 2 9") << QList<quint32>{5, 2, 9} << false;
        QTest::newRow("largest number")
            << QByteArray(" 4294967295") << QList<quint32>{4294967295u} << false;
        QTest::newRow("word") << QByteArray(" 1 two") << QList<quint32>{} << true;
        QTest::newRow("zero") << QByteArray(" 0") << QList<quint32>{} << true;
        QTest::newRow("too large") << QByteArray(" 4294967296") << QList<quint32>{} << true;
        QTest::newRow("negative") << QByteArray(" -1") << QList<quint32>{} << true;
        QTest::newRow("modifier list") << QByteArray(" 1 (MODSEQ 4)") << QList<quint32>{} << true;
    }

    void searchNumbers()
    {
        QFETCH(QByteArray, data);
        QFETCH(QList<quint32>, expected);
        QFETCH(bool, malformed);
        if (malformed) {
            QVERIFY_EXCEPTION_THROWN(qor::ImapClient::parseSearchNumbers(data), qor::MailError);
        } else {
            QCOMPARE(qor::ImapClient::parseSearchNumbers(data), expected);
        }
    }

    void literalSize_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<qint64>("expected");

        QTest::newRow("fetch item") << QByteArray("1 FETCH (RFC822 {512}") << qint64(512);
        QTest::newRow("zero") << QByteArray("1 FETCH (RFC822 {0}") << qint64(0);
        QTest::newRow("eighteen digits")
            << QByteArray("{999999999999999999}") << qint64(999999999999999999LL);
        QTest::newRow("nineteen digits") << QByteArray("{1000000000000000000}") << qint64(-1);
        QTest::newRow("no digits") << QByteArray("x {}") << qint64(-1);
        QTest::newRow("non-digit") << QByteArray("x {1a}") << qint64(-1);
        QTest::newRow("non-synchronizing form") << QByteArray("x {5+}") << qint64(-1);
        QTest::newRow("brace not at the end") << QByteArray("x {5} y") << qint64(-1);
        QTest::newRow("no brace") << QByteArray("3 EXISTS") << qint64(-1);
    }

    void literalSize()
    {
        QFETCH(QByteArray, line);
        QFETCH(qint64, expected);
        QCOMPARE(qor::ImapClient::literalSize(line), expected);
    }

    // Untagged data between the replies, a status text ending in "{3}", messages whose bytes
    // look like protocol lines, FETCH items before and after the literal, lower-case keywords.
    void fullSession()
    {
        const QByteArray m3 = "Subject: odd {5}\r\n\r\nA4 OK not the end\r\n)\r\n";
        const QByteArray m2 = imapscript::sampleMessage(2);
        const QByteArray m1 = "From: x\n\nbare LF \\ backslash\n";
        QStringList script = {
            "S: * OK [CAPABILITY IMAP4rev1 LITERAL+] Server ready.",
            "C: A1 LOGIN user \"s3cret-pw\"",
            "C+: A2 SELECT INBOX",
            "C+: A3 SEARCH ALL",
            "S: * CAPABILITY IMAP4rev1 IDLE",
            "S: * OK [ALERT] mind the {3}",
            "S: A1 OK [CAPABILITY IMAP4rev1] Logged in",
            "S: * FLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft)",
            "S: * OK [PERMANENTFLAGS (\\Seen \\*)] Flags permitted.",
            "S: * 3 EXISTS",
            "S: * 0 RECENT",
            "S: * OK [UIDVALIDITY 1700000000] UIDs valid",
            "S: A2 OK [READ-WRITE] Select completed.",
            "S: * SEARCH 1 2",
            "S: * search 3",
            "S: A3 OK Search completed.",
            "C: A4 FETCH 3 (RFC822)",
            "S: * 1 FETCH (FLAGS (\\Seen))",
            QStringLiteral("S: * 3 FETCH (FLAGS (\\Seen) RFC822 {%1}").arg(m3.size()),
            imapscript::rawStep(m3),
            "S: )",
            "S: A4 OK Fetch completed.",
            "C: A5 FETCH 2 (RFC822)",
            QStringLiteral("S: * 2 fetch (rfc822 {%1}").arg(m2.size()),
            imapscript::rawStep(m2),
            "S:  FLAGS (\\Seen))",
            "S: A5 ok done",
            "C: A6 FETCH 1 (RFC822)",
            "C+: A7 LOGOUT",
            QStringLiteral("S: * 1 FETCH (RFC822.SIZE %1 RFC822 {%1}").arg(m1.size()),
            imapscript::rawStep(m1),
            "S: )",
            "S: A6 OK done",
            "S: * BYE Logging out",
            "S: A7 OK Logout completed.",
        };
        ScriptedServer server(script, ScriptedServer::Mode::ImplicitTls, *m_ca);
        server.setSecret(Password);
        qor::ImapClient client;
        QList<QByteArray> fetched;
        try {
            runLoad(client, server.port(), fetched);
        } catch (const qor::MailError &e) {
            client.close();
            server.waitForDone(5000);
            QFAIL(qPrintable(e.description() + QStringLiteral(" / server: ") + server.failure()));
        }
        const QByteArray expected = "A1 LOGIN user \"s3cret-pw\"\r\nA2 SELECT INBOX\r\n"
                                    "A3 SEARCH ALL\r\nA4 FETCH 3 (RFC822)\r\n"
                                    "A5 FETCH 2 (RFC822)\r\nA6 FETCH 1 (RFC822)\r\n"
                                    "A7 LOGOUT\r\n";
        QVERIFY2(server.ranToEndWith(expected, 5000), qPrintable(server.failure()));
        QCOMPARE(fetched, (QList<QByteArray>{m3, m2, m1}));
    }

    // What the caller does with a message fails (it runs out of memory parsing it, say):
    // the failure leaves the load as it is, after a LOGOUT, and no FETCH follows.
    void callerFailureEndsSession_data()
    {
        QTest::addColumn<bool>("outOfMemory");
        QTest::newRow("out of memory") << true;
        QTest::newRow("MailError") << false;
    }

    void callerFailureEndsSession()
    {
        QFETCH(bool, outOfMemory);
        const QByteArray m2 = imapscript::sampleMessage(2);
        const QStringList script = {"S: * OK ready",
                                    Opening.at(0),
                                    Opening.at(1),
                                    Opening.at(2),
                                    "S: A1 OK in",
                                    "S: A2 OK [READ-WRITE] done",
                                    "S: * SEARCH 1 2",
                                    "S: A3 OK done",
                                    "C: A4 FETCH 2 (RFC822)",
                                    QStringLiteral("S: * 2 FETCH (RFC822 {%1}").arg(m2.size()),
                                    imapscript::rawStep(m2),
                                    "S: )",
                                    "S: A4 OK done",
                                    "C: A5 LOGOUT",
                                    "S: * BYE bye",
                                    "S: A5 OK done"};
        ScriptedServer server(script, ScriptedServer::Mode::ImplicitTls, *m_ca);
        server.setSecret(Password);
        qor::ImapClient client;
        QList<QByteArray> handed;
        QString failure;
        try {
            client.loadInbox({QStringLiteral("127.0.0.1"), server.port(), QStringLiteral("user"),
                              QString::fromLatin1(Password)},
                             [&](QByteArray message) {
                                 handed << message;
                                 if (outOfMemory)
                                     throw std::bad_alloc();
                                 throw qor::MailError(QStringLiteral("not with ")
                                                      + QString::fromLatin1(Password));
                             });
            QFAIL("the load succeeded");
        } catch (const qor::MailError &e) {
            failure = e.description();
        } catch (const std::bad_alloc &) {
            failure = QStringLiteral("bad_alloc");
        }
        QCOMPARE(failure,
                 outOfMemory ? QStringLiteral("bad_alloc") : QStringLiteral("not with [hidden]"));
        QCOMPARE(handed, QList<QByteArray>{m2});
        QVERIFY2(server.ranToEndWith("A1 LOGIN user \"s3cret-pw\"\r\nA2 SELECT INBOX\r\n"
                                     "A3 SEARCH ALL\r\nA4 FETCH 2 (RFC822)\r\nA5 LOGOUT\r\n",
                                     5000),
                 qPrintable(server.failure()));
    }

    // Failures that the inbox window's table does not already show, each ending the load
    // where it arises with nothing more sent.
    void failures_data()
    {
        QTest::addColumn<QStringList>("script");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QByteArray>("clientBytes");

        const QString greeting = QStringLiteral("S: * OK ready");
        const QStringList opened = QStringList{greeting} + Opening;
        const QStringList loggedIn = opened + QStringList{"S: A1 OK in"};
        const QStringList selected = loggedIn + QStringList{"S: A2 OK [READ-WRITE] done"};
        // One message: its FETCH is the last, and takes LOGOUT along.
        const QStringList searched = selected
                                     + QStringList{"S: * SEARCH 1", "S: A3 OK done",
                                                   "C: A4 FETCH 1 (RFC822)", "C+: A5 LOGOUT"};
        const QByteArray fetchBytes = OpeningBytes + "A4 FETCH 1 (RFC822)\r\nA5 LOGOUT\r\n";
        const QStringList loggedOut{"S: * BYE bye", "S: A5 OK done"};
        // Once logged in, a failure still ends with LOGOUT.
        auto logout = [](const char *tag) {
            const QString t = QLatin1String(tag);
            return QStringList{"C: " + t + " LOGOUT", "S: * BYE bye", "S: " + t + " OK done"};
        };
        auto logoutBytes = [](const char *tag) { return QByteArray(tag) + " LOGOUT\r\n"; };

        QTest::newRow("greeting PREAUTH")
            << QStringList{"S: * PREAUTH logged in already"}
            << "did not greet with OK: * PREAUTH logged in already" << QByteArray();
        QTest::newRow("greeting without untagged mark")
            << QStringList{"S: OK ready"} << "did not greet with OK: OK ready" << QByteArray();
        QTest::newRow("greeting OKAY is not OK")
            << QStringList{"S: * OKAY ready"} << "did not greet with OK: * OKAY" << QByteArray();
        // The replies after a failure are read and dropped; no LOGOUT before a login.
        QTest::newRow("LOGIN answered BAD")
            << opened + QStringList{"S: A1 BAD syntax error"} + NotLoggedIn
            << "refused LOGIN: BAD syntax error" << OpeningBytes;
        QTest::newRow("reply under a foreign tag")
            << opened + QStringList{"S: B7 OK in"} + NotLoggedIn
            << "unexpected reply to LOGIN: B7 OK in" << OpeningBytes;
        QTest::newRow("continuation request nobody asked for")
            << opened + QStringList{"S: + go ahead"} + NotLoggedIn
            << "unexpected reply to LOGIN: + go ahead" << OpeningBytes;
        QTest::newRow("tagged PREAUTH is no completion")
            << opened + QStringList{"S: A1 PREAUTH hm"} + NotLoggedIn
            << "unexpected reply to LOGIN: PREAUTH hm" << OpeningBytes;
        QTest::newRow("BYE while logging in")
            << opened + QStringList{"S: * BYE too many logins", "CLOSE"}
            << "ended the session: BYE too many logins" << OpeningBytes;
        QTest::newRow("LOGIN refused, SELECT and SEARCH not answered at all")
            << opened + QStringList{"S: A1 NO wrong", "CLOSE"} << "refused LOGIN: NO wrong"
            << OpeningBytes;
        QTest::newRow("read-only code in lower case")
            << loggedIn + QStringList{"S: A2 OK [read-only] done", "S: * SEARCH 1", "S: A3 OK done"}
                   + logout("A4")
            << "INBOX read-only: OK [read-only] done" << OpeningBytes + logoutBytes("A4");
        QTest::newRow("malformed SEARCH data")
            << selected + QStringList{"S: * SEARCH 1 x", "S: A3 OK done"} + logout("A4")
            << "SEARCH response is malformed:  1 x" << OpeningBytes + logoutBytes("A4");
        // LOGOUT went out with the FETCH: only its reply is read after the failure.
        QTest::newRow("FETCH answered NIL")
            << searched + QStringList{"S: * 1 FETCH (RFC822 NIL)", "S: A4 OK done"} + loggedOut
            << "reply to FETCH 1 held no message" << fetchBytes;
        QTest::newRow("FETCH answered as quoted string")
            << searched + QStringList{"S: * 1 FETCH (RFC822 \"x\")", "S: A4 OK done"} + loggedOut
            << "reply to FETCH 1 held no message" << fetchBytes;
        QTest::newRow("FETCH literal of another item")
            << searched
                   + QStringList{"S: * 1 FETCH (RFC822.HEADER {2}", "S-RAW: x\\n", "S: )",
                                 "S: A4 OK done"}
                   + loggedOut
            << "reply to FETCH 1 held no message" << fetchBytes;
        QTest::newRow("FETCH literal for another message only")
            << searched
                   + QStringList{"S: * 2 FETCH (RFC822 {2}", "S-RAW: x\\n", "S: )", "S: A4 OK done"}
                   + loggedOut
            << "reply to FETCH 1 held no message" << fetchBytes;
        QTest::newRow("connection ends before the tagged reply")
            << searched + QStringList{"S: * 1 FETCH (RFC822 {2}", "S-RAW: x\\n", "S: )", "CLOSE"}
            << "The connection to 127.0.0.1 ended" << fetchBytes;
    }

    void failures()
    {
        QFETCH(QStringList, script);
        QFETCH(QString, error);
        QFETCH(QByteArray, clientBytes);
        ScriptedServer server(script, ScriptedServer::Mode::ImplicitTls, *m_ca);
        server.setSecret(Password);
        qor::ImapClient client;
        QList<QByteArray> fetched;
        try {
            runLoad(client, server.port(), fetched);
            QFAIL("the load succeeded");
        } catch (const qor::MailError &e) {
            QVERIFY2(e.description().contains(error), qPrintable(e.description()));
            QVERIFY2(!e.description().contains(QLatin1String(Password)), "the password shows");
        }
        client.close();
        QVERIFY2(server.ranToEndWith(clientBytes, 5000), qPrintable(server.failure()));
    }

    // A TLS record from the server that fails its integrity check, the server then holding
    // the connection open: the load ends at once with the TLS layer's reason, long before the
    // server would give up. The same record intact (the control) lets the load go on.
    void corruptedRecord_data()
    {
        QTest::addColumn<QStringList>("script");
        QTest::addColumn<bool>("corrupt");
        QTest::addColumn<QByteArray>("clientBytes");

        // Records of at least this size are the padded replies below and nothing else.
        const QString padding = QString(2 * CorruptedRecordSize, QLatin1Char('x'));
        // LOGIN, SELECT and SEARCH go in one write.
        const QStringList afterGreeting = {"C: A1 LOGIN user \"s3cret-pw\"", "S: A1 OK in",
                                           "C+: A2 SELECT INBOX"};
        const QStringList afterSelect = {"C+: A3 SEARCH ALL", "S: * SEARCH",  "S: A3 OK done",
                                         "C: A4 LOGOUT",      "S: * BYE bye", "S: A4 OK done"};
        const QByteArray loginBytes = "A1 LOGIN user \"s3cret-pw\"\r\n";
        const QByteArray allBytes =
            loginBytes + "A2 SELECT INBOX\r\nA3 SEARCH ALL\r\nA4 LOGOUT\r\n";
        const QStringList atGreeting = QStringList{"S: * OK ready " + padding} + afterGreeting
                                       + QStringList{"S: A2 OK [READ-WRITE] done"} + afterSelect;
        const QStringList atSelect = QStringList{"S: * OK ready"} + afterGreeting
                                     + QStringList{"S: A2 OK [READ-WRITE] done " + padding}
                                     + afterSelect;

        QTest::newRow("greeting: corrupted") << atGreeting << true << QByteArray();
        QTest::newRow("greeting: intact") << atGreeting << false << allBytes;
        QTest::newRow("SELECT's reply: corrupted")
            << atSelect << true << QByteArray(loginBytes + "A2 SELECT INBOX\r\nA3 SEARCH ALL\r\n");
        QTest::newRow("SELECT's reply: intact") << atSelect << false << allBytes;
    }

    void corruptedRecord()
    {
        QFETCH(QStringList, script);
        QFETCH(bool, corrupt);
        QFETCH(QByteArray, clientBytes);
        ScriptedServer server(script, ScriptedServer::Mode::ImplicitTls, *m_ca);
        server.setSecret(Password);
        server.setStepTimeout(HoldOpenMs);
        const FaultyRelay::Fault fault =
            corrupt ? FaultyRelay::Fault::FlipServerRecord : FaultyRelay::Fault::None;
        FaultyRelay relay({fault, CorruptedRecordSize, server.port()});
        qor::ImapClient client;
        QList<QByteArray> fetched;
        QString error;
        QElapsedTimer timer;
        timer.start();
        try {
            runLoad(client, relay.port(), fetched);
        } catch (const qor::MailError &e) {
            error = e.description();
        }
        const qint64 elapsed = timer.elapsed();
        client.close();
        QVERIFY2(relay.failure().isEmpty(), qPrintable(relay.failure()));
        QCOMPARE(relay.faultApplied(), corrupt);
        if (corrupt) {
            qInfo("failed after %lld ms", elapsed);
            QCOMPARE(error, QStringLiteral("The secure connection to 127.0.0.1 failed: decryption "
                                           "failed or bad record mac"));
            // The server would hold on for HoldOpenMs: any wait for it shows here.
            QVERIFY2(elapsed < HoldOpenMs / 10, qPrintable(QString::number(elapsed)));
            QVERIFY(server.waitForDone(HoldOpenMs));
            QCOMPARE(server.clientBytes(), clientBytes);
        } else {
            QCOMPARE(error, QString());
            QVERIFY2(server.ranToEndWith(clientBytes, 10000), qPrintable(server.failure()));
        }
    }

    // Every step of a load quoting the password in a form it was sent in: the description
    // shows none of them, not even six characters of one. Once logged in, LOGOUT follows.
    void secretQuoted_data()
    {
        QTest::addColumn<QStringList>("script");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QByteArray>("clientBytes");

        const QString quotedForm = QString::fromLatin1(QuotedSecret);
        const QString inner = quotedForm.mid(1, quotedForm.size() - 2);
        const QString bare = QString::fromLatin1(Secret);
        const QString greeting = QStringLiteral("S: * OK ready");
        const QString login = QStringLiteral("C: A1 LOGIN user ") + quotedForm;
        const QByteArray loginBytes = "A1 LOGIN user " + QuotedSecret + "\r\n";
        const QStringList loggedIn{greeting, login, QStringLiteral("S: A1 OK in")};
        const QStringList selected =
            loggedIn + QStringList{"C: A2 SELECT INBOX", "S: A2 OK [READ-WRITE] done"};
        const QByteArray selectBytes = loginBytes + "A2 SELECT INBOX\r\n";
        auto logout = [](int tag) {
            const QString t = QStringLiteral("A%1").arg(tag);
            return QStringList{"C: " + t + " LOGOUT", "S: * BYE bye", "S: " + t + " OK done"};
        };
        auto logoutBytes = [](int tag) { return "A" + QByteArray::number(tag) + " LOGOUT\r\n"; };

        QTest::newRow("LOGIN refused with the password as sent")
            << QStringList{greeting, login,
                           "S: A1 NO [AUTHENTICATIONFAILED] you sent " + quotedForm}
            << "The server refused LOGIN: NO [AUTHENTICATIONFAILED] you sent [hidden]"
            << loginBytes;
        QTest::newRow("LOGIN refused with the bare password")
            << QStringList{greeting, login, "S: A1 NO wrong: " + bare}
            << "The server refused LOGIN: NO wrong: [hidden]" << loginBytes;
        QTest::newRow("LOGIN answered BAD with the quoted string's inside")
            << QStringList{greeting, login, "S: A1 BAD what is " + inner + "?"}
            << "The server refused LOGIN: BAD what is [hidden]?" << loginBytes;
        QTest::newRow("BYE while logging in, with the password")
            << QStringList{greeting, login, "S: * BYE no " + bare + " here"}
            << "The server ended the session: BYE no [hidden] here" << loginBytes;
        QTest::newRow("reply under a foreign tag, with the password")
            << QStringList{greeting, login, "S: B1 OK " + bare}
            << "The server sent an unexpected reply to LOGIN: B1 OK [hidden]" << loginBytes;
        QTest::newRow("continuation request with the password")
            << QStringList{greeting, login, "S: + " + quotedForm}
            << "The server sent an unexpected reply to LOGIN: + [hidden]" << loginBytes;
        QTest::newRow("SELECT refused with the password")
            << loggedIn + QStringList{"C: A2 SELECT INBOX", "S: A2 NO not for " + bare} + logout(3)
            << "The server refused SELECT INBOX: NO not for [hidden]"
            << selectBytes + logoutBytes(3);
        QTest::newRow("read-only SELECT with the password")
            << loggedIn + QStringList{"C: A2 SELECT INBOX", "S: A2 OK [READ-ONLY] " + bare}
                   + logout(3)
            << "The server opened INBOX read-only: OK [READ-ONLY] [hidden]"
            << selectBytes + logoutBytes(3);
        QTest::newRow("SELECT answered PREAUTH with the password in capitals")
            << loggedIn + QStringList{"C: A2 SELECT INBOX", "S: A2 PREAUTH " + bare.toUpper()}
                   + logout(3)
            << "The server sent an unexpected reply to SELECT INBOX: PREAUTH [hidden]"
            << selectBytes + logoutBytes(3);
        QTest::newRow("SEARCH refused with the quoted password")
            << selected + QStringList{"C: A3 SEARCH ALL", "S: A3 NO " + quotedForm} + logout(4)
            << "The server refused SEARCH ALL: NO [hidden]"
            << selectBytes + "A3 SEARCH ALL\r\n" + logoutBytes(4);
        QTest::newRow("malformed SEARCH list with the password")
            << selected + QStringList{"C: A3 SEARCH ALL", "S: * SEARCH 1 " + bare, "S: A3 OK done"}
                   + logout(4)
            << "The server's SEARCH response is malformed:  1 [hidden]"
            << selectBytes + "A3 SEARCH ALL\r\n" + logoutBytes(4);
        QTest::newRow("FETCH refused with the password")
            << selected
                   + QStringList{"C: A3 SEARCH ALL", "S: * SEARCH 1", "S: A3 OK done",
                                 "C: A4 FETCH 1 (RFC822)", "S: A4 NO gone, " + bare}
                   + logout(5)
            << "The server refused FETCH 1: NO gone, [hidden]"
            << selectBytes + "A3 SEARCH ALL\r\nA4 FETCH 1 (RFC822)\r\n" + logoutBytes(5);
        QTest::newRow("BYE once logged in, with the password: no LOGOUT")
            << selected + QStringList{"C: A3 SEARCH ALL", "S: * BYE " + inner}
            << "The server ended the session: BYE [hidden]" << selectBytes + "A3 SEARCH ALL\r\n";
    }

    void secretQuoted()
    {
        QFETCH(QStringList, script);
        QFETCH(QString, error);
        QFETCH(QByteArray, clientBytes);
        ScriptedServer server(script, ScriptedServer::Mode::ImplicitTls, *m_ca);
        server.setSecret(Secret, {QuotedSecret});
        qor::ImapClient client;
        QString shown;
        try {
            client.connectToServer(QStringLiteral("127.0.0.1"), server.port());
            client.login(QStringLiteral("user"), QString::fromLatin1(Secret));
            client.selectInbox();
            const QList<quint32> numbers = client.searchAll();
            for (const quint32 n : numbers)
                client.fetchMessage(n);
            QFAIL("the load succeeded");
        } catch (const qor::MailError &e) {
            shown = e.description();
        }
        const QList<QByteArray> forms = {QuotedSecret, Secret};
        for (const QByteArray &form : forms) {
            for (int i = 0; i + 6 <= form.size(); ++i) {
                QVERIFY2(!shown.contains(QString::fromLatin1(form.mid(i, 6)), Qt::CaseInsensitive),
                         "a piece of the password shows");
            }
        }
        QCOMPARE(shown, error);
        QVERIFY2(server.ranToEndWith(clientBytes, 5000), qPrintable(server.failure()));
    }

    // A server that never answers the LOGOUT after a failure and keeps the connection open:
    // the client closes after a short wait instead of holding the window for ever. The
    // server's step time-out is far beyond the test's own.
    void silentServerAfterFailure()
    {
        const QStringList script =
            QStringList{"S: * OK ready"} + Opening
            + QStringList{"S: A1 OK in", "S: A2 NO gone", "S: A3 BAD no mailbox", "C: A4 LOGOUT",
                          "C: never sent"};
        ScriptedServer server(script, ScriptedServer::Mode::ImplicitTls, *m_ca);
        server.setSecret(Password);
        server.setStepTimeout(3600 * 1000);
        qor::ImapClient client;
        QList<QByteArray> fetched;
        QString error;
        try {
            runLoad(client, server.port(), fetched);
        } catch (const qor::MailError &e) {
            error = e.description();
        }
        QCOMPARE(error, QStringLiteral("The server refused SELECT INBOX: NO gone"));
        QVERIFY(server.waitForDone(60000));
        // The server saw the LOGOUT, then the connection closed under the step that waits.
        QVERIFY2(server.failure().startsWith(
                     QStringLiteral("step 9 (C: never sent): the client wrote no line")),
                 qPrintable(server.failure()));
        const QByteArray expected = OpeningBytes + "A4 LOGOUT\r\n";
        QVERIFY2(server.clientBytes() == expected,
                 qPrintable(imapscript::wireMismatch(server.clientBytes(), expected, {Password})));
    }

    // The session ends with a TLS close_notify before the TCP close, after a success and
    // after a failure alike.
    void tlsClosedCleanly_data()
    {
        QTest::addColumn<QStringList>("script");
        QTest::addColumn<bool>("loaded");
        const QStringList login = QStringList{"S: * OK ready"} + Opening;
        QTest::newRow("after LOGOUT")
            << login + QStringList{"S: A1 OK in",  "S: A2 OK done", "S: * SEARCH",  "S: A3 OK done",
                                   "C: A4 LOGOUT", "S: * BYE bye",  "S: A4 OK done"}
            << true;
        QTest::newRow("after a refused SELECT, with LOGOUT")
            << login + QStringList{"S: A1 OK in",  "S: A2 NO gone", "S: A3 BAD no mailbox",
                                   "C: A4 LOGOUT", "S: * BYE bye",  "S: A4 OK done"}
            << false;
        QTest::newRow("after a refused LOGIN, without LOGOUT")
            << login + QStringList{"S: A1 NO wrong"} + NotLoggedIn << false;
        QTest::newRow("after a greeting that is no OK")
            << QStringList{"S: * PREAUTH hello"} << false;
    }

    void tlsClosedCleanly()
    {
        QFETCH(QStringList, script);
        QFETCH(bool, loaded);
        ScriptedServer server(script, ScriptedServer::Mode::ImplicitTls, *m_ca);
        server.setSecret(Password);
        qor::ImapClient client;
        QList<QByteArray> fetched;
        bool failed = false;
        try {
            runLoad(client, server.port(), fetched);
        } catch (const qor::MailError &) {
            failed = true;
        }
        QCOMPARE(failed, !loaded);
        QVERIFY2(server.ranToEnd(10000), qPrintable(server.failure()));
        QVERIFY2(server.tlsClosedByClient(), "the client closed TCP without a close_notify");
    }

    // Responses beyond every bound: the client stops with a clear text. Lines outside
    // literals are bounded; literals cost only what is sent (see the test below).
    void bounds_data()
    {
        QTest::addColumn<QStringList>("script");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QByteArray>("clientBytes");
        // Each script ends where the client gives up, so that it never closes on a server
        // that is still sending.
        const QStringList login = QStringList{"S: * OK ready"} + Opening;
        QStringList literals{"S-RAW: * 1 FETCH (X {1}\\r\\ny"};
        for (int i = 0; i < 999; ++i)
            literals << "S-RAW: x {1}\\r\\ny";
        QTest::newRow("response of 1001 literals")
            << login + literals + QStringList{"S-RAW: x {1}\\r\\n", "CLOSE"}
            << "The server sent a response with more than 1000 literals." << OpeningBytes;
        QTest::newRow("response of 1000 literals")
            << login + literals + QStringList{"S: )", "S: A1 NO not you"} + NotLoggedIn
            << "The server refused LOGIN: NO not you" << OpeningBytes;
        const QString longest(MaxLine - 6, QLatin1Char('x'));
        QTest::newRow("response line of 8 MiB")
            << QStringList{"S: * BYE " + longest}
            << "The server did not greet with OK: * BYE " + longest << QByteArray();
        QTest::newRow("response line over 8 MiB")
            << QStringList{"S-RAW: * BYE ", QStringLiteral("S-FLOOD: %1 x").arg(MaxLine)}
            << "127.0.0.1 sent a line longer than 8388608 bytes." << QByteArray();
    }

    void bounds()
    {
        QFETCH(QStringList, script);
        QFETCH(QString, error);
        QFETCH(QByteArray, clientBytes);
        ScriptedServer server(script, ScriptedServer::Mode::ImplicitTls, *m_ca);
        server.setSecret(Password);
        qor::ImapClient client;
        QList<QByteArray> fetched;
        QString shown;
        try {
            runLoad(client, server.port(), fetched);
        } catch (const qor::MailError &e) {
            shown = e.description();
        }
        QVERIFY2(shown == error, qPrintable(shown.left(300)));
        QVERIFY2(server.ranToEndWith(clientBytes, 10000), qPrintable(server.failure()));
    }

    // Responses a server would send a gigabyte of: the client gives up early and its memory
    // stays within a few megabytes. Each row runs in a child process of its own whose
    // address space is capped well below that.
    void oversized_data()
    {
        QTest::addColumn<QStringList>("script");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QByteArray>("clientBytes"); // before the goodbye
        const QString flood = QStringLiteral("S-FLOOD: %1 %2");
        const QStringList selected =
            QStringList{"S: * OK ready"} + Opening + QStringList{"S: A1 OK in", "S: A2 OK done"};
        const QByteArray searchBytes = OpeningBytes;
        QTest::newRow("greeting BYE of a gigabyte")
            << QStringList{"S-RAW: * BYE ", flood.arg(1 << 24).arg(QString(64, QLatin1Char('x')))}
            << "127.0.0.1 sent a line longer than 8388608 bytes." << QByteArray();
        QTest::newRow("endless untagged SEARCH responses")
            << selected + QStringList{flood.arg(1 << 26).arg("* SEARCH 1 2 3 4 5 6 7\\r\\n")}
            << "The server's SEARCH response is longer than 8388608 bytes." << searchBytes;
        QTest::newRow("response of endless literals")
            << selected
                   + QStringList{"S-RAW: * 1 FETCH (X {1}\\r\\ny",
                                 flood.arg(1 << 27).arg(" {1}\\r\\ny")}
            << "The server sent a response with more than 1000 literals." << searchBytes;
        QTest::newRow("response of endless empty literals")
            << selected
                   + QStringList{"S-RAW: * 1 FETCH (X {0}\\r\\n",
                                 flood.arg(1 << 27).arg("{0}\\r\\n")}
            << "The server sent a response with more than 1000 literals." << searchBytes;
    }

    void oversized()
    {
        QFETCH(QStringList, script);
        QFETCH(QString, error);
        QFETCH(QByteArray, clientBytes);
        if (!inCappedChild()) {
            runCappedChild("tst_ImapClient");
            return;
        }
        ScriptedServer server(script, ScriptedServer::Mode::ImplicitTls, *m_ca);
        server.setSecret(Password);
        AddressSpaceCap cap(384LL * 1024 * 1024);
        QVERIFY2(cap.isActive(), qPrintable(cap.error()));
        QString shown;
        bool exhausted = false;
        qor::ImapClient client;
        QList<QByteArray> fetched;
        try {
            runLoad(client, server.port(), fetched);
        } catch (const qor::MailError &e) {
            shown = e.description();
        } catch (const std::bad_alloc &) {
            exhausted = true;
        }
        cap.lift();
        QVERIFY2(!exhausted, "the client's memory grew with what the server sent");
        QCOMPARE(shown, error);
        QVERIFY2(server.ranToEnd(30000), qPrintable(server.failure()));
        // The LOGOUT of the goodbye may or may not have reached the flooding server.
        const QByteArray written = server.clientBytes();
        QVERIFY2(written.startsWith(clientBytes), written.left(300).constData());
        QVERIFY2(clientBytes.isEmpty()
                     ? written.isEmpty()
                     : QByteArray("A4 LOGOUT\r\n").startsWith(written.mid(clientBytes.size())),
                 written.left(300).constData());
    }

    // A server that speaks IMAP in clear where TLS is due: the handshake fails and not one
    // byte of IMAP goes out.
    void plainServerRefused()
    {
        ScriptedServer server({"S: * OK plain IMAP here"});
        qor::ImapClient client;
        QVERIFY_EXCEPTION_THROWN(client.connectToServer(QStringLiteral("127.0.0.1"), server.port()),
                                 qor::MailError);
        client.close();
        QVERIFY(server.waitForDone(5000));
        QVERIFY2(!server.clientBytes().contains("LOGIN"), server.clientBytes().constData());
    }

    // The longest SEARCH list the client takes, of the shortest numbers there are: reading it
    // costs the numbers, not an allocation for each. Each row runs in a child process whose
    // address space is capped at 128 MiB beyond the list: the numbers take 32 MiB of that,
    // a byte array for each would take some 200 MiB more.
    void longSearchList_data()
    {
        QTest::addColumn<QByteArray>("unit");
        QTest::newRow("8 MiB of one-digit numbers") << QByteArray(" 7");
        QTest::newRow("8 MiB of ten-digit numbers") << QByteArray(" 4294967295");
    }

    void longSearchList()
    {
        QFETCH(QByteArray, unit);
        if (!inCappedChild()) {
            runCappedChild("tst_ImapClient");
            return;
        }
        const int count = MaxLine / unit.size();
        const QByteArray data = unit.repeated(count);
        AddressSpaceCap cap(128LL * 1024 * 1024);
        QVERIFY2(cap.isActive(), qPrintable(cap.error()));
        QList<quint32> numbers;
        bool exhausted = false;
        try {
            numbers = qor::ImapClient::parseSearchNumbers(data);
        } catch (const std::bad_alloc &) {
            exhausted = true;
        }
        cap.lift();
        QVERIFY2(!exhausted, "reading the list took far more memory than its numbers");
        QCOMPARE(numbers.size(), count);
        const quint32 number = unit.trimmed().toUInt();
        QVERIFY(std::all_of(numbers.cbegin(), numbers.cend(),
                            [number](quint32 n) { return n == number; }));
    }

    // Untagged data as long as the client takes, made of the shortest words there are,
    // while a message is fetched: passing it over costs its line, not an allocation for each
    // word. Runs in a child process whose address space is capped at 128 MiB beyond the
    // data; a byte array for each word would take some 200 MiB.
    void longUntaggedResponse_data()
    {
        QTest::addColumn<QByteArray>("line");
        // The line of the bound, at most: the start, then " 1" as often as it fits.
        auto filled = [](const QByteArray &start) {
            return start + QByteArray(" 1").repeated((MaxLine - start.size()) / 2);
        };
        QTest::newRow("8 MiB of one-digit words during FETCH") << filled("* 1");
        QTest::newRow("8 MiB of one-digit flags during FETCH") << filled("* 1 FETCH (FLAGS (");
    }

    void longUntaggedResponse()
    {
        QFETCH(QByteArray, line);
        if (!inCappedChild()) {
            runCappedChild("tst_ImapClient");
            return;
        }
        const QByteArray message = "Subject: hi\r\n\r\nhello\r\n";
        const QList<QByteArray> reads = {"* OK ready\r\n",
                                         "A1 OK in\r\n",
                                         "A2 OK done\r\n",
                                         "* SEARCH 1\r\nA3 OK done\r\n",
                                         line + "\r\n",
                                         "* 1 FETCH (RFC822 {" + QByteArray::number(message.size())
                                             + "}\r\n" + message + ")\r\nA4 OK done\r\n",
                                         "* BYE bye\r\nA5 OK done\r\n"};
        // In memory: in the capped child, a server thread and its sockets would blur what is
        // measured.
        Transcript transcript;
        qor::ImapClient client(std::make_unique<MemoryChannel>(reads, transcript));
        AddressSpaceCap cap(128LL * 1024 * 1024);
        QVERIFY2(cap.isActive(), qPrintable(cap.error()));
        QList<QByteArray> fetched;
        QString error;
        bool exhausted = false;
        try {
            runLoad(client, 993, fetched);
        } catch (const qor::MailError &e) {
            error = e.description();
        } catch (const std::bad_alloc &) {
            exhausted = true;
        }
        cap.lift();
        QVERIFY2(!exhausted, "passing over the response took far more memory than its line");
        QCOMPARE(error, QString());
        QCOMPARE(fetched, QList<QByteArray>{message});
    }

    // 1.5 GB announced, 64 KiB sent: with the address space capped far below the announced
    // size, a client that reserved the literal up front would die of bad_alloc.
    void absurdLiteralCostsOnlyWhatArrives()
    {
        const QByteArray sent(64 * 1024, 'x');
        ScriptedServer server({"S: * OK ready", "C: A1 LOGIN user \"s3cret-pw\"", "S: A1 OK in",
                               "C: A2 SELECT INBOX", "S: A2 OK done", "C: A3 SEARCH ALL",
                               "S: * SEARCH 1", "S: A3 OK done", "C: A4 FETCH 1 (RFC822)",
                               "S: * 1 FETCH (RFC822 {1500000000}", imapscript::rawStep(sent),
                               "CLOSE"},
                              ScriptedServer::Mode::ImplicitTls, *m_ca);
        AddressSpaceCap cap(768LL * 1024 * 1024);
        QVERIFY2(cap.isActive(), qPrintable(cap.error()));
        QString error;
        qor::ImapClient client;
        QList<QByteArray> fetched;
        try {
            runLoad(client, server.port(), fetched);
        } catch (const qor::MailError &e) {
            error = e.description();
        } catch (const std::bad_alloc &) {
            error = QStringLiteral("bad_alloc");
        }
        cap.lift();
        client.close();
        QVERIFY2(error.contains(QLatin1String("The connection to 127.0.0.1 ended")),
                 qPrintable(error));
        QVERIFY2(server.ranToEnd(5000), qPrintable(server.failure()));
    }

private:
    std::unique_ptr<TestCa> m_ca;
};

QTEST_GUILESS_MAIN(tst_ImapClient)
#include "tst_imapclient.moc"
