#include "dialoganswerer.h"

#include <QApplication>
#include <QDialog>
#include <QTimer>

DialogAnswerer::DialogAnswerer(QObject *parent) : QObject(parent)
{
    QTimer::singleShot(0, this, &DialogAnswerer::poll);
}

void DialogAnswerer::expect(Handler handler)
{
    handlers.push_back(std::move(handler));
}

void DialogAnswerer::poll()
{
    // Re-armed first: a handler may open a nested dialog whose exec() must still be answered.
    QTimer::singleShot(10, this, &DialogAnswerer::poll);

    QWidget *modal = QApplication::activeModalWidget();
    if (!modal || !modal->isVisible())
        return;
    if (modal == lastAnswered) {
        if (sinceAnswer.elapsed() > 3000)
            dismiss(modal, QStringLiteral("still open after its answer"));
        return;
    }
    lastAnswered = modal;
    sinceAnswer.start();
    if (handlers.empty()) {
        dismiss(modal, QStringLiteral("not expected"));
        return;
    }
    Handler handler = std::move(handlers.front());
    handlers.pop_front();
    handler(modal);
}

void DialogAnswerer::dismiss(QWidget *modal, const QString &why)
{
    unexpected << QStringLiteral("%1 \"%2\" %3")
                          .arg(QString::fromLatin1(modal->metaObject()->className()),
                               modal->windowTitle(), why);
    lastAnswered = nullptr;
    if (auto *dialog = qobject_cast<QDialog *>(modal))
        dialog->reject();
    else
        modal->close();
}
