// The mail window's form: the column's rows in order, their texts and types, the field wiring.
#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QStatusBar>
#include <QTextEdit>
#include <QToolBar>

#include "mail/qormail.h"
#include "messageboxcatcher.h"
#include "testmail.h"

namespace {

// The column's layout, on the widget that holds the fields (the central widget may be a scroll
// area around it).
QLayout *columnLayout(QORMail &w)
{
    return w.mail_list->parentWidget()->layout();
}

// The column as the user sees it: one entry per layout row, "<kind>:<text or placeholder>".
QStringList describeColumn(QORMail &w)
{
    QStringList rows;
    QLayout *layout = columnLayout(w);
    for (int i = 0; i < layout->count(); ++i) {
        QWidget *widget = layout->itemAt(i)->widget();
        if (!widget) {
            rows << QStringLiteral("other");
        } else if (auto *label = qobject_cast<QLabel *>(widget)) {
            rows << QStringLiteral("label:") + label->text();
        } else if (auto *edit = qobject_cast<QLineEdit *>(widget)) {
            rows << QStringLiteral("line:") + edit->placeholderText();
        } else if (auto *button = qobject_cast<QPushButton *>(widget)) {
            rows << QStringLiteral("button:") + button->text();
        } else if (qobject_cast<QListWidget *>(widget)) {
            rows << QStringLiteral("list");
        } else if (auto *text = qobject_cast<QTextEdit *>(widget)) {
            rows << QStringLiteral("text:") + text->placeholderText();
        } else {
            rows << QStringLiteral("widget:")
                        + QString::fromLatin1(widget->metaObject()->className());
        }
    }
    return rows;
}

// Two loaded messages, as an inbox load leaves them: one row and one parsed message each.
void fillInbox(QORMail &w)
{
    const QByteArray raw[] = {
        "From: a@example.org\r\nSubject: first\r\n\r\nfirst body\r\n",
        "From: b@example.org\r\nSubject: second\r\n\r\nsecond body\r\n",
    };
    for (const QByteArray &bytes : raw) {
        qor::MailMessage message = qor::MailMessage::parse(bytes);
        w.mail_list->addItem(message.summary());
        w.messages.push_back(std::move(message));
    }
}

// Shows the window and makes it the active one, so that it gets the keys, as a user's does.
bool showActive(QWidget &w)
{
    w.show();
    if (!QTest::qWaitForWindowExposed(&w))
        return false;
    w.activateWindow();
    return QTest::qWaitForWindowActive(&w);
}

// What a screen reader announces for the widget.
QString accessibleName(QWidget *widget)
{
    QAccessibleInterface *face = QAccessible::queryAccessibleInterface(widget);
    return face ? face->text(QAccessible::Name) : QStringLiteral("<no accessible interface>");
}

QHash<QString, QWidget *> fieldsOf(QORMail &w)
{
    return {
        {QStringLiteral("imap_server"), w.imap_server},
        {QStringLiteral("inbox_btn"), w.inbox_btn},
        {QStringLiteral("mail_list"), w.mail_list},
        {QStringLiteral("mail_view"), w.mail_view},
        {QStringLiteral("smtp_server"), w.smtp_server},
        {QStringLiteral("from_email"), w.from_email},
        {QStringLiteral("password"), w.password},
        {QStringLiteral("to_email"), w.to_email},
        {QStringLiteral("subject"), w.subject},
        {QStringLiteral("body"), w.body},
    };
}

} // namespace

class tst_MailForm : public QObject
{
    Q_OBJECT

private slots:
    void windowFrame()
    {
        QORMail w;
        QCOMPARE(w.windowTitle(), QStringLiteral("QOR - Mail Client"));
        QCOMPARE(w.geometry(), QRect(400, 300, 600, 500));
        QVERIFY(!w.isVisible()); // the opener shows it
        QVERIFY(w.parent() == nullptr);
        QVERIFY(w.menuWidget() == nullptr);
        QVERIFY(w.findChildren<QToolBar *>().isEmpty());
        QVERIFY(w.findChild<QStatusBar *>() == nullptr);
    }

