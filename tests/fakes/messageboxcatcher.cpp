#include "messageboxcatcher.h"

#include <QAbstractButton>
#include <QApplication>

MessageBoxCatcher::MessageBoxCatcher()
{
    m_timer.setInterval(20);
    connect(&m_timer, &QTimer::timeout, this, &MessageBoxCatcher::poll);
    m_timer.start();
}

QString MessageBoxCatcher::describe() const
{
    QStringList lines;
    for (const Box &box : m_boxes)
        lines << box.title + QStringLiteral(": ") + box.text;
    return lines.isEmpty() ? QStringLiteral("(no box)") : lines.join(QLatin1Char('\n'));
}

void MessageBoxCatcher::poll()
{
    QWidget *modal = QApplication::activeModalWidget();
    if (!modal || !modal->isVisible())
        return;
    Box box;
    box.parent = modal->parentWidget();
    box.cursorRestored = QApplication::overrideCursor() == nullptr;
    if (auto *messageBox = qobject_cast<QMessageBox *>(modal)) {
        box.title = messageBox->windowTitle();
        box.text = messageBox->text();
        box.icon = messageBox->icon();
        m_boxes.append(box);
        const QList<QAbstractButton *> buttons = messageBox->buttons();
        if (!buttons.isEmpty())
            buttons.first()->click();
        else
            messageBox->done(0);
        return;
    }
    box.title = QString::fromLatin1(modal->metaObject()->className());
    m_boxes.append(box);
    modal->close();
}
