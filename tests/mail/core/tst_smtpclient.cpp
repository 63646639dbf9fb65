// SmtpClient against the scripted server, one row per scenario: the exact bytes the client
// wrote, the script used up, and the outcome (sent, or the error's description).
#include <QRegularExpression>
#include <QTest>

#include "mail/core/mailerror.h"
#include "scriptedserver.h"
#include "mail/core/smtpclient.h"
#include "testca.h"

#include <memory>

namespace {

const QString Password = QStringLiteral("s3cret-pw");
// RFC 4616 and LOGIN forms of ann@example.org / s3cret-pw.
const QString PlainResponse = QStringLiteral("AGFubkBleGFtcGxlLm9yZwBzM2NyZXQtcHc=");
const QString LoginUser = QStringLiteral("YW5uQGV4YW1wbGUub3Jn");
const QString LoginPassword = QStringLiteral("czNjcmV0LXB3");
// The example of RFC 2195 §2, with the user "tim" and the password "tanstaaftanstaaf".
const QString CramChallenge =
    QStringLiteral("PDE4OTYuNjk3MTcwOTUyQHBvc3RvZmZpY2UucmVzdG9uLm1jaS5uZXQ+");
const QString CramResponse = QStringLiteral("dGltIGI5MTNhNjAyYzdlZGE3YTQ5NWI0ZTZlNzMzNGQzODkw");

const QByteArray Message = "Subject: t\r\n\r\n.hidden\r\nline\r\n..two\r\n";

QString ehlo()
{
    return QStringLiteral("C: EHLO ") + qor::SmtpClient::heloName(QHostAddress::LocalHost);
}

// Greeting, EHLO, STARTTLS, the handshake and the second EHLO, answered with these lines.
QStringList upToAuth(const QStringList &extensions)
{
    QStringList script{QStringLiteral("S: 220 mx.test ESMTP ready"), ehlo(),
                       QStringLiteral("S: 250-mx.test greets you"),
                       QStringLiteral("S: 250-PIPELINING"), QStringLiteral("S: 250 STARTTLS"),
                       QStringLiteral("C: STARTTLS"), QStringLiteral("S: 220 2.0.0 go ahead"),
                       QStringLiteral("TLS"), ehlo()};
    script << QStringLiteral("S: 250") + (extensions.isEmpty() ? QString() : QStringLiteral("-"))
                  + QStringLiteral("mx.test");
    for (int i = 0; i < extensions.size(); ++i) {
        script << QStringLiteral("S: 250")
                + (i + 1 < extensions.size() ? QLatin1Char('-') : QLatin1Char(' '))
                + extensions.at(i);
    }
    return script;
}

// AUTH LOGIN (user name, then password, each after a 334), answered at the end with `last`.
QStringList loginExchange(const QString &last)
{
    return {QStringLiteral("C: AUTH LOGIN"), QStringLiteral("S: 334 VXNlcm5hbWU6"),
            QStringLiteral("C: ") + LoginUser, QStringLiteral("S: 334 UGFzc3dvcmQ6"),
            QStringLiteral("C: ") + LoginPassword, last};
}

const QStringList PlainOk{QStringLiteral("C: AUTH PLAIN ") + PlainResponse,
                          QStringLiteral("S: 235 2.7.0 Authentication successful")};

QStringList mailFrom(const QString &size = QString())
{
    return {QStringLiteral("C: MAIL FROM:<ann@example.org>") + size,
            QStringLiteral("S: 250 2.1.0 Ok")};
}

const QStringList RcptBob{QStringLiteral("C: RCPT TO:<bob@example.org>"),
                          QStringLiteral("S: 250 2.1.5 Ok")};

// DATA with the message dot-stuffed and the final ".".
const QStringList Data{
    QStringLiteral("C: DATA"),       QStringLiteral("S: 354 End data with <CR><LF>.<CR><LF>"),
    QStringLiteral("C: Subject: t"), QStringLiteral("C: "),
    QStringLiteral("C: ..hidden"),   QStringLiteral("C: line"),
    QStringLiteral("C: ...two"),     QStringLiteral("C: .")};

const QStringList Accepted{QStringLiteral("S: 250 2.0.0 Ok: queued as 4711")};
const QStringList Quit{QStringLiteral("C: QUIT"), QStringLiteral("S: 221 2.0.0 Bye")};

// What the client must have written: every "C:" line, each ended by CR LF.
QByteArray clientLines(const QStringList &script)
{
    QByteArray bytes;
    for (const QString &step : script) {
        if (step.startsWith(QLatin1String("C: ")))
            bytes += step.mid(3).toUtf8() + "\r\n";
    }
    return bytes;
}

// ann@example.org, with the test password, sends the message to bob@example.org.
qor::SmtpSubmission annToBob(const QString &host, quint16 port, const QByteArray &message)
{
    qor::SmtpSubmission submission;
    submission.host = host;
    submission.port = port;
    submission.user = QStringLiteral("ann@example.org");
    submission.password = Password;
    submission.sender = submission.user;
    submission.recipients = QStringList{QStringLiteral("bob@example.org")};
    submission.message = message;
    return submission;
}

} // namespace

