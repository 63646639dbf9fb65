#include "qormail.h"

#include <QAction>
#include <QApplication>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTextEdit>
#include <QVBoxLayout>
#include <QWidget>

#include "common/screenfit.h"
#include "mail/core/addresslist.h"
#include "mail/core/composer.h"
#include "mail/core/excerpt.h"
#include "mail/core/imapclient.h"
#include "mail/core/mailerror.h"
#include "mail/core/smtpclient.h"

#include <new>
#include <optional>

namespace {

// Shows the wait cursor while it lives; ends before any box is shown.
class WaitCursor
{
public:
    WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~WaitCursor() { QApplication::restoreOverrideCursor(); }
    WaitCursor(const WaitCursor &) = delete;
    WaitCursor &operator=(const WaitCursor &) = delete;
};

// Every box of the handlers: plain text, since a server's reply is no markup, and no more of
// it than fits on a screen.
void showBox(QWidget *parent, QMessageBox::Icon icon, const QString &title, const QString &text)
{
    QMessageBox box(icon, title, qor::excerpt(text), QMessageBox::Ok, parent);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

} // namespace

QORMail::QORMail()
{
    setWindowTitle(QStringLiteral("QOR - Mail Client"));
    setGeometry(400, 300, 600, 500);
    fitToScreen(this);

    // Inside a scroll area: on a screen too small for the form, the form scrolls.
    auto *central = new QWidget;
    setScrollingCentralWidget(this, central);
    auto *layout = new QVBoxLayout(central);

    createInboxSection(layout);
    messages.clear();
    createSendingSection(layout);
}

namespace {

// The label above a field, as its buddy: assistive technology reads it as the field's name.
QLabel *labelFor(const QString &text, QWidget *field)
{
    auto *label = new QLabel(text);
    label->setBuddy(field);
    // An item view's accessible name is its own, whatever labels it has.
    if (qobject_cast<QAbstractItemView *>(field))
        field->setAccessibleName(text);
    return label;
}

} // namespace

void QORMail::createInboxSection(QVBoxLayout *layout)
{
    imap_server = new QLineEdit;
    imap_server->setPlaceholderText(QStringLiteral("Imap server (imap.gmail.com)"));
    inbox_btn = new QPushButton(QStringLiteral("Load Inbox"));
    connect(inbox_btn, &QPushButton::clicked, this, &QORMail::load_inbox);
    // Enter presses a focused button, as in a dialog, not only Space.
    inbox_btn->setAutoDefault(true);
    mail_list = new QListWidget;
    connect(mail_list, &QListWidget::itemClicked, this, &QORMail::read_mail);
    // Enter and a double click open a row too: the keyboard has no click.
    connect(mail_list, &QListWidget::itemActivated, this, &QORMail::read_mail);
    // The view follows the current row, as the arrow keys move it; a list emptied for a new load
    // has none, and the view keeps what it showed.
    connect(mail_list, &QListWidget::currentItemChanged, this, [this](QListWidgetItem *current) {
        if (current)
            read_mail(current);
    });
    // A row stands for another message once the rows change.
    QAbstractItemModel *rows = mail_list->model();
    const auto forgetShownRow = [this] { shown_row = -1; };
    connect(rows, &QAbstractItemModel::modelReset, this, forgetShownRow);
    connect(rows, &QAbstractItemModel::rowsInserted, this, forgetShownRow);
    connect(rows, &QAbstractItemModel::rowsRemoved, this, forgetShownRow);
    connect(rows, &QAbstractItemModel::rowsMoved, this, forgetShownRow);
    connect(rows, &QAbstractItemModel::layoutChanged, this, forgetShownRow);
    mail_view = new QTextEdit;
    mail_view->setReadOnly(true);

    layout->addWidget(labelFor(QStringLiteral("Imap Server"), imap_server));
    layout->addWidget(imap_server);
    layout->addWidget(inbox_btn);
    layout->addWidget(labelFor(QStringLiteral("Inbox"), mail_list));
    layout->addWidget(mail_list);
    layout->addWidget(labelFor(QStringLiteral("Message"), mail_view));
    layout->addWidget(mail_view);
}

void QORMail::createSendingSection(QVBoxLayout *layout)
{
    auto lineEdit = [](const QString &placeholder) {
        auto *edit = new QLineEdit;
        edit->setPlaceholderText(placeholder);
        return edit;
    };
    smtp_server = lineEdit(QStringLiteral("Smtp server (smtp.gmail.com)"));
    from_email = lineEdit(QStringLiteral("From (your email)"));
    password = lineEdit(QStringLiteral("Email password / app password"));
    password->setEchoMode(QLineEdit::Password);
    to_email = lineEdit(QStringLiteral("To"));
    subject = lineEdit(QStringLiteral("Subject"));
    body = new QTextEdit;
    body->setPlaceholderText(QStringLiteral("Write your message..."));
    // Tab goes on to "Send Email", as in the line edits above; Ctrl+Tab types a tab character,
    // which the text edit itself refuses as a control key.
    body->setTabChangesFocus(true);
    auto *typeTab = new QAction(body);
    typeTab->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Tab));
    typeTab->setShortcutContext(Qt::WidgetShortcut);
    connect(typeTab, &QAction::triggered, body,
            [this] { body->insertPlainText(QStringLiteral("\t")); });
    body->addAction(typeTab);
    auto *send_btn = new QPushButton(QStringLiteral("Send Email"));
    connect(send_btn, &QPushButton::clicked, this, &QORMail::send_mail);
    send_btn->setAutoDefault(true);

    layout->addWidget(labelFor(QStringLiteral("smtpserver"), smtp_server));
    layout->addWidget(smtp_server);
    layout->addWidget(labelFor(QStringLiteral("From"), from_email));
    layout->addWidget(from_email);
    layout->addWidget(labelFor(QStringLiteral("Password"), password));
    layout->addWidget(password);
    layout->addWidget(labelFor(QStringLiteral("To"), to_email));
    layout->addWidget(to_email);
    layout->addWidget(labelFor(QStringLiteral("Subject"), subject));
    layout->addWidget(subject);
    layout->addWidget(labelFor(QStringLiteral("Message"), body));
    layout->addWidget(body);
    layout->addWidget(send_btn);
}

