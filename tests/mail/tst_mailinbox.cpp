// The mail window's inbox: load_inbox and read_mail driven by clicks against the scripted
// IMAP server over TLS: the rows, the order of the fetches, the exact bytes sent, the one
// "Inbox Error" box, the wait cursor, and what the message view shows.
#include <QApplication>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTextEdit>
#include <QTimer>

#include "mail/core/excerpt.h"
#include "mail/core/imapclient.h"
#include "imapscript.h"
#include "mail/qormail.h"
#include "scriptedserver.h"
#include "messageboxcatcher.h"
#include "testca.h"
#include "testmail.h"

#include <algorithm>
#include <memory>

namespace {

const QString Greeting = QStringLiteral("S: * OK [CAPABILITY IMAP4rev1] Server ready.");
const QString User = QStringLiteral("ann@example.org");
const QString Password = QStringLiteral("pw-1");

// The fields a load reads: the scripted server's address and the login.
void fillLogin(TestMail &w, const QString &user, const QString &password)
{
    testmail::fillLoad(w, QStringLiteral("127.0.0.1"), user, password);
}

// The greeting, then LOGIN, SELECT INBOX and SEARCH ALL in one write (RFC 3501 §5.5).
QStringList opening(const QString &login = QStringLiteral("C: A1 LOGIN ann@example.org \"pw-1\""))
{
    return {Greeting, login, "C+: A2 SELECT INBOX", "C+: A3 SEARCH ALL"};
}

// What a server answers to SELECT and SEARCH after a refused LOGIN.
const QStringList NotLoggedIn{"S: A2 BAD Log in first", "S: A3 BAD Log in first"};

QStringList loggedIn()
{
    return opening() + QStringList{"S: A1 OK Logged in"};
}

QStringList selected()
{
    return loggedIn()
           + QStringList{"S: * FLAGS (\\Seen)", "S: * 3 EXISTS",
                         "S: A2 OK [READ-WRITE] Select completed."};
}

// Logged in, selected, and SEARCH listing 1 to count.
QStringList searched(quint32 count)
{
    QString numbers;
    for (quint32 n = 1; n <= count; ++n)
        numbers += QStringLiteral(" %1").arg(n);
    return selected() + QStringList{"S: * SEARCH" + numbers, "S: A3 OK Search completed."};
}

QByteArray tag(int number)
{
    return "A" + QByteArray::number(number);
}

QStringList logoutReply(int tagNumber)
{
    const QString t = QString::fromLatin1(tag(tagNumber));
    return {"S: * BYE Logging out", "S: " + t + " OK Logout completed."};
}

QStringList loggedOut(int tagNumber)
{
    return QStringList{"C: " + QString::fromLatin1(tag(tagNumber)) + " LOGOUT"}
           + logoutReply(tagNumber);
}

// The FETCH exchanges of the newest `fetched` of `count` sample messages, tags from A4 on.
// The last FETCH of a whole load (of at most twenty) takes LOGOUT along in its write, and
// the server's `afterLogout` follows its reply.
QStringList fetches(quint32 count, int fetched, const QStringList &afterLogout = {})
{
    const int whole = static_cast<int>(std::min<quint32>(count, 20));
    QStringList steps;
    for (int k = 0; k < fetched; ++k) {
        const quint32 n = count - static_cast<quint32>(k);
        QStringList exchange =
            imapscript::fetchExchange(tag(4 + k), n, imapscript::sampleMessage(n));
        if (k == whole - 1) {
            exchange.insert(1, "C+: " + QString::fromLatin1(tag(5 + k)) + " LOGOUT");
            exchange += afterLogout.isEmpty() ? logoutReply(5 + k) : afterLogout;
        }
        steps += exchange;
    }
    return steps;
}

QList<quint32> countDown(quint32 from, quint32 to)
{
    QList<quint32> numbers;
    for (quint32 n = from; n >= to; --n)
        numbers << n;
    return numbers;
}

} // namespace

