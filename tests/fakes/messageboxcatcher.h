#pragma once

#include <QElapsedTimer>
#include <QList>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <deque>
#include <functional>

/// Answers the modal dialogs a test provokes, as a user would, and records each one: polls for
/// the active modal widget, including inside the event loop of a dialog's exec().
/// A queued handler answers the next dialog, in order. With none queued, a QMessageBox is
/// closed with its first button and any other dialog is rejected; such a dialog counts as
/// unexpected, and so does one still open a while after it was answered (it is then rejected),
/// so a test never hangs on a dialog. Each record also notes whether the handler under test had
/// restored the cursor by the time the dialog came up.
class MessageBoxCatcher : public QObject
{
    Q_OBJECT

public:
    struct Box
    {
        QString title; // a dialog that is no QMessageBox: its class name
        QString text; // a dialog that is no QMessageBox: its labels, one per line
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        QPointer<QWidget> parent;
        bool cursorRestored = false; // no override (wait) cursor left while the box showed
    };
    using Handler = std::function<void(QWidget *dialog)>;

    explicit MessageBoxCatcher(QObject *parent = nullptr);

    /// Queues the answer to the next dialog.
    void expect(Handler handler);
    /// Queues a click on this standard button of the next dialog, which must be a QMessageBox
    /// offering it; anything else is rejected and counted as unexpected.
    void expect(QMessageBox::StandardButton button);
    /// Queues a click on the button labelled \a text of the next dialog, a QMessageBox.
    void expectButton(const QString &text);
    /// Queues the answer to the next dialog, a QFileDialog: \a path is chosen, or with an
    /// empty path the dialog is cancelled. The name the dialog suggested goes to \a suggested.
    void expectFile(const QString &path, QString *suggested = nullptr);
    /// Handlers queued but not used: a dialog that should have come did not.
    int pending() const { return static_cast<int>(m_handlers.size()); }
    /// Class name, title and reason of each dialog that came unexpected.
    const QStringList &unexpected() const { return m_unexpected; }

    /// Every dialog seen, in order of arrival.
    const QList<Box> &boxes() const { return m_boxes; }
    void clear() { m_boxes.clear(); }
    /// One line per box, for failure messages: "<title>: <text>".
    QString describe() const;

private:
    void poll();
    void record(QWidget *modal);
    void answerUnexpected(QWidget *modal, const QString &why);

    QTimer m_timer;
    std::deque<Handler> m_handlers;
    QList<Box> m_boxes;
    QStringList m_unexpected;
    QPointer<QWidget> m_lastAnswered;
    QElapsedTimer m_sinceAnswer;
};
