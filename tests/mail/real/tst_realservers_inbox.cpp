// Loading and reading the inbox through the real mail window from real Dovecot (IMAP over TLS
// on 993), and one round trip: sent with the form through real Postfix, loaded, clicked, read.
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTcpSocket>
#include <QTest>
#include <QTextEdit>

#include "mail/qormail.h"
#include "messageboxcatcher.h"
#include "realservers.h"
#include "testmail.h"

namespace {

QByteArray numberedMessage(int n)
{
    return QStringLiteral("From: Sender %1 <sender%1@qor.test>\r\n"
                          "To: reader25@qor.test\r\n"
                          "Subject: Message %1\r\n"
                          "\r\n"
                          "Body of message %1.\r\n")
        .arg(n)
        .toLatin1();
}

} // namespace

class tst_RealServersInbox : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY2(m_servers.isValid(), qPrintable(m_servers.error())); }

    // 25 messages in the mailbox: the load lists 25 down to 6, each readable, and the server
    // holds \Seen on exactly those twenty afterwards.
    void twentyNewestOfTwentyFive()
    {
        const QString reader = QStringLiteral("reader25@qor.test");
        for (int n = 1; n <= 25; ++n) {
            QString error;
            QVERIFY2(m_servers.appendMessage(reader, numberedMessage(n), &error),
                     qPrintable(error));
        }
        QString error;
        QMap<int, QStringList> flags = m_servers.flags(reader, &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QCOMPARE(flags.size(), 25);
        for (auto it = flags.cbegin(); it != flags.cend(); ++it)
            QVERIFY2(!it.value().contains(QStringLiteral("\\Seen")),
                     qPrintable(QString::number(it.key())));

        QORMail w;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        testmail::fillLoad(w, RealServers::mailHost(), reader, m_servers.password());

        MessageBoxCatcher catcher;
        QTest::mouseClick(w.inbox_btn, Qt::LeftButton);
        QVERIFY2(catcher.boxes().isEmpty(), qPrintable(m_servers.redact(catcher.describe())));

        QCOMPARE(w.mail_list->count(), 20);
        QCOMPARE(w.messages.size(), static_cast<std::size_t>(20));
        for (int row = 0; row < 20; ++row) {
            const int n = 25 - row;
            QCOMPARE(w.mail_list->item(row)->text(),
                     QStringLiteral("Sender %1 <sender%1@qor.test> | Message %1").arg(n));
        }
        for (int row : {0, 7, 19}) {
            testmail::clickRow(w.mail_list, row);
            QCOMPARE(w.mail_view->toPlainText().trimmed(),
                     QStringLiteral("Body of message %1.").arg(25 - row));
        }

        flags = m_servers.flags(reader, &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QCOMPARE(flags.size(), 25);
        for (int n = 1; n <= 25; ++n) {
            const bool seen = flags.value(n).contains(QStringLiteral("\\Seen"));
            QVERIFY2(
                seen == (n >= 6),
                qPrintable(QStringLiteral("message %1: %2").arg(n).arg(flags.value(n).join(' '))));
        }
    }

    // Dovecot answers plain IMAP on 143 at that address, but the client only ever connects to
    // 993 with TLS from the first byte, so the load fails with the "Inbox Error" box.
    void imapOn143OnlyCannotBeUsed()
    {
        QTcpSocket probe;
        probe.connectToHost(RealServers::imap143Host(), 143);
        QVERIFY2(probe.waitForConnected(5000), qPrintable(probe.errorString()));
        QVERIFY(probe.waitForReadyRead(5000));
        QVERIFY(probe.readLine().startsWith("* OK"));
        probe.close();

        QORMail w;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        testmail::fillLoad(w, RealServers::imap143Host(), QStringLiteral("reader143@qor.test"),
                           m_servers.password());

        MessageBoxCatcher catcher;
        QTest::mouseClick(w.inbox_btn, Qt::LeftButton);
        const QString boxes = m_servers.redact(catcher.describe());
        QVERIFY2(catcher.boxes().size() == 1, qPrintable(boxes));
        QCOMPARE(catcher.boxes().first().title, QStringLiteral("Inbox Error"));
        QCOMPARE(catcher.boxes().first().icon, QMessageBox::Critical);
        QCOMPARE(catcher.boxes().first().parent.data(), &w);
        QVERIFY2(!catcher.boxes().first().text.isEmpty(), qPrintable(boxes));
        QVERIFY2(!catcher.boxes().first().text.contains(m_servers.password()),
                 "the box shows the password");
        QCOMPARE(w.mail_list->count(), 0);
        QVERIFY(w.messages.empty());
        QVERIFY2(!m_servers.dovecotLog().contains("user=<reader143@qor.test>, method="),
                 "a login reached Dovecot");
    }

    void loadFails_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<bool>("rightPassword");
        QTest::addColumn<QString>("inText"); // part of the box's text, any case

        QTest::newRow("wrong password: Dovecot's refusal")
            << RealServers::mailHost() << false << QStringLiteral("Authentication failed");
        // localhost reaches the same Dovecot, whose certificate does not name it.
        QTest::newRow("host name not in the certificate")
            << QStringLiteral("localhost") << true << QStringLiteral("host name");
    }

    // One critical "Inbox Error" box with the server's or the TLS layer's text, an empty
    // list, and the messages waiting in the mailbox still unread.
    void loadFails()
    {
        QFETCH(QString, host);
        QFETCH(bool, rightPassword);
        QFETCH(QString, inText);

        const QString reader = rightPassword ? QStringLiteral("refused.tls@qor.test")
                                             : QStringLiteral("refused.pw@qor.test");
        QString error;
        QVERIFY2(m_servers.appendMessage(reader, numberedMessage(1), &error), qPrintable(error));

        QORMail w;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        testmail::fillLoad(w, host, reader,
                           rightPassword ? m_servers.password()
                                         : QStringLiteral("not-the-password"));

        MessageBoxCatcher catcher;
        QTest::mouseClick(w.inbox_btn, Qt::LeftButton);
        const QString boxes = m_servers.redact(catcher.describe());
        QVERIFY2(catcher.boxes().size() == 1, qPrintable(boxes));
        const MessageBoxCatcher::Box box = catcher.boxes().first();
        QCOMPARE(box.title, QStringLiteral("Inbox Error"));
        QCOMPARE(box.icon, QMessageBox::Critical);
        QCOMPARE(box.parent.data(), &w);
        QVERIFY2(box.text.contains(inText, Qt::CaseInsensitive), qPrintable(boxes));
        QVERIFY2(!box.text.contains(m_servers.password()), "the box shows the password");
        QCOMPARE(w.mail_list->count(), 0);
        QVERIFY(w.messages.empty());

        const QMap<int, QStringList> flags = m_servers.flags(reader, &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QCOMPARE(flags.size(), 1);
        QVERIFY(!flags.value(1).contains(QStringLiteral("\\Seen")));
    }

    // Sent with the form (non-ASCII subject and text), loaded, clicked: the row shows the
    // decoded subject and the view the text as typed.
    void roundTripThroughTheWindow()
    {
        const QString me = QStringLiteral("roundtrip@qor.test");
        const QString subject = QStringLiteral("Gr\u00fc\u00dfe aus K\u00f6ln \u2615");
        const QString text = QStringLiteral("Z\u00fcrich \u2192 M\u00fcnchen\n"
                                            "\u00dcbermorgen um 9.\n"
                                            "<b>not markup</b>");

        QORMail w;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        testmail::fillSend(w,
                           {RealServers::mailHost(), me, m_servers.password(), me, subject, text});
        w.imap_server->setText(RealServers::mailHost());

        MessageBoxCatcher catcher;
        QTest::mouseClick(testmail::sendButton(w), Qt::LeftButton);
        QVERIFY2(catcher.boxes().size() == 1
                     && catcher.boxes().first().title == QLatin1String("Success"),
                 qPrintable(m_servers.redact(catcher.describe())));
        QCOMPARE(m_servers.waitForMessages(me, 1, 15000).size(), 1);

        catcher.clear();
        QTest::mouseClick(w.inbox_btn, Qt::LeftButton);
        QVERIFY2(catcher.boxes().isEmpty(), qPrintable(m_servers.redact(catcher.describe())));
        QCOMPARE(w.mail_list->count(), 1);
        QCOMPARE(w.mail_list->item(0)->text(), me + QStringLiteral(" | ") + subject);
        QVERIFY(w.mail_view->toPlainText().isEmpty()); // only a click changes the view

        testmail::clickRow(w.mail_list, 0);
        QCOMPARE(w.mail_view->toPlainText(), text);

        QString error;
        const QMap<int, QStringList> flags = m_servers.flags(me, &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QVERIFY(flags.value(1).contains(QStringLiteral("\\Seen")));
    }

private:
    RealServers m_servers;
};

QTEST_MAIN(tst_RealServersInbox)
#include "tst_realservers_inbox.moc"