QORMail::~QORMail() = default;

bool QORMail::messageChanged() const
{
    return to_email->text() != unchanged.to || subject->text() != unchanged.subject
           || body->toPlainText() != unchanged.body;
}

bool QORMail::maybeDiscard()
{
    if (!messageChanged())
        return true;
    // The question is about this window: it comes to the front, even from hiding.
    if (!isVisible())
        show();
    raise();
    activateWindow();
    QMessageBox box(QMessageBox::Warning, windowTitle(), tr("Discard the message you are writing?"),
                    QMessageBox::Discard | QMessageBox::Cancel, this);
    box.setDefaultButton(QMessageBox::Cancel);
    box.setEscapeButton(QMessageBox::Cancel);
    if (box.exec() == QMessageBox::Discard)
        return true;
    raise();
    activateWindow();
    return false;
}

void QORMail::setDraft(const QString &to, const QString &subject, const QString &text)
{
    to_email->setText(to);
    this->subject->setText(subject);
    body->setPlainText(text);
    // What a link filled in is where the window starts, not the user's writing: replacing the
    // window untouched asks nothing.
    unchanged = {to_email->text(), this->subject->text(), body->toPlainText()};
}

void QORMail::load_inbox()
{
    mail_list->clear();
    messages.clear();
    std::optional<QString> failure;
    {
        const WaitCursor wait;
        try {
            qor::ImapClient().loadInbox(
                {imap_server->text(), imapPort(), from_email->text(), password->text()},
                [this](const QByteArray &raw) {
                    qor::MailMessage message = qor::MailMessage::parse(raw);
                    mail_list->addItem(message.summary());
                    messages.push_back(std::move(message));
                });
        } catch (const qor::MailError &e) {
            failure = e.description(); // the client has ended the session
        } catch (const std::bad_alloc &) {
            failure = tr("There is not enough memory to hold the messages.");
        }
    }
    if (failure)
        showBox(this, QMessageBox::Critical, QStringLiteral("Inbox Error"), *failure);
}

void QORMail::read_mail(QListWidgetItem *)
{
    const int row = mail_list->currentRow();
    if (row < 0 || static_cast<std::size_t>(row) >= messages.size())
        return;
    // A click on a row first makes it current, which shows it: the click itself need not show
    // a large message a second time.
    if (row == shown_row)
        return;
    mail_view->setPlainText(messages[static_cast<std::size_t>(row)].plainText());
    shown_row = row;
}

void QORMail::send_mail()
{
    const qor::OutgoingMail mail{from_email->text(), to_email->text(), subject->text(),
                                 body->toPlainText()};
    std::optional<QString> failure;
    QString report = QStringLiteral("Email sent successfully!");
    {
        const WaitCursor wait;
        try {
            qor::SmtpSubmission submission;
            // Composing first refuses header text with a line break before any connection.
            submission.message = qor::composeMessage(mail, qor::systemRandom());
            submission.sender =
                qor::AddressList::parse(mail.from).envelope(QStringLiteral("From")).first();
            submission.recipients = qor::AddressList::parse(mail.to).envelope(QStringLiteral("To"));
            submission.host = smtp_server->text();
            submission.port = smtpPort();
            submission.user = mail.from;
            submission.password = password->text();
            // Sent to the others; who did not get it is said below the success.
            for (const qor::SmtpClient::RefusedRecipient &r : qor::SmtpClient::submit(submission)) {
                report += QStringLiteral("\nNot delivered to %1: %2").arg(r.address, r.reply);
            }
        } catch (const qor::MailError &e) {
            failure = e.description();
        } catch (const std::bad_alloc &) {
            failure = tr("There is not enough memory to compose the message.");
        }
    }
    if (failure) {
        showBox(this, QMessageBox::Critical, QStringLiteral("Error"), *failure);
    } else {
        // What was sent is no longer a message being written.
        unchanged = {mail.to, mail.subject, mail.body};
        showBox(this, QMessageBox::Information, QStringLiteral("Success"), report);
    }
}
