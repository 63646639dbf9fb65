#pragma once

#include <QApplication>
#include <QCursor>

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
