// SmtpClient against the scripted server, one row per scenario: the exact bytes the client
// wrote, the script used up, and the outcome (sent, or the error's description). Servers that
// quote the password, flood the client, or answer out of the protocol; addresses and message
// bytes refused before anything is sent.
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTest>

#include "mail/core/excerpt.h"
#include "mail/core/mailerror.h"
#include "faultyrelay.h"
#include "scriptedserver.h"
#include "mail/core/smtpclient.h"
#include "memorycap.h"
#include "smtpscript.h"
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

// A padded reply's record is at least this long; no other record that crosses is.
constexpr int CorruptedRecordSize = 600;
// How long a server holds a connection open without a word before it gives up.
constexpr int HoldOpenMs = 30000;

using smtpscript::ehlo;

// Greeting, EHLO, STARTTLS, the handshake and the second EHLO, answered with these lines.
QStringList upToAuth(const QStringList &extensions)
{
    return QStringList{QStringLiteral("S: 220 mx.test ESMTP ready")}
           + smtpscript::ehloExchange({QStringLiteral("mx.test greets you"),
                                       QStringLiteral("PIPELINING"), QStringLiteral("STARTTLS")})
           + smtpscript::startTls(QStringLiteral("220 2.0.0 go ahead"))
           + smtpscript::ehloExchange(QStringList{QStringLiteral("mx.test")} + extensions);
}

// AUTH LOGIN as ann@example.org with the test password, answered at the end with `last`.
QStringList loginExchange(const QString &last)
{
    return smtpscript::authLogin(LoginUser, LoginPassword, last);
}

const QStringList PlainOk =
    smtpscript::authPlain(PlainResponse, QStringLiteral("235 2.7.0 Authentication successful"));

QStringList mailFrom(const QString &size = QString())
{
    return smtpscript::command(QStringLiteral("MAIL FROM:<ann@example.org>") + size,
                               QStringLiteral("250 2.1.0 Ok"));
}

const QStringList RcptBob = smtpscript::command(QStringLiteral("RCPT TO:<bob@example.org>"),
                                                QStringLiteral("250 2.1.5 Ok"));

// DATA with the message dot-stuffed and the final ".".
const QStringList Data{
    QStringLiteral("C: DATA"),       QStringLiteral("S: 354 End data with <CR><LF>.<CR><LF>"),
    QStringLiteral("C: Subject: t"), QStringLiteral("C: "),
    QStringLiteral("C: ..hidden"),   QStringLiteral("C: line"),
    QStringLiteral("C: ...two"),     QStringLiteral("C: .")};

const QStringList Accepted{QStringLiteral("S: 250 2.0.0 Ok: queued as 4711")};

// MAIL from ann@example.org, RCPT for each recipient and DATA as one pipelined group
// (RFC 2920): the lines in one read, and only then the server's replies, one per command.
QStringList pipelinedGroup(const QStringList &recipients, const QStringList &replies,
                           const QString &size = QString())
{
    QStringList steps{QStringLiteral("C: MAIL FROM:<ann@example.org>") + size};
    for (const QString &recipient : recipients)
        steps << QStringLiteral("C+: RCPT TO:<%1>").arg(recipient);
    steps << QStringLiteral("C+: DATA");
    for (const QString &reply : replies)
        steps << QStringLiteral("S: ") + reply;
    return steps;
}

// After DATA's 354 with PIPELINING: the message dot-stuffed, the final "." and QUIT in one read.
const QStringList DataWithQuit{QStringLiteral("C: Subject: t"), QStringLiteral("C+: "),
                               QStringLiteral("C+: ..hidden"),  QStringLiteral("C+: line"),
                               QStringLiteral("C+: ...two"),    QStringLiteral("C+: ."),
                               QStringLiteral("C+: QUIT")};
const QStringList Bye{QStringLiteral("S: 221 2.0.0 Bye")};
const QStringList Quit =
    smtpscript::command(QStringLiteral("QUIT"), QStringLiteral("221 2.0.0 Bye"));

// A password whose forms the servers below quote back, and those forms: as typed, as AUTH
// LOGIN sends it, as AUTH PLAIN sends it with ann@example.org (RFC 4616), each Base64 form
// with and without its padding.
const QByteArray Secret = "Kx9-vaultpass";
const QByteArray LoginSecret = Secret.toBase64();
const QByteArray PlainForm = QByteArray(1, '\0') + "ann@example.org" + '\0' + Secret;
const QByteArray PlainSecret = PlainForm.toBase64();
const QList<QByteArray> SecretForms = {Secret, LoginSecret,
                                       Secret.toBase64(QByteArray::OmitTrailingEquals), PlainSecret,
                                       PlainForm.toBase64(QByteArray::OmitTrailingEquals)};

// The first 6-character piece of a secret form that the text shows, or an empty text.
QString leakedPiece(const QString &text)
{
    for (const QByteArray &form : SecretForms) {
        for (int i = 0; i + 6 <= form.size(); ++i) {
            if (text.contains(QString::fromLatin1(form.mid(i, 6)), Qt::CaseInsensitive))
                return QStringLiteral("a piece of a secret form at %1 of %2")
                    .arg(i)
                    .arg(form.size());
        }
    }
    return QString();
}

// The outcome of one submission: the error's description, or the recipients refused.
struct Outcome
{
    QString error;
    QStringList refused; // "address: reply"
};