class tst_SmtpClient : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        m_ca = std::make_unique<TestCa>();
        QVERIFY2(m_ca->isValid(), qPrintable(m_ca->error()));
        m_ca->installForClients();
    }

    void exchange_data()
    {
        QTest::addColumn<QStringList>("script");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QStringList>("recipients");
        QTest::addColumn<QStringList>("errorMentions"); // empty: the message counts as sent

        const QString ann = QStringLiteral("ann@example.org");
        const QStringList bob{QStringLiteral("bob@example.org")};
        const QStringList sent;
        const QStringList authAll{QStringLiteral("AUTH CRAM-MD5 PLAIN LOGIN")};

        QTest::newRow("PLAIN alone")
            << upToAuth({QStringLiteral("AUTH PLAIN")}) + PlainOk + mailFrom() + RcptBob + Data
                   + Accepted + Quit
            << ann << Password << bob << sent;
        QTest::newRow("LOGIN alone") << upToAuth({QStringLiteral("AUTH LOGIN")})
                + loginExchange(QStringLiteral("S: 235 2.7.0 ok"))
                + mailFrom() + RcptBob + Data + Accepted + Quit
                                     << ann << Password << bob << sent;
        QTest::newRow("CRAM-MD5 alone")
            << upToAuth({QStringLiteral("AUTH CRAM-MD5")})
                + QStringList{QStringLiteral("C: AUTH CRAM-MD5"),
                              QStringLiteral("S: 334 ") + CramChallenge,
                              QStringLiteral("C: ") + CramResponse, QStringLiteral("S: 235 ok")}
                + QStringList{QStringLiteral("C: MAIL FROM:<tim@example.org>"),
                              QStringLiteral("S: 250 ok")}
                + RcptBob + Data + Accepted + Quit
            << QStringLiteral("tim") << QStringLiteral("tanstaaftanstaaf") << bob << sent;
        QTest::newRow("CRAM-MD5 first of all offered, refused, then PLAIN")
            << upToAuth({QStringLiteral("AUTH LOGIN PLAIN CRAM-MD5")})
                   + QStringList{QStringLiteral("C: AUTH CRAM-MD5"),
                                 QStringLiteral("S: 504 5.5.4 mechanism not available")}
                   + PlainOk + mailFrom() + RcptBob + Data + Accepted + Quit
            << ann << Password << bob << sent;
        QTest::newRow("all mechanisms refused")
            << upToAuth(authAll)
                + QStringList{QStringLiteral("C: AUTH CRAM-MD5"),
                              QStringLiteral("S: 334 ") + CramChallenge,
                              QStringLiteral("C: "
                                             "YW5uQGV4YW1wbGUub3JnIDEzM2MxMTEyYzcyOGE2Nzg2MTJjMzgzY"
                                             "TZjZDg4MGJj"),
                              QStringLiteral("S: 535 5.7.8 cram: bad credentials")}
                + QStringList{QStringLiteral("C: AUTH PLAIN ") + PlainResponse,
                              QStringLiteral("S: 535 5.7.8 plain: bad credentials")}
                + loginExchange(QStringLiteral("S: 535 5.7.8 login: bad credentials"))
            << ann << Password << bob
            << QStringList{"AUTH CRAM-MD5: 535 5.7.8 cram: bad credentials",
                           "AUTH PLAIN: 535 5.7.8 plain: bad credentials",
                           "AUTH LOGIN: 535 5.7.8 login: bad credentials"};
        QTest::newRow("LOGIN refused at the user name, no mechanism left")
            << upToAuth({QStringLiteral("AUTH LOGIN")})
                + QStringList{QStringLiteral("C: AUTH LOGIN"),
                              QStringLiteral("S: 334 VXNlcm5hbWU6"),
                              QStringLiteral("C: ") + LoginUser,
                              QStringLiteral("S: 535 5.7.8 no such user")}
            << ann << Password << bob << QStringList{"AUTH LOGIN: 535 5.7.8 no such user"};
        QTest::newRow("PLAIN answered with a challenge: cancelled with *, then LOGIN")
            << upToAuth({QStringLiteral("AUTH PLAIN LOGIN")})
                + QStringList{QStringLiteral("C: AUTH PLAIN ") + PlainResponse,
                              QStringLiteral("S: 334 "),
                              QStringLiteral("C: *"),
                              QStringLiteral("S: 501 5.7.0 cancelled")}
                + loginExchange(QStringLiteral("S: 235 2.7.0 ok"))
                + mailFrom() + RcptBob + Data + Accepted + Quit
            << ann << Password << bob << sent;
        QTest::newRow("refusal that quotes the credentials")
            << upToAuth({QStringLiteral("AUTH PLAIN LOGIN")})
                   + QStringList{QStringLiteral("C: AUTH PLAIN ") + PlainResponse,
                                 QStringLiteral("S: 535 5.7.8 bad: ") + PlainResponse}
                   + loginExchange(QStringLiteral("S: 535 5.7.8 bad: ") + LoginPassword
                                     + QStringLiteral(" is ") + Password)
            << ann << Password << bob
            << QStringList{"AUTH PLAIN: 535 5.7.8 bad: [hidden]",
                           "AUTH LOGIN: 535 5.7.8 bad: [hidden] is [hidden]"};
        QTest::newRow("broken reply that quotes the credentials")
            << upToAuth({QStringLiteral("AUTH PLAIN")})
                   + QStringList{QStringLiteral("C: AUTH PLAIN ") + PlainResponse,
                                 QStringLiteral("S: you sent ") + PlainResponse
                                     + QStringLiteral(" and ") + Password}
            << ann << Password << bob
            << QStringList{"not an SMTP reply", "you sent [hidden] and [hidden]"};
        QTest::newRow("no AUTH offered")
            << upToAuth({QStringLiteral("SIZE 1000")}) << ann << Password << bob
            << QStringList{"does not offer a login"};
        QTest::newRow("only unknown mechanisms offered")
            << upToAuth({QStringLiteral("AUTH GSSAPI XOAUTH2")}) << ann << Password << bob
            << QStringList{"none of the login methods", "GSSAPI XOAUTH2"};
        QTest::newRow("SIZE offered")
            << upToAuth({QStringLiteral("SIZE 10240000"), QStringLiteral("AUTH PLAIN")}) + PlainOk
                   + mailFrom(QStringLiteral(" SIZE=") + QString::number(Message.size())) + RcptBob
                   + Data + Accepted + Quit
            << ann << Password << bob << sent;
        QTest::newRow("old AUTH= form and 8BITMIME, no SIZE")
            << upToAuth({QStringLiteral("8BITMIME"), QStringLiteral("AUTH=PLAIN")}) + PlainOk
                   + mailFrom() + RcptBob + Data + Accepted + Quit
            << ann << Password << bob << sent;
        QTest::newRow("MAIL refused")
            << upToAuth({QStringLiteral("AUTH PLAIN")}) + PlainOk
                + QStringList{QStringLiteral("C: MAIL FROM:<ann@example.org>"),
                              QStringLiteral(
                                  "S: 553 5.7.1 <ann@example.org>: Sender address rejected")}
            << ann << Password << bob
            << QStringList{"MAIL FROM:<ann@example.org>",
                           "553 5.7.1 <ann@example.org>: Sender address rejected"};
        QTest::newRow("one of two recipients refused")
            << upToAuth({QStringLiteral("AUTH PLAIN")}) + PlainOk + mailFrom()
                   + QStringList{QStringLiteral("C: RCPT TO:<nobody@example.org>"),
                                 QStringLiteral("S: 550 5.1.1 <nobody@example.org>: User unknown")}
                   + RcptBob + Data + Accepted + Quit
            << ann << Password << QStringList{"nobody@example.org", "bob@example.org"} << sent;
        QTest::newRow("every recipient refused")
            << upToAuth({QStringLiteral("AUTH PLAIN")}) + PlainOk + mailFrom()
                   + QStringList{QStringLiteral("C: RCPT TO:<nobody@example.org>"),
                                 QStringLiteral("S: 550 5.1.1 User unknown"),
                                 QStringLiteral("C: RCPT TO:<bob@example.org>"),
                                 QStringLiteral("S: 452-4.2.2 Mailbox full"),
                                 QStringLiteral("S: 452 4.2.2 try later")}
            << ann << Password << QStringList{"nobody@example.org", "bob@example.org"}
            << QStringList{"<nobody@example.org>: 550 5.1.1 User unknown",
                           "<bob@example.org>: 452-4.2.2 Mailbox full\n452 4.2.2 try later"};
        QTest::newRow("DATA refused")
            << upToAuth({QStringLiteral("AUTH PLAIN")}) + PlainOk + mailFrom() + RcptBob
                + QStringList{QStringLiteral("C: DATA"),
                              QStringLiteral("S: 554 5.5.1 No valid recipients")}
            << ann << Password << bob << QStringList{"DATA", "554 5.5.1 No valid recipients"};
        QTest::newRow("message refused after the data")
            << upToAuth({QStringLiteral("AUTH PLAIN")}) + PlainOk + mailFrom() + RcptBob + Data
                   + QStringList{QStringLiteral("S: 552 5.3.4 Message too big")}
            << ann << Password << bob << QStringList{"552 5.3.4 Message too big"};
        QTest::newRow("connection dropped after the data's 250")
            << upToAuth({QStringLiteral("AUTH PLAIN")}) + PlainOk + mailFrom() + RcptBob + Data
                   + Accepted + QStringList{QStringLiteral("C: QUIT"), QStringLiteral("CLOSE")}
            << ann << Password << bob << sent;
        QTest::newRow("QUIT answered with an error")
            << upToAuth({QStringLiteral("AUTH PLAIN")}) + PlainOk + mailFrom() + RcptBob + Data
                + Accepted + QStringList{QStringLiteral("C: QUIT"), QStringLiteral("S: 500 what")}
            << ann << Password << bob << sent;
        QTest::newRow("EHLO refused, HELO, then no STARTTLS")
            << QStringList{QStringLiteral("S: 220 old.test SMTP"), ehlo(),
                           QStringLiteral("S: 502 5.5.2 Error: command not recognized"),
                           QStringLiteral("C: HELO ")
                               + qor::SmtpClient::heloName(QHostAddress::LocalHost),
                           QStringLiteral("S: 250 old.test")}
            << ann << Password << bob << QStringList{"does not offer STARTTLS"};
        QTest::newRow("no STARTTLS: nothing but EHLO crosses")
            << QStringList{QStringLiteral("S: 220 mx.test ESMTP"), ehlo(),
                           QStringLiteral("S: 250-mx.test"),
                           QStringLiteral("S: 250-AUTH PLAIN LOGIN"),
                           QStringLiteral("S: 250 SIZE 1000")}
            << ann << Password << bob << QStringList{"does not offer STARTTLS"};
        QTest::newRow("STARTTLS refused")
            << QStringList{QStringLiteral("S: 220 mx.test ESMTP"),
                           ehlo(),
                           QStringLiteral("S: 250-mx.test"),
                           QStringLiteral("S: 250 STARTTLS"),
                           QStringLiteral("C: STARTTLS"),
                           QStringLiteral("S: 454 4.7.0 TLS not available")}
            << ann << Password << bob << QStringList{"STARTTLS", "454 4.7.0 TLS not available"};
        QTest::newRow("greeting is no 220")
            << QStringList{QStringLiteral("S: 554 5.3.2 go away")} << ann << Password << bob
            << QStringList{"554 5.3.2 go away"};
        QTest::newRow("greeting that is not SMTP")
            << QStringList{QStringLiteral("S: * OK IMAP4rev1 ready")} << ann << Password << bob
            << QStringList{"not an SMTP reply", "* OK IMAP4rev1"};
        QTest::newRow("non-ascii password: no AUTH is sent")
            << upToAuth({QStringLiteral("AUTH PLAIN")}) << ann << QString::fromUtf8("pässwort")
            << bob << QStringList{"ASCII"};
        QTest::newRow("non-ascii user: no AUTH is sent")
            << upToAuth({QStringLiteral("AUTH PLAIN")}) << QString::fromUtf8("Jörg <j@example.org>")
            << Password << bob << QStringList{"ASCII"};
        QTest::newRow("connection dropped before the data's reply")
            << upToAuth({QStringLiteral("AUTH PLAIN")}) + PlainOk + mailFrom() + RcptBob + Data
                   + QStringList{QStringLiteral("CLOSE")}
            << ann << Password << bob << QStringList{"ended"};
    }

    void exchange()
    {
        QFETCH(QStringList, script);
        QFETCH(QString, user);
        QFETCH(QString, password);
        QFETCH(QStringList, recipients);
        QFETCH(QStringList, errorMentions);

        ScriptedServer server(script, ScriptedServer::Mode::Plain, *m_ca);
        server.setSecret(password.toUtf8());
        qor::SmtpSubmission submission;
        submission.host = QStringLiteral("localhost");
        submission.port = server.port();
        submission.user = user;
        submission.password = password;
        submission.sender = user.contains(QLatin1Char('@')) && !user.contains(QLatin1Char('<'))
            ? user
            : QStringLiteral("tim@example.org");
        submission.recipients = recipients;
        submission.message = Message;

        QString error;
        try {
            qor::SmtpClient::submit(submission);
        } catch (const qor::MailError &e) {
            error = e.description();
        }
        QVERIFY2(server.waitForDone(10000), "the scripted server did not finish");
        QVERIFY2(server.scriptUsedUp(), qPrintable(server.failure()));
        const QByteArray written = server.redact(server.clientBytes());
        QCOMPARE(written, server.redact(clientLines(script)));

        QVERIFY2(!error.contains(password), "the password is in the error text");
        const QString shown = QString::fromUtf8(server.redact(error.toUtf8()));
        if (errorMentions.isEmpty()) {
            QVERIFY2(error.isEmpty(), qPrintable(shown));
        } else {
            QVERIFY2(!error.isEmpty(), "the exchange did not fail");
            for (const QString &part : errorMentions)
                QVERIFY2(error.contains(part), qPrintable(shown));
            QVERIFY2(!error.contains(PlainResponse) && !error.contains(LoginPassword),
                     "the AUTH exchange is in the error text");
        }
    }

    // Replies that are no SMTP: the client fails with a description, never crashes or hangs.
    void malformedReplies_data()
    {
        QTest::addColumn<QStringList>("script");
        QTest::newRow("short code") << QStringList{"S: 22 hi", "CLOSE"};
        QTest::newRow("four digits") << QStringList{"S: 2200 hi", "CLOSE"};
        QTest::newRow("letters") << QStringList{"S: abc", "CLOSE"};
        QTest::newRow("empty line") << QStringList{"S: ", "CLOSE"};
        QTest::newRow("continued, then closed") << QStringList{"S: 220-first", "CLOSE"};
        QTest::newRow("line without end, then closed") << QStringList{"S-RAW: 220 hi", "CLOSE"};
        QTest::newRow("NUL and high bytes") << QStringList{"S-RAW: 2\x00\xff\r\n", "CLOSE"};
        QTest::newRow("EHLO reply cut off")
            << QStringList{"S: 220 ok", ehlo(), "S: 250-mx.test", "S: 250-STARTTLS", "CLOSE"};
        QTest::newRow("a line that never ends")
            << QStringList{QStringLiteral("S-RAW: 220 ") + QString(300000, QLatin1Char('x')), "CLOSE"};
        QTest::newRow("very long line")
            << QStringList{QStringLiteral("S: 220 ") + QString(60000, QLatin1Char('x')), ehlo(),
                           "S: 250-x", "S-RAW: 250-" + QString(100000, QLatin1Char('y')), "CLOSE"};
    }

    void malformedReplies()
    {
        QFETCH(QStringList, script);
        ScriptedServer server(script);
        const qor::SmtpSubmission submission =
            annToBob(QStringLiteral("127.0.0.1"), server.port(), Message);
        QString error;
        try {
            qor::SmtpClient::submit(submission);
        } catch (const qor::MailError &e) {
            error = e.description();
        }
        QVERIFY(server.waitForDone(10000));
        QVERIFY2(server.scriptUsedUp(), qPrintable(server.failure()));
        QVERIFY(!error.isEmpty());
        QVERIFY(!error.contains(Password));
    }

    void emptyServerFieldMakesNoConnection()
    {
        qor::SmtpSubmission submission;
        submission.password = Password;
        submission.sender = QStringLiteral("a@b.example");
        submission.recipients = QStringList{QStringLiteral("c@d.example")};
        submission.message = Message;
        try {
            qor::SmtpClient::submit(submission);
            QFAIL("a submission without a server succeeded");
        } catch (const qor::MailError &e) {
            QVERIFY2(e.description().contains(QLatin1String("SMTP server")),
                     qPrintable(e.description()));
        }
    }

    void unsafeEnvelopeAddress_data()
    {
        QTest::addColumn<QString>("sender");
        QTest::addColumn<QStringList>("recipients");
        QTest::newRow("line break in the sender")
            << QStringLiteral("ann@example.org>\r\nRCPT TO:<eve@example.org")
            << QStringList{"bob@example.org"};
        QTest::newRow("line break in a recipient")
            << QStringLiteral("ann@example.org") << QStringList{"bob@example.org>\nDATA"};
        QTest::newRow("non-ascii recipient") << QStringLiteral("ann@example.org")
                                             << QStringList{QString::fromUtf8("bö@example.org")};
        QTest::newRow("empty sender") << QString() << QStringList{"bob@example.org"};
    }

    void unsafeEnvelopeAddress()
    {
        QFETCH(QString, sender);
        QFETCH(QStringList, recipients);
        // Refused before MAIL: after the login the server hears nothing more.
        const QStringList script = upToAuth({QStringLiteral("AUTH PLAIN")}) + PlainOk;
        ScriptedServer server(script, ScriptedServer::Mode::Plain, *m_ca);
        server.setSecret(Password.toUtf8());
        QString error;
        try {
            qor::SmtpClient client;
            client.connectToServer(QStringLiteral("127.0.0.1"), server.port());
            client.startTls();
            client.login(QStringLiteral("ann@example.org"), Password);
            client.sendMail(sender, recipients, Message);
        } catch (const qor::MailError &e) {
            error = e.description();
        }
        QVERIFY(server.waitForDone(10000));
        QVERIFY2(server.scriptUsedUp(), qPrintable(server.failure()));
        QCOMPARE(server.redact(server.clientBytes()), server.redact(clientLines(script)));
        QVERIFY2(!error.isEmpty(), "an unsafe envelope address was sent");
        QVERIFY2(!error.contains(QLatin1Char('\n')) && !error.contains(QLatin1Char('\r')),
                 qPrintable(error));
    }

    void untrustedServerGetsNoCredentials()
    {
        TestCa stranger;
        QVERIFY2(stranger.isValid(), qPrintable(stranger.error()));
        const QStringList script{QStringLiteral("S: 220 mx.test"),
                                 ehlo(),
                                 QStringLiteral("S: 250-mx.test"),
                                 QStringLiteral("S: 250 STARTTLS"),
                                 QStringLiteral("C: STARTTLS"),
                                 QStringLiteral("S: 220 go ahead"),
                                 QStringLiteral("TLS")};
        ScriptedServer server(script, ScriptedServer::Mode::Plain, stranger);
        server.setSecret(Password.toUtf8());
        server.setStepTimeout(3000);
        const qor::SmtpSubmission submission =
            annToBob(QStringLiteral("localhost"), server.port(), Message);
        QString error;
        try {
            qor::SmtpClient::submit(submission);
        } catch (const qor::MailError &e) {
            error = e.description();
        }
        QVERIFY(server.waitForDone(10000));
        QVERIFY2(error.contains(QLatin1String("certificate"), Qt::CaseInsensitive),
                 qPrintable(error));
        QCOMPARE(server.redact(server.clientBytes()), clientLines(script));
    }

    void heloName()
    {
        const QString v4 = qor::SmtpClient::heloName(QHostAddress::LocalHost);
        const QString v6 = qor::SmtpClient::heloName(QHostAddress::LocalHostIPv6);
        static const QRegularExpression fqdn(QStringLiteral("^[A-Za-z0-9-]+(\\.[A-Za-z0-9-]+)+$"));
        if (fqdn.match(v4).hasMatch()) {
            QCOMPARE(v6, v4); // a name does not depend on the connection
        } else {
            QCOMPARE(v4, QStringLiteral("[127.0.0.1]"));
            QCOMPARE(v6, QStringLiteral("[IPv6:::1]"));
            QCOMPARE(qor::SmtpClient::heloName(QHostAddress(QStringLiteral("::ffff:192.0.2.7"))),
                     QStringLiteral("[192.0.2.7]"));
        }
    }

    void largeMessageIsStuffedWhole()
    {
        // Over a megabyte in lines of every length, a third of them beginning with ".", so
        // that the client's write chunks end at all kinds of places.
        QByteArray message;
        QStringList dataLines;
        for (int i = 0; message.size() < 1024 * 1024; ++i) {
            const QByteArray line = (i % 3 == 0 ? "." : "") + QByteArray(i % 97, 'x');
            message += line + "\r\n";
            dataLines << QStringLiteral("C: ")
                    + (line.startsWith('.') ? QStringLiteral(".") : QString())
                    + QString::fromLatin1(line);
        }
        const QStringList script = upToAuth({QStringLiteral("AUTH PLAIN")}) + PlainOk + mailFrom()
            + RcptBob + QStringList{QStringLiteral("C: DATA"), QStringLiteral("S: 354 go")}
            + dataLines + QStringList{QStringLiteral("C: .")} + Accepted + Quit;
        ScriptedServer server(script, ScriptedServer::Mode::Plain, *m_ca);
        server.setSecret(Password.toUtf8());
        const qor::SmtpSubmission submission =
            annToBob(QStringLiteral("localhost"), server.port(), message);
        try {
            qor::SmtpClient::submit(submission);
        } catch (const qor::MailError &e) {
            QFAIL(qPrintable(e.description()));
        }
        QVERIFY(server.waitForDone(30000));
        QVERIFY2(server.scriptUsedUp(), qPrintable(server.failure()));
        QVERIFY(server.clientBytes() == clientLines(script)); // too long to print on a mismatch
    }

private:
    std::unique_ptr<TestCa> m_ca;
};

QTEST_GUILESS_MAIN(tst_SmtpClient)
#include "tst_smtpclient.moc"
