#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QStringList>

#include <deque>
#include <functional>

class QWidget;

// Answers the application's modal dialogs, one expected dialog per queued handler, in order.
// A modal dialog that arrives when no handler is left, or that is still open a while after its
// handler ran, is rejected and recorded as unexpected, so a test never hangs on a dialog.
class DialogAnswerer : public QObject
{
    Q_OBJECT

public:
    using Handler = std::function<void(QWidget *dialog)>;

    explicit DialogAnswerer(QObject *parent = nullptr);

    void expect(Handler handler);
    // Handlers queued but not used: a dialog that should have come did not.
    int pending() const { return static_cast<int>(handlers.size()); }
    // Class name and title of each dialog that came without a handler.
    QStringList unexpected;

private:
    void poll();
    void dismiss(QWidget *modal, const QString &why);

    std::deque<Handler> handlers;
    QPointer<QWidget> lastAnswered;
    QElapsedTimer sinceAnswer;
};