Outcome submitTo(const qor::SmtpSubmission &submission)
{
    Outcome outcome;
    try {
        for (const qor::SmtpClient::RefusedRecipient &r : qor::SmtpClient::submit(submission))
            outcome.refused << r.address + QStringLiteral(": ") + r.reply;
    } catch (const qor::MailError &e) {
        outcome.error = e.description();
    }
    return outcome;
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
    void initTestCase() { setUpClientCa(m_ca); }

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

        QTest::newRow("PLAIN alone") << upToAuth({QStringLiteral("AUTH PLAIN")}) + PlainOk
                                            + mailFrom() + RcptBob + Data + Accepted + Quit
                                     << ann << Password << bob << sent;
        QTest::newRow("LOGIN alone") << upToAuth({QStringLiteral("AUTH LOGIN")})
                                            + loginExchange(QStringLiteral("235 2.7.0 ok"))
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
                                 QStringLiteral(
                                     "C: "
                                     "YW5uQGV4YW1wbGUub3JnIDEzM2MxMTEyYzcyOGE2Nzg2MTJjMzgzY"
                                     "TZjZDg4MGJj"),
                                 QStringLiteral("S: 535 5.7.8 cram: bad credentials")}
                   + QStringList{QStringLiteral("C: AUTH PLAIN ") + PlainResponse,
                                 QStringLiteral("S: 535 5.7.8 plain: bad credentials")}
                   + loginExchange(QStringLiteral("535 5.7.8 login: bad credentials")) + Quit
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
                   + Quit
            << ann << Password << bob << QStringList{"AUTH LOGIN: 535 5.7.8 no such user"};
        QTest::newRow("PLAIN answered with a challenge: cancelled with *, then LOGIN")
            << upToAuth({QStringLiteral("AUTH PLAIN LOGIN")})
                   + QStringList{QStringLiteral("C: AUTH PLAIN ") + PlainResponse,
                                 QStringLiteral("S: 334 "), QStringLiteral("C: *"),
                                 QStringLiteral("S: 501 5.7.0 cancelled")}
                   + loginExchange(QStringLiteral("235 2.7.0 ok")) + mailFrom() + RcptBob + Data
                   + Accepted + Quit
            << ann << Password << bob << sent;
        QTest::newRow("refusal that quotes the credentials")
            << upToAuth({QStringLiteral("AUTH PLAIN LOGIN")})
                   + QStringList{QStringLiteral("C: AUTH PLAIN ") + PlainResponse,
                                 QStringLiteral("S: 535 5.7.8 bad: ") + PlainResponse}
                   + loginExchange(QStringLiteral("535 5.7.8 bad: ") + LoginPassword
                                   + QStringLiteral(" is ") + Password)
                   + Quit
            << ann << Password << bob
            << QStringList{"AUTH PLAIN: 535 5.7.8 bad: [hidden]",
                           "AUTH LOGIN: 535 5.7.8 bad: [hidden] is [hidden]"};
        QTest::newRow("broken reply that quotes the credentials")
            << upToAuth({QStringLiteral("AUTH PLAIN")})
                   + QStringList{QStringLiteral("C: AUTH PLAIN ") + PlainResponse,
                                 QStringLiteral("S: you sent ") + PlainResponse
                                     + QStringLiteral(" and ") + Password}
                   + Quit
            << ann << Password << bob
            << QStringList{"not an SMTP reply", "you sent [hidden] and [hidden]"};
        QTest::newRow("no AUTH offered")
            << upToAuth({QStringLiteral("SIZE 1000")}) + Quit << ann << Password << bob
            << QStringList{"does not offer a login"};
        QTest::newRow("only unknown mechanisms offered")
            << upToAuth({QStringLiteral("AUTH GSSAPI XOAUTH2")}) + Quit << ann << Password << bob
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
                   + Quit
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
                   + Quit
            << ann << Password << QStringList{"nobody@example.org", "bob@example.org"}
            << QStringList{"<nobody@example.org>: 550 5.1.1 User unknown",
                           "<bob@example.org>: 452-4.2.2 Mailbox full\n452 4.2.2 try later"};
        QTest::newRow("DATA refused")
            << upToAuth({QStringLiteral("AUTH PLAIN")}) + PlainOk + mailFrom() + RcptBob
                   + QStringList{QStringLiteral("C: DATA"),
                                 QStringLiteral("S: 554 5.5.1 No valid recipients")}
                   + Quit
            << ann << Password << bob << QStringList{"DATA", "554 5.5.1 No valid recipients"};
        QTest::newRow("message refused after the data")
            << upToAuth({QStringLiteral("AUTH PLAIN")}) + PlainOk + mailFrom() + RcptBob + Data
                   + QStringList{QStringLiteral("S: 552 5.3.4 Message too big")} + Quit
            << ann << Password << bob << QStringList{"552 5.3.4 Message too big"};
        QTest::newRow("connection dropped after the data's 250")
            << upToAuth({QStringLiteral("AUTH PLAIN")}) + PlainOk + mailFrom() + RcptBob + Data
                   + Accepted + QStringList{QStringLiteral("C: QUIT"), QStringLiteral("CLOSE")}
            << ann << Password << bob << sent;
        QTest::newRow("QUIT answered with an error")
            << upToAuth({QStringLiteral("AUTH PLAIN")}) + PlainOk + mailFrom() + RcptBob + Data
                   + Accepted
                   + QStringList{QStringLiteral("C: QUIT"), QStringLiteral("S: 500 what")}
            << ann << Password << bob << sent;
        QTest::newRow("EHLO refused, HELO, then no STARTTLS")
            << QStringList{QStringLiteral("S: 220 old.test SMTP"), ehlo(),
                           QStringLiteral("S: 502 5.5.2 Error: command not recognized"),
                           QStringLiteral("C: HELO ")
                               + qor::SmtpClient::heloName(QHostAddress::LocalHost),
                           QStringLiteral("S: 250 old.test")}
                   + Quit
            << ann << Password << bob << QStringList{"does not offer STARTTLS"};
        QTest::newRow("no STARTTLS: nothing but EHLO and QUIT cross")
            << QStringList{QStringLiteral("S: 220 mx.test ESMTP"), ehlo(),
                           QStringLiteral("S: 250-mx.test"),
                           QStringLiteral("S: 250-AUTH PLAIN LOGIN"),
                           QStringLiteral("S: 250 SIZE 1000")}
                   + Quit
            << ann << Password << bob << QStringList{"does not offer STARTTLS"};
        QTest::newRow("STARTTLS refused")
            << QStringList{QStringLiteral("S: 220 mx.test ESMTP"),
                           ehlo(),
                           QStringLiteral("S: 250-mx.test"),
                           QStringLiteral("S: 250 STARTTLS"),
                           QStringLiteral("C: STARTTLS"),
                           QStringLiteral("S: 454 4.7.0 TLS not available")}
                   + Quit
            << ann << Password << bob << QStringList{"STARTTLS", "454 4.7.0 TLS not available"};
        QTest::newRow("greeting is no 220")
            << QStringList{QStringLiteral("S: 554 5.3.2 go away")} + Quit << ann << Password << bob
            << QStringList{"554 5.3.2 go away"};
        QTest::newRow("greeting that is not SMTP")
            << QStringList{QStringLiteral("S: * OK IMAP4rev1 ready")} << ann << Password << bob
            << QStringList{"not an SMTP reply", "* OK IMAP4rev1"};
        QTest::newRow("non-ascii password: no AUTH is sent")
            << upToAuth({QStringLiteral("AUTH PLAIN")}) + Quit << ann
            << QString::fromUtf8("pässwort") << bob << QStringList{"ASCII"};
        QTest::newRow("non-ascii user: no AUTH is sent")
            << upToAuth({QStringLiteral("AUTH PLAIN")}) + Quit
            << QString::fromUtf8("Jörg <j@example.org>") << Password << bob << QStringList{"ASCII"};
        // PIPELINING offered after TLS (before it, as upToAuth() offers it, it counts for
        // nothing): the same judgements as the rows above, in fewer round trips.
        const QStringList pipelining{QStringLiteral("PIPELINING"), QStringLiteral("AUTH PLAIN")};
        const QStringList nobodyAndBob{"nobody@example.org", "bob@example.org"};
        const QString mailOk = QStringLiteral("250 2.1.0 Ok");
        const QString rcptOk = QStringLiteral("250 2.1.5 Ok");
        const QString goAhead = QStringLiteral("354 End data with <CR><LF>.<CR><LF>");
        QTest::newRow("pipelined: MAIL, RCPT and DATA in one write, QUIT with the final dot")
            << upToAuth(pipelining) + PlainOk + pipelinedGroup(bob, {mailOk, rcptOk, goAhead})
                   + DataWithQuit + Accepted + Bye
            << ann << Password << bob << sent;
        QTest::newRow("pipelined: SIZE offered")
            << upToAuth(pipelining + QStringList{QStringLiteral("SIZE 10240000")}) + PlainOk
                   + pipelinedGroup(bob, {mailOk, rcptOk, goAhead},
                                    QStringLiteral(" SIZE=") + QString::number(Message.size()))
                   + DataWithQuit + Accepted + Bye
            << ann << Password << bob << sent;
        QTest::newRow("pipelined: one of two recipients refused")
            << upToAuth(pipelining) + PlainOk
                   + pipelinedGroup(
                       nobodyAndBob,
                       {mailOk, "550 5.1.1 <nobody@example.org>: User unknown", rcptOk, goAhead})
                   + DataWithQuit + Accepted + Bye
            << ann << Password << nobodyAndBob << sent;
        QTest::newRow("pipelined: every recipient refused, DATA answered 354: a lone dot")
            << upToAuth(pipelining) + PlainOk
                   + pipelinedGroup(nobodyAndBob,
                                    {mailOk, "550 5.1.1 User unknown", "452-4.2.2 Mailbox full",
                                     "452 4.2.2 try later", goAhead})
                   + QStringList{QStringLiteral("C: ."),
                                 QStringLiteral("S: 554 5.5.1 No valid recipients")}
                   + Quit
            << ann << Password << nobodyAndBob
            << QStringList{"<nobody@example.org>: 550 5.1.1 User unknown",
                           "<bob@example.org>: 452-4.2.2 Mailbox full\n452 4.2.2 try later"};
        QTest::newRow("pipelined: every recipient refused, DATA answered 554")
            << upToAuth(pipelining) + PlainOk
                   + pipelinedGroup(nobodyAndBob,
                                    {mailOk, "550 5.1.1 User unknown", "550 5.1.1 Gone",
                                     "554 5.5.1 Error: no valid recipients"})
                   + Quit
            << ann << Password << nobodyAndBob
            << QStringList{"every recipient", "<nobody@example.org>: 550 5.1.1 User unknown",
                           "<bob@example.org>: 550 5.1.1 Gone"};
        QTest::newRow("pipelined: MAIL refused with 552")
            << upToAuth(pipelining) + PlainOk
                   + pipelinedGroup(bob, {"552 5.3.4 Message size exceeds fixed limit",
                                          "503 5.5.1 Error: need MAIL command",
                                          "554 5.5.1 Error: no valid recipients"})
                   + Quit
            << ann << Password << bob
            << QStringList{"MAIL FROM:<ann@example.org>",
                           "552 5.3.4 Message size exceeds fixed limit"};
        QTest::newRow("pipelined: MAIL refused, then the connection dropped")
            << upToAuth(pipelining) + PlainOk + pipelinedGroup(bob, {"421 4.3.2 Shutting down"})
                   + QStringList{"CLOSE"}
            << ann << Password << bob
            << QStringList{"MAIL FROM:<ann@example.org>", "421 4.3.2 Shutting down"};
        QTest::newRow("pipelined: DATA refused")
            << upToAuth(pipelining) + PlainOk
                   + pipelinedGroup(bob, {mailOk, rcptOk, "554 5.5.1 No valid recipients"}) + Quit
            << ann << Password << bob << QStringList{"DATA", "554 5.5.1 No valid recipients"};
        QTest::newRow("pipelined: message refused after the data, QUIT not sent twice")
            << upToAuth(pipelining) + PlainOk + pipelinedGroup(bob, {mailOk, rcptOk, goAhead})
                   + DataWithQuit + QStringList{QStringLiteral("S: 552 5.3.4 Message too big")}
                   + Bye
            << ann << Password << bob << QStringList{"552 5.3.4 Message too big"};
        QTest::newRow("pipelined: connection dropped after the data's 250")
            << upToAuth(pipelining) + PlainOk + pipelinedGroup(bob, {mailOk, rcptOk, goAhead})
                   + DataWithQuit + Accepted + QStringList{QStringLiteral("CLOSE")}
            << ann << Password << bob << sent;
        QTest::newRow("pipelined: connection dropped before the data's reply")
            << upToAuth(pipelining) + PlainOk + pipelinedGroup(bob, {mailOk, rcptOk, goAhead})
                   + DataWithQuit + QStringList{QStringLiteral("CLOSE")}
            << ann << Password << bob << QStringList{"ended"};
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
        QVERIFY2(server.ranAsScripted(10000), qPrintable(server.failure()));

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
        QTest::newRow("a line that never ends") << QStringList{
            QStringLiteral("S-RAW: 220 ") + QString(300000, QLatin1Char('x')), "CLOSE"};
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
        QVERIFY2(server.ranToEnd(10000), qPrintable(server.failure()));
        QVERIFY(!error.isEmpty());
        QVERIFY(!error.contains(Password));
    }

    // Servers that answer out of the protocol or beyond its bounds, partial refusals, and the
    // QUIT that still ends a session after a failure.
    void faults_data()
    {
        QTest::addColumn<QStringList>("script");
        QTest::addColumn<QStringList>("recipients");
        QTest::addColumn<QString>("error"); // empty: the message counts as sent
        QTest::addColumn<QStringList>("refused"); // of a message sent: "address: reply"

        const QStringList bob{QStringLiteral("bob@example.org")};
        const QStringList plain{QStringLiteral("AUTH PLAIN")};
        const QString differ = QStringLiteral(
            "The server localhost sent a reply whose lines carry different codes:\n");

        QTest::newRow("greeting whose lines disagree: 554, then 220")
            << QStringList{QStringLiteral("S: 554-5.7.1 no entry"),
                           QStringLiteral("S: 220 mx.test ready")}
                   + Quit
            << bob << differ + QStringLiteral("554-5.7.1 no entry\n220 mx.test ready")
            << QStringList();
        QTest::newRow("EHLO reply whose lines disagree: no HELO")
            << QStringList{QStringLiteral("S: 220 mx.test"), ehlo(),
                           QStringLiteral("S: 250-mx.test"), QStringLiteral("S: 550 5.5.1 no")}
                   + Quit
            << bob << differ + QStringLiteral("250-mx.test\n550 5.5.1 no") << QStringList();
        QTest::newRow("data's reply 554 on its first line, 250 on its last")
            << upToAuth(plain) + PlainOk + mailFrom() + RcptBob + Data
                   + QStringList{QStringLiteral("S: 554-5.7.1 rejected as spam"),
                                 QStringLiteral("S: 250 2.0.0 queued")}
                   + Quit
            << bob << differ + QStringLiteral("554-5.7.1 rejected as spam\n250 2.0.0 queued")
            << QStringList();
        QStringList longGreeting;
        for (int i = 1; i <= 100; ++i)
            longGreeting << QStringLiteral("S: 220-line %1").arg(i);
        QTest::newRow("greeting of 101 lines: no QUIT before a greeting")
            << longGreeting + QStringList{QStringLiteral("S: 220 last")} << bob
            << QStringLiteral("The server localhost sent a reply of more than 100 lines.")
            << QStringList();
        QStringList longEhlo{QStringLiteral("S: 220 mx.test"), ehlo()};
        for (int i = 1; i <= 100; ++i)
            longEhlo << QStringLiteral("S: 250-EXTENSION%1").arg(i);
        QTest::newRow("EHLO reply of 101 lines")
            << longEhlo + QStringList{QStringLiteral("S: 250 STARTTLS")} + Quit << bob
            << QStringLiteral("The server localhost sent a reply of more than 100 lines.")
            << QStringList();
        QTest::newRow("reply line one byte over 64 KiB")
            << QStringList{QStringLiteral("S: 220 mx.test"), ehlo(),
                           QStringLiteral("S: 250 ") + QString(65536 - 3, QLatin1Char('x')),
                           QStringLiteral("C: QUIT")}
            << bob << QStringLiteral("localhost sent a line longer than 65536 bytes.")
            << QStringList();
        QTest::newRow("reply line of 64 KiB")
            << QStringList{QStringLiteral("S: 220 mx.test"), ehlo(),
                           QStringLiteral("S: 250-") + QString(65536 - 4, QLatin1Char('x')),
                           QStringLiteral("S: 250 mx.test")}
                   + Quit
            << bob
            << QStringLiteral("The server localhost does not offer STARTTLS, so the connection "
                              "cannot be secured; nothing was sent.")
            << QStringList();
        QTest::newRow("one of two recipients refused")
            << upToAuth(plain) + PlainOk + mailFrom()
                   + QStringList{QStringLiteral("C: RCPT TO:<nobody@example.org>"),
                                 QStringLiteral("S: 550 5.1.1 <nobody@example.org>: User unknown")}
                   + RcptBob + Data + Accepted + Quit
            << QStringList{"nobody@example.org", "bob@example.org"} << QString()
            << QStringList{"nobody@example.org: 550 5.1.1 <nobody@example.org>: User unknown"};
        QTest::newRow("two of three recipients refused, one on two lines")
            << upToAuth(plain) + PlainOk + mailFrom()
                   + QStringList{QStringLiteral("C: RCPT TO:<a@example.org>"),
                                 QStringLiteral("S: 452-4.2.2 Mailbox full"),
                                 QStringLiteral("S: 452 4.2.2 try later")}
                   + RcptBob
                   + QStringList{QStringLiteral("C: RCPT TO:<c@example.org>"),
                                 QStringLiteral("S: 551 5.1.6 moved")}
                   + Data + Accepted + Quit
            << QStringList{"a@example.org", "bob@example.org", "c@example.org"} << QString()
            << QStringList{"a@example.org: 452-4.2.2 Mailbox full\n452 4.2.2 try later",
                           "c@example.org: 551 5.1.6 moved"};
        // A refusal as long as a reply may be is kept as a box would show it, not whole.
        QStringList refusalLines;
        for (int line = 0; line < 99; ++line)
            refusalLines << QStringLiteral("550-5.1.1 ") + QString(60, QLatin1Char('x'));
        refusalLines << QStringLiteral("550 5.1.1 end");
        QStringList longRefusal;
        for (const QString &line : refusalLines)
            longRefusal << QStringLiteral("S: ") + line;
        QTest::newRow("a refusal of 100 lines kept as a box shows it")
            << upToAuth(plain) + PlainOk + mailFrom()
                   + QStringList{QStringLiteral("C: RCPT TO:<nobody@example.org>")} + longRefusal
                   + RcptBob + Data + Accepted + Quit
            << QStringList{"nobody@example.org", "bob@example.org"} << QString()
            << QStringList{QStringLiteral("nobody@example.org: ")
                           + qor::excerpt(refusalLines.join(QLatin1Char('\n')))};
        QTest::newRow("login refused: QUIT")
            << upToAuth(plain)
                   + QStringList{QStringLiteral("C: AUTH PLAIN ") + PlainResponse,
                                 QStringLiteral("S: 535 5.7.8 Error: authentication failed")}
                   + Quit
            << bob
            << QStringLiteral("The server refused the login:\n"
                              "AUTH PLAIN: 535 5.7.8 Error: authentication failed")
            << QStringList();
        QTest::newRow("QUIT after a failure answered with an error: the first failure shows")
            << upToAuth(plain) + PlainOk
                   + QStringList{QStringLiteral("C: MAIL FROM:<ann@example.org>"),
                                 QStringLiteral("S: 451 4.3.0 try again"),
                                 QStringLiteral("C: QUIT"), QStringLiteral("S: 500 what")}
            << bob
            << QStringLiteral("The server refused MAIL FROM:<ann@example.org>: 451 4.3.0 "
                              "try again")
            << QStringList();
        // An EHLO reply as long as the client takes, listing a million different mechanisms
        // before the one it speaks: read in one pass (it took hours when each name was
        // looked for among those kept before).
        QStringList manyMechanisms;
        int name = 0;
        for (int line = 0; line < 98; ++line) {
            QString auth = QStringLiteral("AUTH");
            while (auth.size() + 4 + 6 <= 65536) {
                QString mechanism(5, QLatin1Char('A'));
                for (int k = 0, n = name++; k < 5; ++k, n /= 26)
                    mechanism[k] = QLatin1Char(static_cast<char>('A' + n % 26));
                auth += QLatin1Char(' ') + mechanism;
            }
            manyMechanisms << auth;
        }
        QTest::newRow("EHLO listing a million mechanisms, PLAIN last")
            << upToAuth(manyMechanisms + QStringList{QStringLiteral("AUTH PLAIN")}) + PlainOk
                   + mailFrom() + RcptBob + Data + Accepted + Quit
            << bob << QString() << QStringList();
    }

    void faults()
    {
        QFETCH(QStringList, script);
        QFETCH(QStringList, recipients);
        QFETCH(QString, error);
        QFETCH(QStringList, refused);

        ScriptedServer server(script, ScriptedServer::Mode::Plain, *m_ca);
        server.setSecret(Password.toUtf8());
        qor::SmtpSubmission submission =
            annToBob(QStringLiteral("localhost"), server.port(), Message);
        submission.recipients = recipients;
        const Outcome outcome = submitTo(submission);
        QVERIFY2(server.ranAsScripted(15000), qPrintable(server.failure()));
        QCOMPARE(outcome.error, error);
        QCOMPARE(outcome.refused, refused);
    }

    // A server that never answers the QUIT after a failure and keeps the connection open:
    // the client closes after a short wait instead of holding the window for ever. The
    // server's step time-out is far beyond the test's own.
    void silentServerAfterFailure()
    {
        const QStringList script =
            upToAuth({QStringLiteral("AUTH PLAIN")})
            + QStringList{QStringLiteral("C: AUTH PLAIN ") + PlainResponse,
                          QStringLiteral("S: 535 5.7.8 no"), QStringLiteral("C: QUIT"),
                          QStringLiteral("C: never sent")};
        ScriptedServer server(script, ScriptedServer::Mode::Plain, *m_ca);
        server.setSecret(Password.toUtf8());
        server.setStepTimeout(3600 * 1000);
        const Outcome outcome =
            submitTo(annToBob(QStringLiteral("localhost"), server.port(), Message));
        QCOMPARE(outcome.error,
                 QStringLiteral("The server refused the login:\nAUTH PLAIN: 535 5.7.8 no"));
        QVERIFY(server.waitForDone(60000));
        // The server saw the QUIT, then the connection closed under the step that waits.
        QVERIFY2(server.failure().startsWith(QStringLiteral("step %1 (C: never sent): the client "
                                                            "wrote no line")
                                                 .arg(script.size())),
                 qPrintable(server.failure()));
        const QByteArray expected =
            ScriptedServer::expectedClientBytes(script.mid(0, script.size() - 1));
        QCOMPARE(server.redact(server.clientBytes()), server.redact(expected));
    }

    // The connection breaks at some point of the exchange, by a reset or an orderly close:
    // after the final "." the text says the message may have arrived, anywhere else it is the
    // transport's own, a reset named as such.
    void brokenConnection_data()
    {
        QTest::addColumn<QStringList>("script");
        QTest::addColumn<QString>("error");

        const QString maybeDelivered = QStringLiteral(
            "The connection to localhost broke after the whole message was sent and before the "
            "server confirmed it, so the message may have been delivered. Check the recipient's "
            "mailbox (or the Sent folder of another mail client) before sending it again.\n\n");
        const QString reset = QStringLiteral(
            "The connection to localhost ended: The remote host reset the connection");
        const QString closed = QStringLiteral(
            "The connection to localhost ended: The remote host closed the connection");
        const QStringList plain{QStringLiteral("AUTH PLAIN")};
        const QStringList toData = upToAuth(plain) + PlainOk + mailFrom() + RcptBob + Data;
        const QStringList atMail = upToAuth(plain) + PlainOk
                                   + QStringList{QStringLiteral("C: MAIL FROM:<ann@example.org>")};

        QTest::newRow("reset after the final dot")
            << toData + QStringList{QStringLiteral("RESET")} << maybeDelivered + reset;
        QTest::newRow("closed after the final dot")
            << toData + QStringList{QStringLiteral("CLOSE")} << maybeDelivered + closed;
        QTest::newRow("reset at MAIL") << atMail + QStringList{QStringLiteral("RESET")} << reset;
        QTest::newRow("closed at MAIL") << atMail + QStringList{QStringLiteral("CLOSE")} << closed;
        QTest::newRow("reset at DATA")
            << toData.mid(0, toData.size() - 7) + QStringList{QStringLiteral("RESET")} << reset;
        QTest::newRow("reset before STARTTLS")
            << QStringList{QStringLiteral("S: 220 mx.test ESMTP"), ehlo(), QStringLiteral("RESET")}
            << reset;
        QTest::newRow("closed before STARTTLS")
            << QStringList{QStringLiteral("S: 220 mx.test ESMTP"), ehlo(), QStringLiteral("CLOSE")}
            << closed;
    }

    void brokenConnection()
    {
        QFETCH(QStringList, script);
        QFETCH(QString, error);
        ScriptedServer server(script, ScriptedServer::Mode::Plain, *m_ca);
        server.setSecret(Password.toUtf8());
        const Outcome outcome =
            submitTo(annToBob(QStringLiteral("localhost"), server.port(), Message));
        QVERIFY2(server.ranAsScripted(10000), qPrintable(server.failure()));
        QCOMPARE(outcome.error, error);
    }

    // A TLS record from the server that fails its integrity check, the server then holding
    // the connection open: the exchange ends at once with the TLS layer's reason, long before
    // the server would give up. The same record intact (the control) lets the exchange go on.
    void corruptedRecord_data()
    {
        QTest::addColumn<QStringList>("script");
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<FaultyRelay::Fault>("fault");
        QTest::addColumn<QString>("error");

        // Records of at least this size are the padded replies below and nothing else.
        const QString padding = QString(2 * CorruptedRecordSize, QLatin1Char('x'));
        const QString tlsFailed = QStringLiteral(
            "The secure connection to localhost failed: decryption failed or bad record mac");
        const QStringList plain{QStringLiteral("AUTH PLAIN")};
        const QStringList afterEhlo =
            QStringList{QStringLiteral("S: 220 mx.test ESMTP ready")}
            + smtpscript::ehloExchange({QStringLiteral("mx.test"), QStringLiteral("STARTTLS")})
            + smtpscript::startTls()
            + smtpscript::ehloExchange(
                {QStringLiteral("mx.test ") + padding, QStringLiteral("AUTH PLAIN")})
            + PlainOk + mailFrom() + RcptBob + Data + Accepted + Quit;
        const QStringList afterData =
            upToAuth(plain) + PlainOk + mailFrom() + RcptBob + Data
            + QStringList{QStringLiteral("S: 250 2.0.0 Ok: queued as 4711 ") + padding} + Quit;

        const QString maybeDelivered = QStringLiteral(
            "The connection to localhost broke after the whole message was sent and before the "
            "server confirmed it, so the message may have been delivered. Check the recipient's "
            "mailbox (or the Sent folder of another mail client) before sending it again.\n\n");
        // The server's TLS layer rejects the client's record with a fatal alert.
        const QByteArray longMessage =
            "Subject: t\r\n\r\n" + QByteArray(2 * CorruptedRecordSize, 'x') + "\r\n";
        const QStringList longData =
            upToAuth(plain) + PlainOk + mailFrom() + RcptBob
            + smtpscript::command(QStringLiteral("DATA"), QStringLiteral("354 go ahead"))
            + smtpscript::dataLines(longMessage) + Accepted + Quit;
        using Fault = FaultyRelay::Fault;

        QTest::newRow("after EHLO: corrupted")
            << afterEhlo << Message << Fault::FlipServerRecord << tlsFailed;
        QTest::newRow("after EHLO: intact") << afterEhlo << Message << Fault::None << QString();
        QTest::newRow("after the data: corrupted, so it may have been delivered")
            << afterData << Message << Fault::FlipServerRecord << maybeDelivered + tlsFailed;
        QTest::newRow("after the data: intact") << afterData << Message << Fault::None << QString();
        QTest::newRow("the message corrupted: the server's alert named")
            << longData << longMessage << Fault::FlipClientRecord
            << maybeDelivered
                   + QStringLiteral("The secure connection to localhost failed: the server ended "
                                    "the session with the TLS alert \"bad record mac\"");
        QTest::newRow("the message intact") << longData << longMessage << Fault::None << QString();
    }

    void corruptedRecord()
    {
        QFETCH(QStringList, script);
        QFETCH(QByteArray, message);
        QFETCH(FaultyRelay::Fault, fault);
        QFETCH(QString, error);
        const bool corrupt = fault != FaultyRelay::Fault::None;
        ScriptedServer server(script, ScriptedServer::Mode::Plain, *m_ca);
        server.setSecret(Password.toUtf8());
        server.setStepTimeout(HoldOpenMs);
        FaultyRelay relay({fault, CorruptedRecordSize, server.port()});
        QElapsedTimer timer;
        timer.start();
        const Outcome outcome =
            submitTo(annToBob(QStringLiteral("localhost"), relay.port(), message));
        const qint64 elapsed = timer.elapsed();
        QVERIFY2(relay.failure().isEmpty(), qPrintable(relay.failure()));
        QCOMPARE(relay.faultApplied(), corrupt);
        QCOMPARE(outcome.error, error);
        if (corrupt) {
            qInfo("failed after %lld ms", elapsed);
            // The server would hold on for HoldOpenMs: any wait for it shows here.
            QVERIFY2(elapsed < HoldOpenMs / 10, qPrintable(QString::number(elapsed)));
            QVERIFY(server.waitForDone(HoldOpenMs));
        } else {
            QVERIFY2(server.ranAsScripted(10000), qPrintable(server.failure()));
        }
    }

    // MAIL refused in a pipelined group, and then the server says nothing more: the replies
    // still due are awaited for a few seconds only, then QUIT, as after any failure.
    void silentServerAfterPipelinedRefusal()
    {
        const QStringList script =
            upToAuth({QStringLiteral("PIPELINING"), QStringLiteral("AUTH PLAIN")}) + PlainOk
            + pipelinedGroup({QStringLiteral("bob@example.org")},
                             {QStringLiteral("552 5.3.4 too big")})
            + QStringList{QStringLiteral("C: QUIT"), QStringLiteral("C: never sent")};
        ScriptedServer server(script, ScriptedServer::Mode::Plain, *m_ca);
        server.setSecret(Password.toUtf8());
        server.setStepTimeout(3600 * 1000);
        const Outcome outcome =
            submitTo(annToBob(QStringLiteral("localhost"), server.port(), Message));
        QCOMPARE(outcome.error, QStringLiteral("The server refused MAIL FROM:<ann@example.org>: "
                                               "552 5.3.4 too big"));
        QVERIFY(server.waitForDone(60000));
        QVERIFY2(server.failure().startsWith(QStringLiteral("step %1 (C: never sent): the client "
                                                            "wrote no line")
                                                 .arg(script.size())),
                 qPrintable(server.failure()));
    }

    // The session ends with a TLS close_notify before the TCP close, after a success and
    // after a failure alike.
    void tlsClosedCleanly_data()
    {
        QTest::addColumn<QStringList>("script");
        QTest::addColumn<bool>("sent");
        const QStringList plain{QStringLiteral("AUTH PLAIN")};
        QTest::newRow("after the message was sent")
            << upToAuth(plain) + PlainOk + mailFrom() + RcptBob + Data + Accepted + Quit << true;
        QTest::newRow("after a refused login")
            << upToAuth(plain)
                   + QStringList{QStringLiteral("C: AUTH PLAIN ") + PlainResponse,
                                 QStringLiteral("S: 535 5.7.8 no")}
                   + Quit
            << false;
        QTest::newRow("after a refused MAIL")
            << upToAuth(plain) + PlainOk
                   + QStringList{QStringLiteral("C: MAIL FROM:<ann@example.org>"),
                                 QStringLiteral("S: 553 5.7.1 no")}
                   + Quit
            << false;
        QTest::newRow("after a reply that is no SMTP")
            << upToAuth(plain) + PlainOk
                   + QStringList{QStringLiteral("C: MAIL FROM:<ann@example.org>"),
                                 QStringLiteral("S: what?")}
                   + Quit
            << false;
    }

    void tlsClosedCleanly()
    {
        QFETCH(QStringList, script);
        QFETCH(bool, sent);
        ScriptedServer server(script, ScriptedServer::Mode::Plain, *m_ca);
        server.setSecret(Password.toUtf8());
        const Outcome outcome =
            submitTo(annToBob(QStringLiteral("localhost"), server.port(), Message));
        QVERIFY2(server.ranAsScripted(10000), qPrintable(server.failure()));
        QCOMPARE(outcome.error.isEmpty(), sent);
        QVERIFY2(server.tlsClosedByClient(), "the client closed TCP without a close_notify");
    }

    // Every step of the exchange quoting the password in some form it was sent in: the
    // description shows none of them, not even six characters of one.
    void secretQuoted_data()
    {
        QTest::addColumn<QStringList>("script");
        QTest::addColumn<QStringList>("recipients");
        QTest::addColumn<QString>("error"); // empty: sent
        QTest::addColumn<QStringList>("refused"); // of a message sent: "address: reply"

        const QString secret = QString::fromLatin1(Secret);
        const QString login = QString::fromLatin1(LoginSecret);
        const QString plain = QString::fromLatin1(PlainSecret);
        const QStringList bob{QStringLiteral("bob@example.org")};
        const QStringList loginOk =
            smtpscript::authLogin(LoginUser, login, QStringLiteral("235 2.7.0 ok"));
        const QStringList loggedIn = upToAuth({QStringLiteral("AUTH LOGIN")}) + loginOk;
        const QStringList loggedInPlain =
            upToAuth({QStringLiteral("AUTH PLAIN")})
            + QStringList{QStringLiteral("C: AUTH PLAIN ") + plain, QStringLiteral("S: 235 ok")};
        const QString mailRefused =
            QStringLiteral("The server refused MAIL FROM:<ann@example.org>: ");

        QTest::newRow("AUTH PLAIN refused with the password")
            << upToAuth({QStringLiteral("AUTH PLAIN")})
                   + QStringList{QStringLiteral("C: AUTH PLAIN ") + plain,
                                 QStringLiteral("S: 535 5.7.8 wrong: ") + secret}
                   + Quit
            << bob
            << QStringLiteral("The server refused the login:\nAUTH PLAIN: 535 5.7.8 "
                              "wrong: [hidden]")
            << QStringList();
        QTest::newRow("AUTH PLAIN refused with its response")
            << upToAuth({QStringLiteral("AUTH PLAIN")})
                   + QStringList{QStringLiteral("C: AUTH PLAIN ") + plain,
                                 QStringLiteral("S: 535 5.7.8 you sent ") + plain}
                   + Quit
            << bob
            << QStringLiteral("The server refused the login:\nAUTH PLAIN: 535 5.7.8 "
                              "you sent [hidden]")
            << QStringList();
        QTest::newRow("AUTH LOGIN refused with the password's LOGIN form")
            << upToAuth({QStringLiteral("AUTH LOGIN")}) + loginOk.mid(0, 5)
                   + QStringList{QStringLiteral("S: 535 5.7.8 you sent ") + login} + Quit
            << bob
            << QStringLiteral("The server refused the login:\nAUTH LOGIN: 535 5.7.8 "
                              "you sent [hidden]")
            << QStringList();
        QTest::newRow("AUTH LOGIN refused with the LOGIN form unpadded")
            << upToAuth({QStringLiteral("AUTH LOGIN")}) + loginOk.mid(0, 5)
                   + QStringList{QStringLiteral("S: 535 5.7.8 you sent ")
                                 + login.left(login.indexOf(QLatin1Char('=')))}
                   + Quit
            << bob
            << QStringLiteral("The server refused the login:\nAUTH LOGIN: 535 5.7.8 "
                              "you sent [hidden]")
            << QStringList();
        // The old 200-character cut of such a reply fell inside the password.
        QTest::newRow("no SMTP during AUTH, the password across 200 characters")
            << upToAuth({QStringLiteral("AUTH PLAIN")})
                   + QStringList{QStringLiteral("C: AUTH PLAIN ") + plain,
                                 QStringLiteral("S: ") + QString(195, QLatin1Char('y')) + secret}
                   + Quit
            << bob
            << QStringLiteral("The server localhost sent something that is not an SMTP reply: ")
                   + QString(195, QLatin1Char('y')) + QStringLiteral("[hidden]")
            << QStringList();
        QTest::newRow("MAIL refused with the password")
            << loggedIn
                   + QStringList{QStringLiteral("C: MAIL FROM:<ann@example.org>"),
                                 QStringLiteral("S: 553 5.7.1 ") + secret + QStringLiteral(" no")}
                   + Quit
            << bob << mailRefused + QStringLiteral("553 5.7.1 [hidden] no") << QStringList();
        QTest::newRow("MAIL refused with the PLAIN response on its second line")
            << loggedInPlain
                   + QStringList{QStringLiteral("C: MAIL FROM:<ann@example.org>"),
                                 QStringLiteral("S: 553-5.7.1 you logged in with"),
                                 QStringLiteral("S: 553 5.7.1 ") + plain}
                   + Quit
            << bob
            << mailRefused + QStringLiteral("553-5.7.1 you logged in with\n553 5.7.1 [hidden]")
            << QStringList();
        QTest::newRow("every recipient refused with the LOGIN form")
            << loggedIn + mailFrom()
                   + QStringList{QStringLiteral("C: RCPT TO:<bob@example.org>"),
                                 QStringLiteral("S: 550 5.1.1 ") + login}
                   + Quit
            << bob
            << QStringLiteral("The server refused every recipient:\n<bob@example.org>: 550 "
                              "5.1.1 [hidden]")
            << QStringList();
        QTest::newRow("one recipient refused with the password, the message sent")
            << loggedIn + mailFrom()
                   + QStringList{QStringLiteral("C: RCPT TO:<eve@example.org>"),
                                 QStringLiteral("S: 550 5.1.1 not for ") + secret}
                   + RcptBob + Data + Accepted + Quit
            << QStringList{"eve@example.org", "bob@example.org"} << QString()
            << QStringList{"eve@example.org: 550 5.1.1 not for [hidden]"};
        QTest::newRow("DATA refused with the password")
            << loggedIn + mailFrom() + RcptBob
                   + QStringList{QStringLiteral("C: DATA"),
                                 QStringLiteral("S: 554 5.5.1 ") + secret}
                   + Quit
            << bob << QStringLiteral("The server refused DATA: 554 5.5.1 [hidden]")
            << QStringList();
        QTest::newRow("message refused with the password in capitals")
            << loggedIn + mailFrom() + RcptBob + Data
                   + QStringList{QStringLiteral("S: 552 5.3.4 ") + secret.toUpper()} + Quit
            << bob << QStringLiteral("The server did not accept the message: 552 5.3.4 [hidden]")
            << QStringList();
        QTest::newRow("data's reply with disagreeing codes and the password")
            << loggedIn + mailFrom() + RcptBob + Data
                   + QStringList{QStringLiteral("S: 554-5.7.1 ") + secret,
                                 QStringLiteral("S: 250 2.0.0 queued")}
                   + Quit
            << bob
            << QStringLiteral("The server localhost sent a reply whose lines carry different "
                              "codes:\n554-5.7.1 [hidden]\n250 2.0.0 queued")
            << QStringList();
        QTest::newRow("no SMTP after the login, with the PLAIN response")
            << loggedInPlain
                   + QStringList{QStringLiteral("C: MAIL FROM:<ann@example.org>"),
                                 QStringLiteral("S: ") + plain}
                   + Quit
            << bob
            << QStringLiteral("The server localhost sent something that is not an SMTP reply: "
                              "[hidden]")
            << QStringList();
    }

    void secretQuoted()
    {
        QFETCH(QStringList, script);
        QFETCH(QStringList, recipients);
        QFETCH(QString, error);
        QFETCH(QStringList, refused);

        ScriptedServer server(script, ScriptedServer::Mode::Plain, *m_ca);
        server.setSecret(Secret);
        qor::SmtpSubmission submission =
            annToBob(QStringLiteral("localhost"), server.port(), Message);
        submission.password = QString::fromLatin1(Secret);
        submission.recipients = recipients;
        const Outcome outcome = submitTo(submission);
        QVERIFY2(server.ranAsScripted(15000), qPrintable(server.failure()));
        const QString shown = outcome.error + outcome.refused.join(QLatin1Char('\n'));
        const QString leak = leakedPiece(shown);
        QVERIFY2(leak.isEmpty(), qPrintable(leak));
        QCOMPARE(outcome.error, error);
        QCOMPARE(outcome.refused, refused);
    }

    // Replies far beyond every bound, from a server that would send a gigabyte: the client
    // gives up early with a clear text and its memory stays within a few megabytes. Each row
    // runs in a child process of its own whose address space is capped well below that.
    void oversized_data()
    {
        QTest::addColumn<QStringList>("script");
        QTest::addColumn<QString>("error");
        const QString gigabyte = QStringLiteral("S-FLOOD: %1 %2");
        QTest::newRow("greeting of endless continuation lines")
            << QStringList{gigabyte.arg(1 << 24).arg(QStringLiteral("554-go away, spammer\\r\\n"))}
            << QStringLiteral("The server localhost sent a reply of more than 100 lines.");
        QTest::newRow("greeting of endless lines just under 64 KiB")
            << QStringList{gigabyte.arg(1 << 14).arg(QStringLiteral("554-")
                                                     + QString(65000, QLatin1Char('z'))
                                                     + QStringLiteral("\\r\\n"))}
            << QStringLiteral("The server localhost sent a reply of more than 100 lines.");
        QTest::newRow("greeting line that never ends")
            << QStringList{gigabyte.arg(1 << 24).arg(QStringLiteral("220 ")
                                                     + QString(60, QLatin1Char('x')))}
            << QStringLiteral("localhost sent a line longer than 65536 bytes.");
    }

    void oversized()
    {
        QFETCH(QStringList, script);
        QFETCH(QString, error);
        if (!inCappedChild()) {
            runCappedChild("tst_SmtpClient");
            return;
        }
        ScriptedServer server(script, ScriptedServer::Mode::Plain, *m_ca);
        AddressSpaceCap cap(384LL * 1024 * 1024);
        QVERIFY2(cap.isActive(), qPrintable(cap.error()));
        Outcome outcome;
        bool exhausted = false;
        try {
            outcome = submitTo(annToBob(QStringLiteral("localhost"), server.port(), Message));
        } catch (const std::bad_alloc &) {
            exhausted = true;
        }
        cap.lift();
        QVERIFY2(!exhausted, "the client's memory grew with what the server sent");
        QCOMPARE(outcome.error, error);
        // No greeting, so no QUIT either.
        QVERIFY2(server.ranToEndWith(QByteArray(), 30000), qPrintable(server.failure()));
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

    // Addresses that would add to MAIL or RCPT what was typed, and message bytes whose line
    // ends dot-stuffing cannot see: refused by submit() before any connection.
    void refusedBeforeConnecting_data()
    {
        QTest::addColumn<QString>("sender");
        QTest::addColumn<QStringList>("recipients");
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<QString>("error");

        const QString ann = QStringLiteral("ann@example.org");
        const QStringList bob{QStringLiteral("bob@example.org")};
        auto address = [](const QString &typed) {
            return QStringLiteral("The address \"%1\" cannot be used in the SMTP envelope: an "
                                  "address such as name@example.org is needed, without blanks, "
                                  "\"<\" or \">\", and in square brackets only an IP address.")
                .arg(typed);
        };
        auto bytes = [](const QString &what, int at) {
            return QStringLiteral("The message cannot be sent: it holds %1 at byte %2, and only "
                                  "CR LF may end a line.")
                .arg(what)
                .arg(at);
        };
        const QString notify =
            QStringLiteral("friend@[127.0.0.1> NOTIFY=SUCCESS ORCPT=rfc822;boss@example.org]");
        const QString auth = QStringLiteral("victim@[1.2.3.4> AUTH=<boss@example.org>]");

        QTest::newRow("recipient literal that adds NOTIFY and ORCPT")
            << ann << QStringList{QStringLiteral("bob@example.org"), notify} << Message
            << address(notify);
        QTest::newRow("sender literal that adds AUTH") << auth << bob << Message << address(auth);
        QTest::newRow("blank in a local part")
            << ann << QStringList{QStringLiteral("bob smith@example.org")} << Message
            << address(QStringLiteral("bob smith@example.org"));
        QTest::newRow("blank in a domain")
            << ann << QStringList{QStringLiteral("bob@example .org")} << Message
            << address(QStringLiteral("bob@example .org"));
        QTest::newRow("angle bracket in a local part")
            << QStringLiteral("ann>x@example.org") << bob << Message
            << address(QStringLiteral("ann>x@example.org"));
        QTest::newRow("tab in a quoted local part")
            << ann << QStringList{QStringLiteral("\"bob\tsmith\"@example.org")} << Message
            << address(QStringLiteral("\"bob\tsmith\"@example.org"));
        QTest::newRow("literal that is no address")
            << ann << QStringList{QStringLiteral("bob@[mail]")} << Message
            << address(QStringLiteral("bob@[mail]"));
        QTest::newRow("IPv4 literal out of range")
            << ann << QStringList{QStringLiteral("bob@[256.0.0.1]")} << Message
            << address(QStringLiteral("bob@[256.0.0.1]"));
        QTest::newRow("IPv6 literal with a zone")
            << ann << QStringList{QStringLiteral("bob@[IPv6:fe80::1%eth0]")} << Message
            << address(QStringLiteral("bob@[IPv6:fe80::1%eth0]"));
        QTest::newRow("general literal with a backslash")
            << ann << QStringList{QStringLiteral("bob@[x-tag:a\\b]")} << Message
            << address(QStringLiteral("bob@[x-tag:a\\b]"));
        QTest::newRow("bare CR before a dot")
            << ann << bob << QByteArray("Subject: t\r\n\r\nline\r.\r\n")
            << bytes(QStringLiteral("a CR without LF"), 18);
        QTest::newRow("bare LF before a dot")
            << ann << bob << QByteArray("Subject: t\r\n\r\nline\n.\r\n")
            << bytes(QStringLiteral("an LF without CR"), 18);
        QTest::newRow("CR at the very end") << ann << bob << QByteArray("Subject: t\r\n\r\nline\r")
                                            << bytes(QStringLiteral("a CR without LF"), 18);
        QTest::newRow("LF at the very start") << ann << bob << QByteArray("\nSubject: t\r\n\r\n")
                                              << bytes(QStringLiteral("an LF without CR"), 0);
        QTest::newRow("NUL") << ann << bob << QByteArray("Subject: t\r\n\r\nli\0ne\r\n", 21)
                             << bytes(QStringLiteral("a NUL byte"), 16);
    }

    void refusedBeforeConnecting()
    {
        QFETCH(QString, sender);
        QFETCH(QStringList, recipients);
        QFETCH(QByteArray, message);
        QFETCH(QString, error);

        ScriptedServer listener(QStringList{});
        listener.setStepTimeout(300);
        qor::SmtpSubmission submission =
            annToBob(QStringLiteral("localhost"), listener.port(), message);
        submission.sender = sender;
        submission.recipients = recipients;
        const Outcome outcome = submitTo(submission);
        QVERIFY(listener.waitForDone(5000));
        QCOMPARE(listener.failure(), QStringLiteral("no client connected"));
        QCOMPARE(outcome.error, error);
    }

    // Envelopes and messages that cannot go out as they are, through the step-by-step use
    // once logged in: refused before MAIL, so that after the login the server hears nothing
    // but QUIT, and told on one line whatever line breaks were typed.
    void refusedBeforeMail_data()
    {
        QTest::addColumn<QString>("sender");
        QTest::addColumn<QStringList>("recipients");
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<QString>("error"); // how the description begins
        const QString ann = QStringLiteral("ann@example.org");
        const QStringList bob{QStringLiteral("bob@example.org")};
        const QString address = QStringLiteral("The address \"");
        const QString bytes = QStringLiteral("The message cannot be sent");
        QTest::newRow("line break in the sender")
            << QStringLiteral("ann@example.org>\r\nRCPT TO:<eve@example.org") << bob << Message
            << QStringLiteral("\"ann@example.org>  RCPT TO:<eve@example.org\" cannot be used");
        QTest::newRow("line break in a recipient")
            << ann << QStringList{"bob@example.org>\nDATA"} << Message
            << QStringLiteral("\"bob@example.org> DATA\" cannot be used");
        QTest::newRow("non-ascii recipient")
            << ann << QStringList{QString::fromUtf8("bö@example.org")} << Message << address;
        QTest::newRow("empty sender")
            << QString() << bob << Message << QStringLiteral("\"\" cannot be used");
        QTest::newRow("blank and > in a recipient literal")
            << ann << QStringList{"friend@[127.0.0.1> NOTIFY=SUCCESS]"} << Message << address;
        QTest::newRow("parameter after the sender literal")
            << QStringLiteral("ann@example.org> AUTH=<x@example.org") << bob << Message << address;
        QTest::newRow("bare CR before a dot")
            << ann << bob << QByteArray("Subject: t\r\n\r\na\r.\r\nb\r\n") << bytes;
        QTest::newRow("bare LF") << ann << bob << QByteArray("Subject: t\n\r\nb\r\n") << bytes;
    }

    void refusedBeforeMail()
    {
        QFETCH(QString, sender);
        QFETCH(QStringList, recipients);
        QFETCH(QByteArray, message);
        QFETCH(QString, error);
        const QStringList script = upToAuth({QStringLiteral("AUTH PLAIN")}) + PlainOk + Quit;
        ScriptedServer server(script, ScriptedServer::Mode::Plain, *m_ca);
        server.setSecret(Password.toUtf8());
        QString shown;
        try {
            qor::SmtpClient client;
            client.connectToServer(QStringLiteral("localhost"), server.port());
            client.startTls();
            client.login(QStringLiteral("ann@example.org"), Password);
            client.sendMail(sender, recipients, message);
        } catch (const qor::MailError &e) {
            shown = e.description();
        }
        QVERIFY2(server.ranAsScripted(10000), qPrintable(server.failure()));
        QVERIFY2(!shown.isEmpty(), "an unsafe envelope or message was sent");
        QVERIFY2(!shown.contains(QLatin1Char('\n')) && !shown.contains(QLatin1Char('\r')),
                 qPrintable(shown));
        QVERIFY2(shown.startsWith(error), qPrintable(shown));
    }

    // Unusual but valid envelope addresses go out exactly as typed.
    void validAddressesGoOutAsTyped()
    {
        const QStringList script =
            upToAuth({QStringLiteral("AUTH PLAIN")}) + PlainOk
            + QStringList{QStringLiteral("C: MAIL FROM:<\"ann smith\"@example.org>"),
                          QStringLiteral("S: 250 ok"),
                          QStringLiteral("C: RCPT TO:<bob@[IPv6:2001:db8::1]>"),
                          QStringLiteral("S: 250 ok"),
                          QStringLiteral("C: RCPT TO:<c@[192.0.2.7]>"),
                          QStringLiteral("S: 250 ok")}
            + Data + Accepted + Quit;
        ScriptedServer server(script, ScriptedServer::Mode::Plain, *m_ca);
        server.setSecret(Password.toUtf8());
        qor::SmtpSubmission submission =
            annToBob(QStringLiteral("localhost"), server.port(), Message);
        submission.sender = QStringLiteral("\"ann smith\"@example.org");
        submission.recipients =
            QStringList{QStringLiteral("bob@[IPv6:2001:db8::1]"), QStringLiteral("c@[192.0.2.7]")};
        const Outcome outcome = submitTo(submission);
        QVERIFY2(server.ranAsScripted(10000), qPrintable(server.failure()));
        QCOMPARE(outcome.error, QString());
        QCOMPARE(outcome.refused, QStringList());
    }

    void untrustedServerGetsNoCredentials()
    {
        TestCa stranger;
        QVERIFY2(stranger.isValid(), qPrintable(stranger.error()));
        const QStringList script =
            QStringList{QStringLiteral("S: 220 mx.test")}
            + smtpscript::ehloExchange({QStringLiteral("mx.test"), QStringLiteral("STARTTLS")})
            + smtpscript::startTls();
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
        QCOMPARE(server.redact(server.clientBytes()), ScriptedServer::expectedClientBytes(script));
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
        for (int i = 0; message.size() < 1024 * 1024; ++i)
            message += (i % 3 == 0 ? "." : "") + QByteArray(i % 97, 'x') + "\r\n";
        const QStringList script =
            upToAuth({QStringLiteral("AUTH PLAIN")}) + PlainOk + mailFrom() + RcptBob
            + smtpscript::command(QStringLiteral("DATA"), QStringLiteral("354 go"))
            + smtpscript::dataLines(message) + Accepted + Quit;
        ScriptedServer server(script, ScriptedServer::Mode::Plain, *m_ca);
        server.setSecret(Password.toUtf8());
        const qor::SmtpSubmission submission =
            annToBob(QStringLiteral("localhost"), server.port(), message);
        try {
            qor::SmtpClient::submit(submission);
        } catch (const qor::MailError &e) {
            QFAIL(qPrintable(e.description()));
        }
        QVERIFY2(server.ranAsScripted(30000), qPrintable(server.failure()));
    }

private:
    std::unique_ptr<TestCa> m_ca;
};

QTEST_GUILESS_MAIN(tst_SmtpClient)
#include "tst_smtpclient.moc"
