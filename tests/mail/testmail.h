#pragma once

// The mail window as the window tests, the real-server tests and the benchmark drive it: a
// window whose ports point at a scripted server, the form filled as a user types it, a row
// clicked, the send button found, the format of each box noted.

#include <QApplication>
#include <QCursor>
#include <QEvent>
#include <QLineEdit>
#include <QList>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QString>
#include <QTest>
#include <QTextEdit>

#include "mail/qormail.h"

/// The mail window with its SMTP and IMAP ports pointed at a scripted server. The port is
/// asked for just before connecting, which is when the wait cursor must already be up.
class TestMail : public QORMail
{
public:
    quint16 port = 0;
    mutable bool waitCursorAtConnect = false;

protected:
    quint16 smtpPort() const override { return notedPort(); }
    quint16 imapPort() const override { return notedPort(); }

private:
    quint16 notedPort() const
    {
        const QCursor *cursor = QApplication::overrideCursor();
        waitCursorAtConnect = cursor && cursor->shape() == Qt::WaitCursor;
        return port;
    }
};

namespace testmail {

/// What a send reads from the window: the sending section's fields.
struct SendForm
{
    QString server;
    QString from;
    QString password;
    QString to;
    QString subject;
    QString body;
};

/// Types the form into the sending section.
inline void fillSend(QORMail &w, const SendForm &form)
{
    w.smtp_server->setText(form.server);
    w.from_email->setText(form.from);
    w.password->setText(form.password);
    w.to_email->setText(form.to);
    w.subject->setText(form.subject);
    w.body->setPlainText(form.body);
}

/// Fails the calling test function unless the sending section still holds the form; the
/// password is compared without being printed. A caller with more to check after it tests
/// QTest::currentTestFailed().
inline void checkSendForm(const QORMail &w, const SendForm &form)
{
    QCOMPARE(w.smtp_server->text(), form.server);
    QCOMPARE(w.from_email->text(), form.from);
    QVERIFY(w.password->text() == form.password);
    QCOMPARE(w.to_email->text(), form.to);
    QCOMPARE(w.subject->text(), form.subject);
    QCOMPARE(w.body->toPlainText(), form.body);
}

/// Types what a load reads: the IMAP server, and the login, which is From and Password.
inline void fillLoad(QORMail &w, const QString &server, const QString &user,
                     const QString &password)
{
    w.imap_server->setText(server);
    w.from_email->setText(user);
    w.password->setText(password);
}

/// Clicks the row of the list as a user does, scrolled into view first.
inline void clickRow(QListWidget *list, int row)
{
    QListWidgetItem *item = list->item(row);
    list->scrollToItem(item);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier,
                      list->visualItemRect(item).center());
}

/// The push button of the window with this text; nullptr when it has none.
inline QPushButton *buttonNamed(QWidget &window, const QString &text)
{
    for (QPushButton *button : window.findChildren<QPushButton *>()) {
        if (button->text() == text)
            return button;
    }
    return nullptr;
}

inline QPushButton *sendButton(QORMail &w)
{
    return buttonNamed(w, QStringLiteral("Send Email"));
}

/// Notes the text format of every message box as it is shown: a server's text must be shown
/// as the characters it is made of, never read as markup.
class BoxFormatSpy : public QObject
{
public:
    BoxFormatSpy() { qApp->installEventFilter(this); }
    ~BoxFormatSpy() override { qApp->removeEventFilter(this); }
    QList<Qt::TextFormat> formats;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Show) {
            if (auto *box = qobject_cast<QMessageBox *>(watched))
                formats << box->textFormat();
        }
        return false;
    }
};

} // namespace testmail
