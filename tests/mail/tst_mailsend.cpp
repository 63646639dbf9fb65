// The mail window's send_mail against the scripted server: the bytes on the wire, the one
// box it shows (title, text, icon, parent, cursor), and the form left as it was.
#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QRegularExpression>
#include <QTest>
#include <QTextEdit>
#include <QTimer>

#include "mail/core/excerpt.h"
#include "mail/qormail.h"
#include "scriptedserver.h"
#include "messageboxcatcher.h"
#include "smtpscript.h"
#include "testca.h"
#include "testmail.h"

#include <memory>

namespace {

const QString From = QStringLiteral("Ann Example <ann@example.org>");
const QString Password = QStringLiteral("w1ndow-pw");
const QString PlainResponse =
    QStringLiteral("AEFubiBFeGFtcGxlIDxhbm5AZXhhbXBsZS5vcmc+AHcxbmRvdy1wdw==");
const QString Body = QStringLiteral("Hi Bob,\n.single dot\nFrom the hub\nbye");
const QByteArray Placeholder = "@BOUNDARY@";

// The message send_mail composes from the fields above, the boundary left open.
QByteArray messageTemplate(const QByteArray &to)
{
    return "Content-Type: multipart/mixed; boundary=\"@BOUNDARY@\"\r\n"
           "MIME-Version: 1.0\r\n"
           "From: Ann Example <ann@example.org>\r\n"
           "To: "
           + to
           + "\r\n"
             "Subject: Hello from QOR\r\n"
             "\r\n"
             "--@BOUNDARY@\r\n"
             "Content-Type: text/plain; charset=\"us-ascii\"\r\n"
             "MIME-Version: 1.0\r\n"
             "Content-Transfer-Encoding: 7bit\r\n"
             "\r\n"
             "Hi Bob,\r\n"
             ".single dot\r\n"
             ">From the hub\r\n"
             "bye\r\n"
             "--@BOUNDARY@--\r\n";
}

QStringList upToMail()
{
    return QStringList{QStringLiteral("S: 220 mx.test ESMTP")}
           + smtpscript::ehloExchange({QStringLiteral("mx.test"), QStringLiteral("STARTTLS")})
           + smtpscript::startTls()
           + smtpscript::ehloExchange({QStringLiteral("mx.test"), QStringLiteral("SIZE 1000000"),
                                       QStringLiteral("AUTH PLAIN")})
           + smtpscript::authPlain(PlainResponse, QStringLiteral("235 2.7.0 ok"));
}

// MAIL with the size parameter for the message sent to these recipients.
QString mailFromWithSize(const QByteArray &to)
{
    return QStringLiteral("C: MAIL FROM:<ann@example.org> SIZE=%1")
        .arg(messageTemplate(to).size() + 3 * (36 - Placeholder.size()));
}

// MAIL with the size of the message, then DATA with the dot-stuffed lines; the lines that
// hold the random boundary are matched by pattern.
QStringList mailAndData(const QByteArray &to, const QStringList &rcpts)
{
    QStringList script{mailFromWithSize(to), QStringLiteral("S: 250 ok")};
    script << rcpts;
    script << smtpscript::command(QStringLiteral("DATA"), QStringLiteral("354 go"));
    const QString b = QStringLiteral("={15}[0-9]{19}==");
    for (const QString &step : smtpscript::dataLines(messageTemplate(to))) {
        if (!step.contains(QLatin1String(Placeholder))) {
            script << step;
            continue;
        }
        QStringList pieces = step.mid(3).split(QLatin1String(Placeholder));
        for (QString &piece : pieces)
            piece = QRegularExpression::escape(piece);
        script << QStringLiteral("C~: ") + pieces.join(b);
    }
    return script;
}

// What stands for a line with a boundary, in the client's bytes and in the script's.
const QByteArray BoundaryLine = "(line with a boundary)";

// The client's bytes with each line that holds a boundary replaced by BoundaryLine; also
// returns the boundaries seen.
QByteArray normalized(const QByteArray &written, QStringList *boundaries)
{
    QByteArray out;
    static const QRegularExpression boundary(QStringLiteral("={15}([0-9]{19})=="));
    for (const QByteArray &line : written.split('\n')) {
        if (line.isEmpty())
            continue;
        const QRegularExpressionMatch m = boundary.match(QString::fromLatin1(line));
        if (m.hasMatch()) {
            *boundaries << m.captured(0);
            out += BoundaryLine + "\r\n";
        } else {
            out += line + "\n";
        }
    }
    return out;
}

// The form these tests send: From, Password and the text as above.
testmail::SendForm form(const QString &server, const QString &to, const QString &subject)
{
    return {server, From, Password, to, subject, Body};
}

} // namespace

