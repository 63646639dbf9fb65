#pragma once

#include <QList>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

/// Answers the message boxes a handler shows while it runs: polls for the active modal
/// widget, records each QMessageBox (title, text, icon, parent) and closes it with its first
/// button, as a user would. Any other modal widget is recorded with its class name and closed.
/// It also notes whether the handler had restored the cursor by the time the box came up.
class MessageBoxCatcher : public QObject
{
    Q_OBJECT

public:
    struct Box
    {
        QString title;
        QString text;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        QPointer<QWidget> parent;
        bool cursorRestored = false; // no override (wait) cursor left while the box showed
    };

    MessageBoxCatcher();

    const QList<Box> &boxes() const { return m_boxes; }
    void clear() { m_boxes.clear(); }
    /// One line per box, for failure messages: "<title>: <text>".
    QString describe() const;

private:
    void poll();

    QTimer m_timer;
    QList<Box> m_boxes;
};