    void columnRows()
    {
        QORMail w;
        const QStringList expected = {
            QStringLiteral("label:Imap Server"),
            QStringLiteral("line:Imap server (imap.gmail.com)"),
            QStringLiteral("button:Load Inbox"),
            QStringLiteral("label:Inbox"),
            QStringLiteral("list"),
            QStringLiteral("label:Message"),
            QStringLiteral("text:"),
            QStringLiteral("label:smtpserver"),
            QStringLiteral("line:Smtp server (smtp.gmail.com)"),
            QStringLiteral("label:From"),
            QStringLiteral("line:From (your email)"),
            QStringLiteral("label:Password"),
            QStringLiteral("line:Email password / app password"),
            QStringLiteral("label:To"),
            QStringLiteral("line:To"),
            QStringLiteral("label:Subject"),
            QStringLiteral("line:Subject"),
            QStringLiteral("label:Message"),
            QStringLiteral("text:Write your message..."),
            QStringLiteral("button:Send Email"),
        };
        QCOMPARE(describeColumn(w), expected);
    }

    // Each field sits at its row of the column, so the handlers read what the user typed there.
    void fieldsAtTheirRows_data()
    {
        QTest::addColumn<int>("row");
        QTest::addColumn<QString>("field");
        QTest::newRow("imap_server") << 1 << "imap_server";
        QTest::newRow("inbox_btn") << 2 << "inbox_btn";
        QTest::newRow("mail_list") << 4 << "mail_list";
        QTest::newRow("mail_view") << 6 << "mail_view";
        QTest::newRow("smtp_server") << 8 << "smtp_server";
        QTest::newRow("from_email") << 10 << "from_email";
        QTest::newRow("password") << 12 << "password";
        QTest::newRow("to_email") << 14 << "to_email";
        QTest::newRow("subject") << 16 << "subject";
        QTest::newRow("body") << 18 << "body";
    }
    void fieldsAtTheirRows()
    {
        QFETCH(int, row);
        QFETCH(QString, field);
        QORMail w;
        QCOMPARE(columnLayout(w)->itemAt(row)->widget(), fieldsOf(w).value(field));
    }

