#pragma once

#include <QMainWindow>

#include <vector>

#include "mail/core/mailmessage.h"

class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QPushButton;
class QTextEdit;
class QVBoxLayout;

/// The hub's mail client: loads and reads an IMAP inbox (upper section) and sends one
/// plain-text message per click through SMTP (lower section), with one shared login.
class QORMail : public QMainWindow
{
    Q_OBJECT

public:
    QORMail();
    ~QORMail() override;

    QLineEdit *imap_server = nullptr;
    QPushButton *inbox_btn = nullptr;
    QListWidget *mail_list = nullptr;
    QTextEdit *mail_view = nullptr;
    /// The parsed message behind each row of mail_list, row for row.
    std::vector<qor::MailMessage> messages;
    QLineEdit *smtp_server = nullptr;
    QLineEdit *from_email = nullptr;
    QLineEdit *password = nullptr;
    QLineEdit *to_email = nullptr;
    QLineEdit *subject = nullptr;
    QTextEdit *body = nullptr;

    /// Asks "Discard the message you are writing?" when To, Subject or the body changed since
    /// the window opened or since its last successful send; true when the caller may go ahead
    /// and drop the window. The window is brought to the front first; Cancel, the default and
    /// Escape, keeps it there and returns false.
    bool maybeDiscard();
    /// Fills in a message to write, as a mailto: link gives it; the message counts as
    /// unchanged until the user edits it.
    void setDraft(const QString &to, const QString &subject, const QString &text);

public slots:
    void load_inbox();
    void read_mail(QListWidgetItem *item);
    void send_mail();

protected:
    // The fixed service ports; a test subclass points them at its own scripted server.
    virtual quint16 smtpPort() const { return 587; }
    virtual quint16 imapPort() const { return 993; }

private:
    void createInboxSection(QVBoxLayout *layout);
    void createSendingSection(QVBoxLayout *layout);
    /// Whether To, Subject or the body differ from what they held at opening or last sent.
    bool messageChanged() const;

    /// To, Subject and the body as the window opened, or as they were last sent.
    struct Unchanged
    {
        QString to;
        QString subject;
        QString body;
    };
    Unchanged unchanged;
    /// The row whose message mail_view shows; -1 once the list's rows change.
    int shown_row = -1;
};