class tst_MailSend : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { setUpClientCa(m_ca); }

    void send_data()
    {
        QTest::addColumn<QString>("to");
        QTest::addColumn<QStringList>("script");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QStringList>("textMentions");

        const QByteArray two = "bob@example.org, carl@example.org";
        const QStringList rcptBoth{
            QStringLiteral("C: RCPT TO:<bob@example.org>"), QStringLiteral("S: 250 ok"),
            QStringLiteral("C: RCPT TO:<carl@example.org>"), QStringLiteral("S: 250 ok")};
        const QStringList quit{QStringLiteral("S: 250 2.0.0 queued"), QStringLiteral("C: QUIT"),
                               QStringLiteral("S: 221 bye")};
        const QStringList success{"Email sent successfully!"};
        // After a failure the client still says QUIT.
        const QStringList quitAfterFailure{QStringLiteral("C: QUIT"), QStringLiteral("S: 221 bye")};

        QTest::newRow("sent") << QString::fromLatin1(two)
                              << upToMail() + mailAndData(two, rcptBoth) + quit
                              << QStringLiteral("Success") << success;
        QTest::newRow("one of two recipients refused")
            << QString::fromLatin1(two)
            << upToMail()
                   + mailAndData(two, {QStringLiteral("C: RCPT TO:<bob@example.org>"),
                                       QStringLiteral("S: 550 5.1.1 unknown"),
                                       QStringLiteral("C: RCPT TO:<carl@example.org>"),
                                       QStringLiteral("S: 250 ok")})
                   + quit
            << QStringLiteral("Success")
            << success + QStringList{"Not delivered to bob@example.org: 550 5.1.1 unknown"};
        QTest::newRow("both recipients refused but one, the refusal quoting the password")
            << QString::fromLatin1(two)
            << upToMail()
                   + mailAndData(two, {QStringLiteral("C: RCPT TO:<bob@example.org>"),
                                       QStringLiteral("S: 550 5.1.1 no mail for ") + Password,
                                       QStringLiteral("C: RCPT TO:<carl@example.org>"),
                                       QStringLiteral("S: 250 ok")})
                   + quit
            << QStringLiteral("Success")
            << success
                   + QStringList{
                       "Not delivered to bob@example.org: 550 5.1.1 no mail for [hidden]"};
        QTest::newRow("data's reply 554 on its first line, 250 on its last")
            << QString::fromLatin1(two)
            << upToMail() + mailAndData(two, rcptBoth)
                   + QStringList{QStringLiteral("S: 554-5.7.1 rejected as spam"),
                                 QStringLiteral("S: 250 2.0.0 queued")}
                   + quitAfterFailure
            << QStringLiteral("Error")
            << QStringList{"The server localhost sent a reply whose lines carry different "
                           "codes:\n554-5.7.1 rejected as spam\n250 2.0.0 queued"};
        QTest::newRow("connection dropped after the data's 250")
            << QString::fromLatin1(two)
            << upToMail() + mailAndData(two, rcptBoth)
                   + QStringList{QStringLiteral("S: 250 2.0.0 queued"), QStringLiteral("C: QUIT"),
                                 QStringLiteral("CLOSE")}
            << QStringLiteral("Success") << success;
        QTest::newRow("every recipient refused")
            << QString::fromLatin1(two)
            << upToMail()
                   + QStringList{mailFromWithSize(two),
                                 QStringLiteral("S: 250 ok"),
                                 QStringLiteral("C: RCPT TO:<bob@example.org>"),
                                 QStringLiteral("S: 550 5.1.1 bob unknown"),
                                 QStringLiteral("C: RCPT TO:<carl@example.org>"),
                                 QStringLiteral("S: 551 5.1.6 carl moved")}
                   + quitAfterFailure
            << QStringLiteral("Error")
            << QStringList{"<bob@example.org>: 550 5.1.1 bob unknown",
                           "<carl@example.org>: 551 5.1.6 carl moved"};
        QTest::newRow("no STARTTLS: no credentials cross")
            << QStringLiteral("bob@example.org")
            << QStringList{QStringLiteral("S: 220 mx.test ESMTP"), smtpscript::ehlo(),
                           QStringLiteral("S: 250-mx.test"),
                           QStringLiteral("S: 250 AUTH PLAIN LOGIN")}
                   + quitAfterFailure
            << QStringLiteral("Error") << QStringList{"STARTTLS"};
        QTest::newRow("login refused")
            << QStringLiteral("bob@example.org")
            << upToMail().mid(0, upToMail().size() - 1)
                   + QStringList{QStringLiteral("S: 535 5.7.8 Error: authentication failed")}
                   + quitAfterFailure
            << QStringLiteral("Error") << QStringList{"535 5.7.8 Error: authentication failed"};
    }

    void send()
    {
        QFETCH(QString, to);
        QFETCH(QStringList, script);
        QFETCH(QString, title);
        QFETCH(QStringList, textMentions);

        ScriptedServer server(script, ScriptedServer::Mode::Plain, *m_ca);
        server.setSecret(Password.toUtf8());
        TestMail window;
        window.port = server.port();
        testmail::fillSend(window,
                           form(QStringLiteral("localhost"), to, QStringLiteral("Hello from QOR")));

        MessageBoxCatcher answerer;
        const testmail::BoxFormatSpy spy;
        window.send_mail();

        QVERIFY2(server.ranToEnd(10000), qPrintable(server.failure()));
        QStringList boundaries;
        QCOMPARE(server.redact(normalized(server.clientBytes(), &boundaries)),
                 server.redact(ScriptedServer::expectedClientBytes(script, BoundaryLine)));
        if (!boundaries.isEmpty()) {
            QCOMPARE(boundaries.size(), 3);
            QVERIFY(boundaries.at(1) == boundaries.at(0) && boundaries.at(2) == boundaries.at(0));
        }

        QCOMPARE(answerer.boxes().size(), 1);
        QCOMPARE(spy.formats, QList<Qt::TextFormat>{Qt::PlainText});
        const MessageBoxCatcher::Box box = answerer.boxes().first();
        QCOMPARE(box.title, title);
        QCOMPARE(box.icon, title == QLatin1String("Success") ? QMessageBox::Information
                                                             : QMessageBox::Critical);
        const QString shown = QString::fromUtf8(server.redact(box.text.toUtf8()));
        for (const QString &part : textMentions)
            QVERIFY2(box.text.contains(part), qPrintable(shown));
        if (title == QLatin1String("Success")) // the success line, then one per refusal
            QCOMPARE(box.text, textMentions.join(QLatin1Char('\n')));
        QVERIFY2(!box.text.contains(Password) && !box.text.contains(PlainResponse),
                 "the login is in the box");
        QCOMPARE(box.parent.data(), &window);
        QVERIFY2(window.waitCursorAtConnect, "no wait cursor during the exchange");
        QVERIFY2(box.cursorRestored, "the wait cursor was still up when the box came");
        QVERIFY(QApplication::overrideCursor() == nullptr);
        testmail::checkSendForm(
            window, form(QStringLiteral("localhost"), to, QStringLiteral("Hello from QOR")));

        // A message sent is no longer one being written, until it is changed again; one whose
        // send failed still is. Replacing the window asks only about the latter.
        const bool sent = title == QLatin1String("Success");
        answerer.clear();
        const int unexpectedBefore = answerer.unexpected().size(); // the send's own box
        if (!sent)
            answerer.expect(QMessageBox::Cancel);
        QCOMPARE(window.maybeDiscard(), sent);
        QCOMPARE(answerer.boxes().size(), sent ? 0 : 1);
        if (sent) {
            QTest::keyClicks(window.body, QStringLiteral(" again"));
            answerer.expect(QMessageBox::Discard);
            QVERIFY(window.maybeDiscard());
            QCOMPARE(answerer.boxes().size(), 1);
        }
        QCOMPARE(answerer.pending(), 0);
        QVERIFY2(answerer.unexpected().size() == unexpectedBefore,
                 qPrintable(answerer.unexpected().join(", ")));
    }

    // A long refusal: the box shows its first 20 lines and 2000 characters, then how much
    // was left out; the password is hidden before the cut, so no part of it survives.
    void boxExcerpt_data()
    {
        QTest::addColumn<QStringList>("reply"); // to MAIL, lines after "S: "

        QStringList lines;
        for (int i = 1; i < 100; ++i)
            lines << QStringLiteral("553-5.7.1 line %1 of the refusal").arg(i);
        lines << QStringLiteral("553 5.7.1 last");
        QTest::newRow("refusal of 100 lines") << lines;
        QTest::newRow("refusal of one line of 5000 characters")
            << QStringList{QStringLiteral("553 ") + QString(5000, QLatin1Char('x'))};
        QString separated = QStringLiteral("553 a");
        for (int i = 0; i < 30; ++i)
            separated += QChar(0x2028) + QStringLiteral("b") + QChar(0x2029) + QStringLiteral("c");
        QTest::newRow("line and paragraph separators count as lines") << QStringList{separated};
        // Seven characters of the password before the cut, two after.
        const int before = QStringLiteral("The server refused %1: 553 ")
                               .arg(mailFromWithSize("bob@example.org").mid(3))
                               .size();
        QTest::newRow("the password across the cut")
            << QStringList{QStringLiteral("553 ") + QString(1993 - before, QLatin1Char('y'))
                           + Password + QStringLiteral(" is wrong")};
    }

    void boxExcerpt()
    {
        QFETCH(QStringList, reply);
        const QByteArray to = "bob@example.org";
        const QString mailFrom = mailFromWithSize(to);
        QStringList script = upToMail() + QStringList{mailFrom};
        for (const QString &line : reply)
            script << QStringLiteral("S: ") + line;
        script << QStringLiteral("C: QUIT") << QStringLiteral("S: 221 bye");
        ScriptedServer server(script, ScriptedServer::Mode::Plain, *m_ca);
        server.setSecret(Password.toUtf8());
        TestMail window;
        window.port = server.port();
        testmail::fillSend(window, form(QStringLiteral("localhost"), QString::fromLatin1(to),
                                        QStringLiteral("Hello from QOR")));
        MessageBoxCatcher answerer;
        window.send_mail();
        QVERIFY2(server.ranToEnd(10000), qPrintable(server.failure()));

        // The whole description, the password hidden, cut as a box cuts it.
        QString full = QStringLiteral("The server refused %1: %2")
                           .arg(mailFrom.mid(3), reply.join(QLatin1Char('\n')));
        full.replace(Password, QStringLiteral("[hidden]"));
        const QString expected = qor::excerpt(full);
        QVERIFY2(expected != full, "the row's refusal is short enough to show whole");
        QCOMPARE(answerer.boxes().size(), 1);
        QCOMPARE(answerer.boxes().first().title, QStringLiteral("Error"));
        const QString shown = answerer.boxes().first().text;
        for (int i = 0; i + 6 <= Password.size(); ++i)
            QVERIFY2(!shown.contains(Password.mid(i, 6)), "a piece of the password shows");
        QCOMPARE(shown, expected);
    }

    // Failures found before any connection: the server hears nothing at all.
    void refusedBeforeConnecting_data()
    {
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("to");
        QTest::addColumn<QString>("subject");
        QTest::addColumn<QString>("mentions");
        QTest::newRow("empty server field") << QString() << QStringLiteral("bob@example.org")
                                            << QStringLiteral("s") << QStringLiteral("SMTP server");
        QTest::newRow("line break in the subject")
            << QStringLiteral("localhost") << QStringLiteral("bob@example.org")
            << QStringLiteral("Hi\nBcc: eve@example.org") << QStringLiteral("Subject");
        QTest::newRow("line break in To")
            << QStringLiteral("localhost")
            << QStringLiteral("bob@example.org\r\nBcc: eve@example.org") << QStringLiteral("s")
            << QStringLiteral("To");
        QTest::newRow("To without an address")
            << QStringLiteral("localhost") << QStringLiteral("Bob") << QStringLiteral("s")
            << QStringLiteral("\"Bob\"");
        QTest::newRow("empty To") << QStringLiteral("localhost") << QString() << QStringLiteral("s")
                                  << QStringLiteral("To");
        QTest::newRow("To literal that adds NOTIFY and ORCPT to RCPT")
            << QStringLiteral("localhost")
            << QStringLiteral("bob@example.org, friend@[127.0.0.1> NOTIFY=SUCCESS "
                              "ORCPT=rfc822;boss@example.org]")
            << QStringLiteral("s")
            << QStringLiteral("The address \"friend@[127.0.0.1> NOTIFY=SUCCESS "
                              "ORCPT=rfc822;boss@example.org]\" cannot be used in the SMTP "
                              "envelope: an address such as name@example.org is needed, without "
                              "blanks, \"<\" or \">\", and in square brackets only an IP "
                              "address.");
        QTest::newRow("To with a tab in a quoted local part")
            << QStringLiteral("localhost") << QStringLiteral("Bob <\"bob\tsmith\"@example.org>")
            << QStringLiteral("s")
            << QStringLiteral("The address \"\"bob\tsmith\"@example.org\" cannot be used");
    }

    void refusedBeforeConnecting()
    {
        QFETCH(QString, server);
        QFETCH(QString, to);
        QFETCH(QString, subject);
        QFETCH(QString, mentions);

        ScriptedServer listener(QStringList{});
        listener.setStepTimeout(300);
        TestMail window;
        window.port = listener.port();
        testmail::fillSend(window, form(server, to, subject));
        QCOMPARE(window.subject->text(), subject); // the line edit keeps what the test set

        MessageBoxCatcher answerer;
        window.send_mail();
        QVERIFY(listener.waitForDone(5000));
        QCOMPARE(listener.failure(), QStringLiteral("no client connected"));
        QCOMPARE(answerer.boxes().size(), 1);
        QCOMPARE(answerer.boxes().first().title, QStringLiteral("Error"));
        QCOMPARE(answerer.boxes().first().icon, QMessageBox::Critical);
        QCOMPARE(answerer.boxes().first().parent.data(), &window);
        QVERIFY2(answerer.boxes().first().text.contains(mentions),
                 qPrintable(answerer.boxes().first().text));
        testmail::checkSendForm(window, form(server, to, subject));
    }

    void nonAsciiPasswordIsRefusedBeforeAuth()
    {
        const QStringList script =
            upToMail().mid(0, upToMail().size() - 2)
            + QStringList{QStringLiteral("C: QUIT"), QStringLiteral("S: 221 bye")};
        ScriptedServer server(script, ScriptedServer::Mode::Plain, *m_ca);
        TestMail window;
        window.port = server.port();
        testmail::fillSend(window, form(QStringLiteral("localhost"),
                                        QStringLiteral("bob@example.org"), QStringLiteral("s")));
        window.password->setText(QString::fromUtf8("pässwort"));
        server.setSecret(QString::fromUtf8("pässwort").toUtf8());
        MessageBoxCatcher answerer;
        window.send_mail();
        QVERIFY2(server.ranAsScripted(10000), qPrintable(server.failure()));
        QCOMPARE(answerer.boxes().size(), 1);
        QCOMPARE(answerer.boxes().first().title, QStringLiteral("Error"));
        QVERIFY2(answerer.boxes().first().text.contains(QLatin1String("ASCII")),
                 qPrintable(answerer.boxes().first().text));
        QVERIFY(!answerer.boxes().first().text.contains(QString::fromUtf8("pässwort")));
    }

    void sendingAgainUsesANewBoundary()
    {
        const QByteArray two = "bob@example.org";
        const QStringList script =
            upToMail()
            + mailAndData(
                two, {QStringLiteral("C: RCPT TO:<bob@example.org>"), QStringLiteral("S: 250 ok")})
            + QStringList{QStringLiteral("S: 250 queued"), QStringLiteral("C: QUIT"),
                          QStringLiteral("S: 221 bye")};
        TestMail window;
        testmail::fillSend(window, form(QStringLiteral("localhost"), QString::fromLatin1(two),
                                        QStringLiteral("Hello from QOR")));
        QStringList boundaries;
        for (int round = 0; round < 2; ++round) {
            ScriptedServer server(script, ScriptedServer::Mode::Plain, *m_ca);
            server.setSecret(Password.toUtf8());
            window.port = server.port();
            MessageBoxCatcher answerer;
            window.send_mail();
            QVERIFY2(server.ranToEnd(10000), qPrintable(server.failure()));
            normalized(server.clientBytes(), &boundaries);
            QCOMPARE(answerer.boxes().size(), 1);
            QCOMPARE(answerer.boxes().first().title, QStringLiteral("Success"));
        }
        QCOMPARE(boundaries.size(), 6);
        QVERIFY(boundaries.at(0) != boundaries.at(3));
    }

private:
    std::unique_ptr<TestCa> m_ca;
};

QTEST_MAIN(tst_MailSend)
#include "tst_mailsend.moc"