    // Each field is named for assistive technology by the label above it, or by its own text.
    void accessibleNames_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("labelled"); // the row above is its label
        QTest::newRow("imap_server") << "imap_server"
                                     << "Imap Server" << true;
        QTest::newRow("inbox_btn") << "inbox_btn"
                                   << "Load Inbox" << false;
        QTest::newRow("mail_list") << "mail_list"
                                   << "Inbox" << true;
        QTest::newRow("mail_view") << "mail_view"
                                   << "Message" << true;
        QTest::newRow("smtp_server") << "smtp_server"
                                     << "smtpserver" << true;
        QTest::newRow("from_email") << "from_email"
                                    << "From" << true;
        QTest::newRow("password") << "password"
                                  << "Password" << true;
        QTest::newRow("to_email") << "to_email"
                                  << "To" << true;
        QTest::newRow("subject") << "subject"
                                 << "Subject" << true;
        QTest::newRow("body") << "body"
                              << "Message" << true;
    }
    void accessibleNames()
    {
        QFETCH(QString, field);
        QFETCH(QString, name);
        QFETCH(bool, labelled);
        QORMail w;
        QWidget *widget = fieldsOf(w).value(field);
        QVERIFY(widget);
        QCOMPARE(accessibleName(widget), name);
        if (labelled) {
            QLayout *layout = columnLayout(w);
            const int row = layout->indexOf(widget);
            auto *label = qobject_cast<QLabel *>(layout->itemAt(row - 1)->widget());
            QVERIFY(label);
            QCOMPARE(label->text(), name);
            QCOMPARE(label->buddy(), widget);
        }
    }

    void freshWindowIsEmpty()
    {
        QORMail w;
        for (QLineEdit *edit :
             {w.imap_server, w.smtp_server, w.from_email, w.password, w.to_email, w.subject})
            QVERIFY2(edit->text().isEmpty(), qPrintable(edit->placeholderText()));
        QVERIFY(w.body->toPlainText().isEmpty());
        QVERIFY(w.mail_view->toPlainText().isEmpty());
        QCOMPARE(w.mail_list->count(), 0);
        QVERIFY(w.messages.empty());
    }

    void passwordIsMasked()
    {
        QORMail w;
        QCOMPARE(w.password->echoMode(), QLineEdit::Password);
        for (QLineEdit *edit : {w.imap_server, w.smtp_server, w.from_email, w.to_email, w.subject})
            QCOMPARE(edit->echoMode(), QLineEdit::Normal);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        w.password->setFocus();
        QTest::keyClicks(w.password, QStringLiteral("hunter2"));
        // QVERIFY rather than QCOMPARE: a failure must not print the typed secret.
        QVERIFY(w.password->text() == QStringLiteral("hunter2"));
        QVERIFY(w.password->displayText() != w.password->text());
        QCOMPARE(w.password->displayText().size(), 7);
    }

    // A click on each button reaches its own handler, told apart by the title of the box that
    // reports its failure: with every field empty both fail before any connection is made.
    void buttonsReachTheirHandlers_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("boxTitle");
        QTest::newRow("Send Email") << "Send Email"
                                    << "Error";
        QTest::newRow("Load Inbox") << "Load Inbox"
                                    << "Inbox Error";
    }
    void buttonsReachTheirHandlers()
    {
        QFETCH(QString, button);
        QFETCH(QString, boxTitle);
        QORMail w;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QPushButton *target = testmail::buttonNamed(w, button);
        QVERIFY(target);

        MessageBoxCatcher catcher;
        QTest::mouseClick(target, Qt::LeftButton);
        QCOMPARE(catcher.boxes().size(), 1);
        QCOMPARE(catcher.boxes().first().title, boxTitle);
        QCOMPARE(catcher.boxes().first().icon, QMessageBox::Critical);
        QCOMPARE(catcher.boxes().first().parent.data(), &w);
    }

    // A click on a row of the list shows that row's message.
    void listClickReadsTheRow()
    {
        QORMail w;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        fillInbox(w);
        testmail::clickRow(w.mail_list, 1);
        QVERIFY2(w.mail_view->toPlainText().contains(QStringLiteral("second body")),
                 qPrintable(w.mail_view->toPlainText()));
    }

    // The press of a click makes the row current, which shows it; the click does not show a
    // (possibly large) message a second time. A click on another row shows that one.
    void listClickShowsOnce()
    {
        QORMail w;
        QVERIFY(showActive(w));
        fillInbox(w);
        // What one setPlainText() signals, in a view like the message view.
        QTextEdit reference;
        reference.setReadOnly(true);
        QSignalSpy once(&reference, &QTextEdit::textChanged);
        reference.setPlainText(QStringLiteral("text"));
        const int perShow = once.count();
        QVERIFY(perShow > 0);

        QSignalSpy changes(w.mail_view, &QTextEdit::textChanged);
        testmail::clickRow(w.mail_list, 1);
        QVERIFY(w.mail_view->toPlainText().contains(QStringLiteral("second body")));
        QCOMPARE(changes.count(), perShow);
        testmail::clickRow(w.mail_list, 0);
        QVERIFY(w.mail_view->toPlainText().contains(QStringLiteral("first body")));
        QCOMPARE(changes.count(), 2 * perShow);
        QTest::keyClick(w.mail_list, Qt::Key_Return);
        QCOMPARE(changes.count(), 2 * perShow);
    }

    // From the keyboard: the arrow keys move to a row and Enter opens it.
    void listActivationReadsTheRow_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<Qt::KeyboardModifiers>("modifiers");
        QTest::newRow("Return") << int(Qt::Key_Return) << Qt::KeyboardModifiers();
        QTest::newRow("keypad Enter")
            << int(Qt::Key_Enter) << Qt::KeyboardModifiers(Qt::KeypadModifier);
    }
    void listActivationReadsTheRow()
    {
        QFETCH(int, key);
        QFETCH(Qt::KeyboardModifiers, modifiers);
        QORMail w;
        QVERIFY(showActive(w));
        fillInbox(w);
        w.mail_list->setFocus();
        w.mail_list->setCurrentRow(0);

        QTest::keyClick(w.mail_list, Qt::Key_Down);
        QCOMPARE(w.mail_list->currentRow(), 1);
        QTest::keyClick(w.mail_list, static_cast<Qt::Key>(key), modifiers);
        QVERIFY2(w.mail_view->toPlainText().contains(QStringLiteral("second body")),
                 qPrintable(w.mail_view->toPlainText()));

        QTest::keyClick(w.mail_list, Qt::Key_Up);
        QTest::keyClick(w.mail_list, static_cast<Qt::Key>(key), modifiers);
        QVERIFY2(w.mail_view->toPlainText().contains(QStringLiteral("first body")),
                 qPrintable(w.mail_view->toPlainText()));
    }

    // The arrow keys alone show the message of the row they move to: the view follows the
    // current row, whatever moved it.
    void listFollowsTheCurrentRow()
    {
        QORMail w;
        QVERIFY(showActive(w));
        fillInbox(w);
        w.mail_list->setFocus(Qt::TabFocusReason);
        // Tabbing into the list makes its first row current, and so shows it.
        QCOMPARE(w.mail_list->currentRow(), 0);
        QVERIFY2(w.mail_view->toPlainText().contains(QStringLiteral("first body")),
                 qPrintable(w.mail_view->toPlainText()));

        QTest::keyClick(w.mail_list, Qt::Key_Down);
        QCOMPARE(w.mail_list->currentRow(), 1);
        QVERIFY2(w.mail_view->toPlainText().contains(QStringLiteral("second body")),
                 qPrintable(w.mail_view->toPlainText()));
        QTest::keyClick(w.mail_list, Qt::Key_Up);
        QCOMPARE(w.mail_list->currentRow(), 0);
        QVERIFY2(w.mail_view->toPlainText().contains(QStringLiteral("first body")),
                 qPrintable(w.mail_view->toPlainText()));

        // A new load empties the list first; the view keeps what it showed until a row is chosen.
        w.mail_list->clear();
        w.messages.clear();
        QVERIFY(w.mail_view->toPlainText().contains(QStringLiteral("first body")));
    }

    // In the message body Tab and Shift+Tab move the focus on, as everywhere else in the form,
    // so "Send Email" is reached from the body; Ctrl+Tab types a tab character.
    void tabInTheBody_data()
    {
        QTest::addColumn<Qt::KeyboardModifiers>("modifiers");
        QTest::addColumn<QString>("focused"); // button text or field name
        QTest::addColumn<QString>("text");
        QTest::newRow("Tab: on to Send Email") << Qt::KeyboardModifiers() << "Send Email"
                                               << "ab";
        QTest::newRow("Shift+Tab: back to Subject")
            << Qt::KeyboardModifiers(Qt::ShiftModifier) << "subject"
            << "ab";
        QTest::newRow("Ctrl+Tab: a tab character")
            << Qt::KeyboardModifiers(Qt::ControlModifier) << "body"
            << "a\tb";
    }
    void tabInTheBody()
    {
        QFETCH(Qt::KeyboardModifiers, modifiers);
        QFETCH(QString, focused);
        QFETCH(QString, text);
        QORMail w;
        QVERIFY(showActive(w));
        w.body->setFocus(Qt::MouseFocusReason);
        QTest::keyClicks(w.body, QStringLiteral("ab"));
        QTest::keyClick(w.body, Qt::Key_Left);
        QTest::keyClick(w.body, Qt::Key_Tab, modifiers);
        QWidget *expected = fieldsOf(w).value(focused, testmail::buttonNamed(w, focused));
        QVERIFY(expected);
        QCOMPARE(QApplication::focusWidget(), expected);
        QCOMPARE(w.body->toPlainText(), text);
    }

    // Reached by Tab, a button is pressed with Enter as with Space.
    void enterPressesFocusedButton_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<int>("key");
        QTest::newRow("Load Inbox, Return") << "Load Inbox" << int(Qt::Key_Return);
        QTest::newRow("Load Inbox, keypad Enter") << "Load Inbox" << int(Qt::Key_Enter);
        QTest::newRow("Send Email, Return") << "Send Email" << int(Qt::Key_Return);
        QTest::newRow("Send Email, keypad Enter") << "Send Email" << int(Qt::Key_Enter);
        QTest::newRow("Send Email, Space") << "Send Email" << int(Qt::Key_Space);
    }
    void enterPressesFocusedButton()
    {
        QFETCH(QString, button);
        QFETCH(int, key);
        QORMail w;
        QVERIFY(showActive(w));
        QPushButton *target = testmail::buttonNamed(w, button);
        QVERIFY(target);
        // Only whether the press arrives; the handler itself would talk to a server.
        QObject::disconnect(target, &QPushButton::clicked, &w, nullptr);
        QSignalSpy clicked(target, &QPushButton::clicked);
        target->setFocus(Qt::TabFocusReason);
        QTest::keyClick(target, Qt::Key(key));
        QCOMPARE(clicked.count(), 1);
    }

    void viewIsReadOnlyAndBodyEditable()
    {
        QORMail w;
        QVERIFY(w.mail_view->isReadOnly());
        QVERIFY(!w.body->isReadOnly());
    }
};

QTEST_MAIN(tst_MailForm)
#include "tst_mailform.moc"
