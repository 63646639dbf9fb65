#include "messageboxcatcher.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMetaEnum>

namespace {

// How long an answered dialog may stay up before it counts as stuck; a safety net only.
constexpr qint64 stuckAfterMs = 3000;

} // namespace

MessageBoxCatcher::MessageBoxCatcher(QObject *parent) : QObject(parent)
{
    m_timer.setSingleShot(true);
    m_timer.setInterval(10);
    connect(&m_timer, &QTimer::timeout, this, &MessageBoxCatcher::poll);
    m_timer.start();
}

void MessageBoxCatcher::expect(Handler handler)
{
    m_handlers.push_back(std::move(handler));
}

void MessageBoxCatcher::expect(QMessageBox::StandardButton button)
{
    expect([this, button](QWidget *modal) {
        auto *box = qobject_cast<QMessageBox *>(modal);
        QAbstractButton *answer = box ? box->button(button) : nullptr;
        if (answer)
            answer->click();
        else
            answerUnexpected(
                modal,
                QStringLiteral("has no button %1")
                    .arg(QString::fromLatin1(
                        QMetaEnum::fromType<QMessageBox::StandardButtons>().valueToKey(button))));
    });
}

void MessageBoxCatcher::expectButton(const QString &text)
{
    expect([this, text](QWidget *modal) {
        if (auto *box = qobject_cast<QMessageBox *>(modal)) {
            for (QAbstractButton *button : box->buttons()) {
                if (button->text() == text) {
                    button->click();
                    return;
                }
            }
        }
        answerUnexpected(modal, QStringLiteral("has no button \"%1\"").arg(text));
    });
}

void MessageBoxCatcher::expectFile(const QString &path, QString *suggested)
{
    expect([this, path, suggested](QWidget *modal) {
        auto *dialog = qobject_cast<QFileDialog *>(modal);
        if (!dialog) {
            answerUnexpected(modal, QStringLiteral("is no file dialog"));
            return;
        }
        auto *name = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
        if (suggested)
            *suggested = name ? name->text() : QString();
        if (path.isEmpty()) {
            dialog->reject();
            return;
        }
        const QFileInfo file(path);
        dialog->setDirectory(file.absolutePath());
        dialog->selectFile(file.fileName());
        // selectFile() leaves the name field alone while it has the focus.
        if (name)
            name->setText(file.fileName());
        static_cast<QDialog *>(dialog)->accept(); // QFileDialog's own accept() is protected
    });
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
    // Re-armed first: an answer may open a nested dialog whose exec() must still be answered,
    // and a repeating timer does not fire again while its own slot runs.
    m_timer.start();

    QWidget *modal = QApplication::activeModalWidget();
    if (!modal || !modal->isVisible()) {
        m_lastAnswered = nullptr; // a dialog shown again later is a new question
        return;
    }
    if (modal == m_lastAnswered) {
        if (m_sinceAnswer.elapsed() > stuckAfterMs)
            answerUnexpected(modal, QStringLiteral("still open after its answer"));
        return;
    }
    m_lastAnswered = modal;
    m_sinceAnswer.start();
    record(modal);
    if (m_handlers.empty()) {
        answerUnexpected(modal, QStringLiteral("not expected"));
        return;
    }
    const Handler handler = std::move(m_handlers.front());
    m_handlers.pop_front();
    handler(modal);
}

void MessageBoxCatcher::record(QWidget *modal)
{
    Box box;
    box.parent = modal->parentWidget();
    box.cursorRestored = QApplication::overrideCursor() == nullptr;
    if (auto *messageBox = qobject_cast<QMessageBox *>(modal)) {
        box.title = messageBox->windowTitle();
        box.text = messageBox->text();
        box.icon = messageBox->icon();
    } else {
        box.title = QString::fromLatin1(modal->metaObject()->className());
        QStringList labels;
        for (const QLabel *label : modal->findChildren<QLabel *>())
            labels << label->text();
        box.text = labels.join(QLatin1Char('\n'));
    }
    m_boxes.append(box);
}

void MessageBoxCatcher::answerUnexpected(QWidget *modal, const QString &why)
{
    m_unexpected << QStringLiteral("%1 \"%2\" %3")
                        .arg(QString::fromLatin1(modal->metaObject()->className()),
                             modal->windowTitle(), why);
    const bool stuck = modal == m_lastAnswered && m_sinceAnswer.elapsed() > stuckAfterMs;
    m_lastAnswered = modal;
    m_sinceAnswer.start();
    auto *messageBox = qobject_cast<QMessageBox *>(modal);
    if (!stuck && messageBox && !messageBox->buttons().isEmpty()) {
        messageBox->buttons().first()->click();
        return;
    }
    if (auto *dialog = qobject_cast<QDialog *>(modal))
        dialog->reject();
    else
        modal->close();
}
