#include "screenfit.h"

#include <QApplication>
#include <QEvent>
#include <QPointer>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include <algorithm>

namespace {

// Which screen a window belongs on: the one under the centre of its geometry, else its own.
QScreen *screenFor(QWidget *window)
{
    if (QScreen *screen = QGuiApplication::screenAt(window->geometry().center()))
        return screen;
    return window->screen();
}

// The frame the window manager adds around the window. Until it has framed this window, the
// frame of another visible window of the hub is the best guess: one manager frames them all.
QMargins frameMargins(QWidget *window)
{
    if (QWindow *handle = window->windowHandle()) {
        const QMargins own = handle->frameMargins();
        if (!own.isNull())
            return own;
    }
    for (QWidget *other : QApplication::topLevelWidgets()) {
        if (other != window && other->isVisible() && other->windowHandle()) {
            const QMargins margins = other->windowHandle()->frameMargins();
            if (!margins.isNull())
                return margins;
        }
    }
    return QMargins();
}

void fit(QWidget *window)
{
    if (!window->isWindow())
        return;
    QScreen *screen = screenFor(window);
    if (!screen)
        return;
    const QMargins margins = frameMargins(window);
    const QRect frame = window->geometry().marginsAdded(margins);
    const QRect fitted = fittedFrame(frame, screen->availableGeometry());
    if (fitted != frame)
        window->setGeometry(fitted.marginsRemoved(margins));
}

// Fits its window when it is first shown and again on its first exposure, when the window
// manager has framed it; then it goes.
class ScreenFitter : public QObject
{
public:
    explicit ScreenFitter(QWidget *window) : QObject(window), window(window)
    {
        window->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == window && event->type() == QEvent::Show) {
            fit(window);
            if (QWindow *handle = window->windowHandle()) {
                this->handle = handle;
                handle->installEventFilter(this);
            }
            window->removeEventFilter(this);
            if (!this->handle)
                deleteLater();
        } else if (watched == handle && event->type() == QEvent::Expose && handle->isExposed()) {
            handle->removeEventFilter(this);
            fit(window);
            deleteLater();
        }
        return false;
    }

private:
    QWidget *window;
    QPointer<QWindow> handle;
};

} // namespace

QRect fittedFrame(const QRect &frame, const QRect &available)
{
    if (available.isEmpty() || available.contains(frame))
        return frame;
    QRect moved = frame;
    // Move first, so that a window that fits keeps its size; what is still too large is then
    // cut at the right and bottom, keeping the title bar and the top left corner in view.
    moved.moveLeft(std::max(available.left(), std::min(frame.left(),
                                                       available.right() - frame.width() + 1)));
    moved.moveTop(std::max(available.top(), std::min(frame.top(),
                                                      available.bottom() - frame.height() + 1)));
    moved.setWidth(std::min(moved.width(), available.width()));
    moved.setHeight(std::min(moved.height(), available.height()));
    return moved;
}

void fitToScreen(QWidget *window)
{
    new ScreenFitter(window);
}