class tst_MailInbox : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { setUpClientCa(m_ca); }

    void load_data()
    {
        QTest::addColumn<QStringList>("script");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QList<quint32>>("rows");
        QTest::addColumn<QString>("boxText"); // empty: no box at all

        QTest::newRow("greeting not OK")
            << QStringList{"S: * BYE Too many connections"} << User << Password << QList<quint32>{}
            << "* BYE Too many connections";
        QTest::newRow("LOGIN refused")
            << opening() + QStringList{"S: A1 NO [AUTHENTICATIONFAILED] Authentication failed."}
                   + NotLoggedIn
            << User << Password << QList<quint32>{}
            << "NO [AUTHENTICATIONFAILED] Authentication failed.";
        QTest::newRow("user name and password that need quoting")
            << opening("C: A1 LOGIN \"ann \\\"the admin\\\"\" \"p\\\"w\\\\d\"")
                   + QStringList{"S: A1 OK Logged in", "S: A2 OK [READ-WRITE] done", "S: * SEARCH",
                                 "S: A3 OK done"}
                   + loggedOut(4)
            << "ann \"the admin\""
            << "p\"w\\d" << QList<quint32>{} << "";
        QTest::newRow("non-ASCII user name")
            << QStringList{Greeting} << QStringLiteral("jörg@example.org") << Password
            << QList<quint32>{} << "user name holds characters other than ASCII";
        QTest::newRow("non-ASCII password")
            << QStringList{Greeting} << User << QStringLiteral("pässwort") << QList<quint32>{}
            << "password holds characters other than ASCII";
        QTest::newRow("read-only SELECT")
            << loggedIn()
                   + QStringList{"S: * 3 EXISTS", "S: A2 OK [READ-ONLY] Select completed.",
                                 "S: * SEARCH 1 2 3", "S: A3 OK Search completed."}
                   + loggedOut(4)
            << User << Password << QList<quint32>{} << "[READ-ONLY] Select completed.";
        QTest::newRow("SELECT refused")
            << loggedIn()
                   + QStringList{"S: A2 NO [NONEXISTENT] Mailbox is gone",
                                 "S: A3 BAD No mailbox selected"}
                   + loggedOut(4)
            << User << Password << QList<quint32>{} << "NO [NONEXISTENT] Mailbox is gone";
        QTest::newRow("SEARCH refused")
            << selected() + QStringList{"S: A3 NO [SERVERBUG] Search failed"} + loggedOut(4) << User
            << Password << QList<quint32>{} << "NO [SERVERBUG] Search failed";
        QTest::newRow("empty mailbox")
            << selected() + QStringList{"S: * SEARCH", "S: A3 OK done"} + loggedOut(4) << User
            << Password << QList<quint32>{} << "";
        QTest::newRow("three messages")
            << searched(3) + fetches(3, 3) << User << Password << QList<quint32>{3, 2, 1} << "";
        QTest::newRow("twenty-five messages")
            << searched(25) + fetches(25, 20) << User << Password << countDown(25, 6) << "";
        QTest::newRow("FETCH refused at the eighth")
            << searched(10) + fetches(10, 7)
                   + QStringList{"C: A11 FETCH 3 (RFC822)",
                                 "S: A11 NO [UNAVAILABLE] Message is gone"}
                   + loggedOut(12)
            << User << Password << countDown(10, 4) << "NO [UNAVAILABLE] Message is gone";
        const QByteArray m2 = imapscript::sampleMessage(2);
        QTest::newRow("connection dropped inside a literal")
            << searched(3) + fetches(3, 1)
                   + QStringList{"C: A5 FETCH 2 (RFC822)",
                                 QStringLiteral("S: * 2 FETCH (RFC822 {%1}").arg(m2.size()),
                                 imapscript::rawStep(m2.left(20)), "CLOSE"}
            << User << Password << QList<quint32>{3} << "The connection to 127.0.0.1 ended";
        QTest::newRow("literal announced far larger than sent")
            << searched(3)
                   + QStringList{"C: A4 FETCH 3 (RFC822)", "S: * 3 FETCH (RFC822 {1000000000}",
                                 imapscript::rawStep(QByteArray(4096, 'x')), "CLOSE"}
            << User << Password << QList<quint32>{} << "The connection to 127.0.0.1 ended";
        QTest::newRow("BYE") << searched(3) + fetches(3, 1)
                                    + QStringList{"C: A5 FETCH 2 (RFC822)",
                                                  "S: * BYE Server shutting down"}
                             << User << Password << QList<quint32>{3} << "BYE Server shutting down";
        QTest::newRow("LOGIN refused, quoting the password as sent")
            << opening() + QStringList{"S: A1 NO [AUTHENTICATIONFAILED] \"pw-1\" is wrong"}
                   + NotLoggedIn
            << User << Password << QList<quint32>{}
            << "The server refused LOGIN: NO [AUTHENTICATIONFAILED] [hidden] is wrong";
        QTest::newRow("SELECT refused, quoting the password, then LOGOUT")
            << loggedIn() + QStringList{"S: A2 NO not with pw-1", "S: A3 BAD No mailbox"}
                   + loggedOut(4)
            << User << Password << QList<quint32>{}
            << "The server refused SELECT INBOX: NO not with [hidden]";
        QTest::newRow("markup in a refusal")
            << opening() + QStringList{"S: A1 NO <b>bold</b> <img src=\"x\">"} + NotLoggedIn << User
            << Password << QList<quint32>{}
            << "The server refused LOGIN: NO <b>bold</b> <img src=\"x\">";
        QTest::newRow("LOGOUT failing after a full load")
            << searched(3) + fetches(3, 3, {"CLOSE"}) << User << Password << QList<quint32>{3, 2, 1}
            << "";
    }

    void load()
    {
        QFETCH(QStringList, script);
        QFETCH(QString, user);
        QFETCH(QString, password);
        QFETCH(QList<quint32>, rows);
        QFETCH(QString, boxText);
        const QList<QByteArray> secrets = {password.toUtf8(),
                                           qor::ImapClient::quoted(password.toUtf8())};

        ScriptedServer server(script, ScriptedServer::Mode::ImplicitTls, *m_ca);
        server.setSecret(password.toUtf8(), {qor::ImapClient::quoted(password.toUtf8())});
        TestMail w;
        w.port = server.port();
        fillLogin(w, user, password);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));

        MessageBoxCatcher answerer;
        const testmail::BoxFormatSpy spy;
        QTest::mouseClick(w.inbox_btn, Qt::LeftButton);

        QVERIFY2(w.waitCursorAtConnect, "no wait cursor while connecting");
        QVERIFY(QApplication::overrideCursor() == nullptr);
        if (boxText.isEmpty()) {
            QVERIFY2(answerer.boxes().isEmpty(), qPrintable(answerer.boxes().value(0).title + ": "
                                                            + answerer.boxes().value(0).text));
        } else {
            QCOMPARE(answerer.boxes().size(), 1);
            QCOMPARE(spy.formats, QList<Qt::TextFormat>{Qt::PlainText});
            const MessageBoxCatcher::Box &box = answerer.boxes().constFirst();
            QCOMPARE(box.title, QStringLiteral("Inbox Error"));
            QCOMPARE(box.icon, QMessageBox::Critical);
            QVERIFY(box.parent == &w);
            QVERIFY2(box.cursorRestored, "the wait cursor was still up under the box");
            QVERIFY2(box.text.contains(boxText),
                     qPrintable(imapscript::redacted(box.text.toUtf8(), secrets)));
            QVERIFY2(!box.text.contains(password), "the box shows the password");
        }

        QVERIFY2(server.ranAsScripted(15000), qPrintable(server.failure()));

        QStringList expectedRows;
        for (const quint32 n : rows)
            expectedRows << imapscript::sampleRow(n);
        QStringList shownRows;
        for (int i = 0; i < w.mail_list->count(); ++i)
            shownRows << w.mail_list->item(i)->text();
        QCOMPARE(shownRows, expectedRows);
        QCOMPARE(w.messages.size(), static_cast<std::size_t>(rows.size()));

        // Every row that made it in reads back its own message.
        for (int i = 0; i < rows.size(); ++i) {
            testmail::clickRow(w.mail_list, i);
            QCOMPARE(w.mail_view->toPlainText().trimmed(),
                     QStringLiteral("Body of message %1").arg(rows.at(i)));
        }
        QCOMPARE(answerer.boxes().size(), boxText.isEmpty() ? 0 : 1); // reading shows no box
    }

    // A long server text: the box shows its first 20 lines and 2000 characters, then how much
    // was left out; the password is hidden before the cut, so no part of it survives.
    void boxExcerpt_data()
    {
        QTest::addColumn<QStringList>("script");
        QTest::addColumn<QString>("description"); // the whole failure, password hidden

        const QString bye = QStringLiteral("* BYE ") + QString(100000, QLatin1Char('x'));
        QTest::newRow("greeting BYE of 100000 characters")
            << QStringList{QStringLiteral("S: ") + bye}
            << QStringLiteral("The server did not greet with OK: ") + bye;
        QString lines = QStringLiteral("* BYE first");
        for (int i = 0; i < 40; ++i)
            lines += QStringLiteral("\rline\vnext\fmore") + QChar(0x85) + QStringLiteral("end");
        QTest::newRow("CR, VT, FF and NEL count as line ends")
            << QStringList{imapscript::rawStep(lines.toUtf8() + "\r\n")}
            << QStringLiteral("The server did not greet with OK: ") + lines;
        // "The server refused LOGIN: NO " is 28 characters: seven of the password before the
        // cut, two after.
        const QString filler(2000 - 28 - 7, QLatin1Char('y'));
        QTest::newRow("the password across the cut")
            << opening("C: A1 LOGIN ann@example.org \"pw-secret-9\"")
                   + QStringList{"S: A1 NO " + filler + "pw-secret-9 is wrong"} + NotLoggedIn
            << QStringLiteral("The server refused LOGIN: NO ") + filler
                   + QStringLiteral("[hidden] is wrong");
    }

    void boxExcerpt()
    {
        QFETCH(QStringList, script);
        QFETCH(QString, description);
        const QString password = QStringLiteral("pw-secret-9");
        ScriptedServer server(script, ScriptedServer::Mode::ImplicitTls, *m_ca);
        server.setSecret(password.toUtf8());
        TestMail w;
        w.port = server.port();
        fillLogin(w, User, password);
        MessageBoxCatcher answerer;
        w.load_inbox();
        QVERIFY2(server.ranToEnd(15000), qPrintable(server.failure()));
        QCOMPARE(answerer.boxes().size(), 1);
        QCOMPARE(answerer.boxes().constFirst().title, QStringLiteral("Inbox Error"));
        const QString expected = qor::excerpt(description);
        QVERIFY2(expected != description, "the row's failure is short enough to show whole");
        const QString shown = answerer.boxes().constFirst().text;
        for (int i = 0; i + 6 <= password.size(); ++i)
            QVERIFY2(!shown.contains(password.mid(i, 6)), "a piece of the password shows");
        QCOMPARE(shown, expected);
    }

    // A reload empties the list first; the view keeps the old text until a row is clicked.
    void reloadKeepsViewUntilClick()
    {
        TestMail w;
        fillLogin(w, User, Password);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        MessageBoxCatcher answerer;
        {
            ScriptedServer server(searched(3) + fetches(3, 3), ScriptedServer::Mode::ImplicitTls,
                                  *m_ca);
            w.port = server.port();
            QTest::mouseClick(w.inbox_btn, Qt::LeftButton);
            QVERIFY2(server.ranToEnd(15000), qPrintable(server.failure()));
        }
        QCOMPARE(w.mail_list->count(), 3);
        QVERIFY(w.mail_view->toPlainText().isEmpty()); // a load alone shows nothing
        testmail::clickRow(w.mail_list, 1);
        QCOMPARE(w.mail_view->toPlainText().trimmed(), QStringLiteral("Body of message 2"));
        {
            ScriptedServer server(searched(1) + fetches(1, 1), ScriptedServer::Mode::ImplicitTls,
                                  *m_ca);
            w.port = server.port();
            QTest::mouseClick(w.inbox_btn, Qt::LeftButton);
            QVERIFY2(server.ranToEnd(15000), qPrintable(server.failure()));
        }
        QCOMPARE(w.mail_list->count(), 1);
        QCOMPARE(w.mail_list->item(0)->text(), imapscript::sampleRow(1));
        QCOMPARE(w.mail_view->toPlainText().trimmed(), QStringLiteral("Body of message 2"));
        {
            ScriptedServer server({"S: * BYE not today"}, ScriptedServer::Mode::ImplicitTls, *m_ca);
            w.port = server.port();
            QTest::mouseClick(w.inbox_btn, Qt::LeftButton);
            QVERIFY2(server.ranToEnd(15000), qPrintable(server.failure()));
        }
        QCOMPARE(w.mail_list->count(), 0);
        QVERIFY(w.messages.empty());
        QCOMPARE(w.mail_view->toPlainText().trimmed(), QStringLiteral("Body of message 2"));
        QCOMPARE(answerer.boxes().size(), 1);
        QCOMPARE(answerer.boxes().constFirst().title, QStringLiteral("Inbox Error"));
    }

    // Markup in a message is shown as the characters it is made of.
    void viewShowsMarkupAsText()
    {
        const QByteArray text = "<b>not bold</b> &amp; <a href=\"x\">link</a>";
        const QByteArray message = "From: a@example.org\r\nSubject: tags\r\n\r\n" + text + "\r\n";
        QStringList fetch = imapscript::fetchExchange("A4", 1, message);
        fetch.insert(1, "C+: A5 LOGOUT");
        ScriptedServer server(searched(1) + fetch + logoutReply(5),
                              ScriptedServer::Mode::ImplicitTls, *m_ca);
        TestMail w;
        w.port = server.port();
        fillLogin(w, User, Password);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        MessageBoxCatcher answerer;
        QTest::mouseClick(w.inbox_btn, Qt::LeftButton);
        QVERIFY2(server.ranToEnd(15000), qPrintable(server.failure()));
        QCOMPARE(w.mail_list->count(), 1);
        testmail::clickRow(w.mail_list, 0);
        QCOMPARE(w.mail_view->toPlainText().trimmed(), QString::fromLatin1(text));
        QVERIFY(answerer.boxes().isEmpty());
    }

private:
    std::unique_ptr<TestCa> m_ca;
};

QTEST_MAIN(tst_MailInbox)
#include "tst_mailinbox.moc"
