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

    /// Fills in a message to write, as a mailto: link gives it.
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
};
