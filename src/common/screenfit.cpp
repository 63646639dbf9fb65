#include "screenfit.h"

#include <QApplication>
#include <QEvent>
#include <QLayout>
#include <QMainWindow>
#include <QPointer>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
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

// The largest size the window itself can have on its screen: the available area less the
// frame; invalid while the window has no screen.
QSize roomOnScreen(QWidget *window)
{
    QScreen *screen = screenFor(window);
    if (!screen)
        return QSize();
    const QMargins margins = frameMargins(window);
    return screen->availableGeometry().size()
           - QSize(margins.left() + margins.right(), margins.top() + margins.bottom());
}

void fit(QWidget *window)
{
    if (!window->isWindow())
        return;
    QScreen *screen = screenFor(window);
    if (!screen)
        return;
    // A scrolling central widget asks for no more than the room on the screen, which depends on
    // the frame, known only now: its minimum is asked for again before the window is resized.
    if (auto *main = qobject_cast<QMainWindow *>(window)) {
        if (QWidget *central = main->centralWidget()) {
            central->updateGeometry();
            if (QLayout *layout = main->layout())
                layout->activate();
        }
    }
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

// The scroll area of setScrollingCentralWidget(): it asks for its content's minimum size, but
// never for more than its window's screen has room for; with no frame and no focus of its own it
// adds nothing where the content fits.
class FittingScrollArea : public QScrollArea
{
public:
    explicit FittingScrollArea(QWidget *content)
    {
        setFrameShape(QFrame::NoFrame);
        // The controls inside take the focus; the area is no stop of its own for Tab.
        setFocusPolicy(Qt::NoFocus);
        setWidgetResizable(true);
        setWidget(content);
        // Tab scrolls to the control it reaches by itself; a click, a shortcut or assistive
        // technology can give the focus to a control out of view as well.
        connect(qApp, &QApplication::focusChanged, this, [this](QWidget *, QWidget *now) {
            if (now && widget() && widget()->isAncestorOf(now))
                ensureWidgetVisible(now);
        });
    }

    QSize minimumSizeHint() const override { return boundedToRoom(contentMinimum()); }

    QSize sizeHint() const override
    {
        const QSize wanted = widget() ? widget()->sizeHint() : QSize();
        return boundedToRoom(wanted.expandedTo(contentMinimum()));
    }

protected:
    void showEvent(QShowEvent *event) override
    {
        QScrollArea::showEvent(event);
        QWindow *handle = window()->windowHandle();
        if (handle && handle != watchedHandle) {
            watchedHandle = handle;
            connect(handle, &QWindow::screenChanged, this, [this] { updateGeometry(); });
        }
    }

private:
    QSize contentMinimum() const
    {
        if (!widget())
            return QSize(0, 0);
        return widget()->minimumSizeHint().expandedTo(widget()->minimumSize());
    }

    QSize boundedToRoom(QSize wanted) const
    {
        const QSize room = roomOnScreen(window());
        if (!room.isValid())
            return wanted;
        // Cut in height, the content scrolls vertically: leave it the scroll bar's width too.
        if (wanted.height() > room.height()) {
            wanted.setHeight(room.height());
            wanted.rwidth() += verticalScrollBar()->sizeHint().width();
        }
        return wanted.boundedTo(room).expandedTo(QScrollArea::minimumSizeHint());
    }

    QPointer<QWindow> watchedHandle;
};

} // namespace

QRect fittedFrame(const QRect &frame, const QRect &available)
{
    if (available.isEmpty() || available.contains(frame))
        return frame;
    QRect moved = frame;
    // Move first, so that a window that fits keeps its size; what is still too large is then
    // cut at the right and bottom, keeping the title bar and the top left corner in view.
    moved.moveLeft(
        std::max(available.left(), std::min(frame.left(), available.right() - frame.width() + 1)));
    moved.moveTop(
        std::max(available.top(), std::min(frame.top(), available.bottom() - frame.height() + 1)));
    moved.setWidth(std::min(moved.width(), available.width()));
    moved.setHeight(std::min(moved.height(), available.height()));
    return moved;
}

void fitToScreen(QWidget *window)
{
    new ScreenFitter(window);
}

void setScrollingCentralWidget(QMainWindow *window, QWidget *content)
{
    window->setCentralWidget(new FittingScrollArea(content));
}
