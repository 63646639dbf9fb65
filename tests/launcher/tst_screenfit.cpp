// Windows on screens too small for their fixed geometries: each is moved, then shrunk, into the
// available area, its push buttons all reached by Tab and scrolled into view; one that fits keeps
// its geometry exactly and shows no scroll bar. The same program runs on several screens: 1366x768
// at scale factors 1, 1.25 and 1.5, and 1920x1080 at 1 and 2 (see CMakeLists.txt).
#include <QApplication>
#include <QGuiApplication>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QWebEngineView>

#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "browser/qorrovelle.h"
#include "common/screenfit.h"
#include "launcher/creditswindow.h"
#include "launcher/mainwindow.h"
#include "launcher/patcheswindow.h"
#include "mail/qormail.h"
#include "notebook/qornotebook.h"

namespace {

// The screens this program runs on, in device pixels.
const struct
{
    int width;
    int height;
    qreal scale;
    const char *name;
} setups[] = {{1366, 768, 1, "1366x768 x1"},
              {1366, 768, 1.25, "1366x768 x1.25"},
              {1366, 768, 1.5, "1366x768 x1.5"},
              {1920, 1080, 1, "1920x1080 x1"},
              {1920, 1080, 2, "1920x1080 x2"}};

// Which of them this run has; its logical size is the device size divided by the scale, rounded.
QString screenSetup()
{
    QScreen *screen = QGuiApplication::primaryScreen();
    if (!screen)
        return QStringLiteral("unknown: no screen");
    const qreal scale = screen->devicePixelRatio();
    const QSize size = screen->geometry().size();
    for (const auto &setup : setups) {
        if (qFuzzyCompare(setup.scale, scale) && qAbs(size.width() * scale - setup.width) <= scale
            && qAbs(size.height() * scale - setup.height) <= scale)
            return QString::fromLatin1(setup.name);
    }
    return QStringLiteral("unknown: %1x%2 at scale %3")
        .arg(size.width())
        .arg(size.height())
        .arg(scale);
}

QString describe(const QRect &r)
{
    return QStringLiteral("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
}

QRect globalRect(QWidget *widget)
{
    return QRect(widget->mapToGlobal(QPoint(0, 0)), widget->size());
}

// The part of the widget that its ancestors leave in view, in global coordinates.
QRect shownPart(QWidget *widget)
{
    QRect shown = globalRect(widget);
    for (QWidget *up = widget->parentWidget(); up; up = up->parentWidget())
        shown &= globalRect(up);
    return shown;
}

} // namespace

using WindowFactory = std::function<std::unique_ptr<QMainWindow>()>;
Q_DECLARE_METATYPE(WindowFactory)

class tst_ScreenFit : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void fittedFrame_data();
    void fittedFrame();
    void windows_data();
    void windows();
};

void tst_ScreenFit::initTestCase()
{
    QVERIFY2(!screenSetup().startsWith(QStringLiteral("unknown")), qPrintable(screenSetup()));
    // No panel or dock on this screen: the available area is all of it.
    QScreen *screen = QGuiApplication::primaryScreen();
    QCOMPARE(screen->availableGeometry(), screen->geometry());
}

void tst_ScreenFit::fittedFrame_data()
{
    QTest::addColumn<QRect>("frame");
    QTest::addColumn<QRect>("available");
    QTest::addColumn<QRect>("fitted");
    const QRect screen(0, 0, 1366, 768);
    QTest::newRow("fits: unchanged")
        << QRect(100, 100, 600, 400) << screen << QRect(100, 100, 600, 400);
    QTest::newRow("fills the area exactly") << screen << screen << screen;
    QTest::newRow("past the right: moved left")
        << QRect(900, 100, 600, 400) << screen << QRect(766, 100, 600, 400);
    QTest::newRow("past the bottom: moved up")
        << QRect(500, 500, 500, 500) << screen << QRect(500, 268, 500, 500);
    QTest::newRow("left of the area: moved right")
        << QRect(-40, 10, 600, 400) << screen << QRect(0, 10, 600, 400);
    QTest::newRow("title bar above the top: moved down")
        << QRect(100, -20, 600, 400) << screen << QRect(100, 0, 600, 400);
    QTest::newRow("too tall: at the top, cut to the height")
        << QRect(249, 180, 1362, 825) << screen << QRect(4, 0, 1362, 768);
    QTest::newRow("too wide: at the left, cut to the width")
        << QRect(300, 100, 1500, 400) << screen << QRect(0, 100, 1366, 400);
    QTest::newRow("too large both ways") << QRect(10, 10, 2000, 1000) << screen << screen;
    QTest::newRow("below a top panel")
        << QRect(100, 10, 600, 400) << QRect(0, 32, 1366, 736) << QRect(100, 32, 600, 400);
    QTest::newRow("second screen on the right")
        << QRect(2000, 900, 600, 400) << QRect(1920, 0, 1366, 768) << QRect(2000, 368, 600, 400);
    QTest::newRow("no area: unchanged")
        << QRect(10, 10, 600, 400) << QRect() << QRect(10, 10, 600, 400);
}

void tst_ScreenFit::fittedFrame()
{
    QFETCH(QRect, frame);
    QFETCH(QRect, available);
    QFETCH(QRect, fitted);
    QCOMPARE(::fittedFrame(frame, available), fitted);
}

void tst_ScreenFit::windows_data()
{
    QTest::addColumn<WindowFactory>("make");
    QTest::addColumn<QRect>("expected");
    // Exact geometries on the unscaled screens; a height of -1 is the mail form's minimum height,
    // taller than its fixed 500 pixels, and a y of -1 puts the bottom at the screen's bottom.
    struct Case
    {
        const char *name;
        WindowFactory make;
        QRect small; // 1366x768 x1
        QRect large; // 1920x1080 x1: every window fits, unchanged
    };
    const Case cases[] = {
        {"launcher", [] { return std::make_unique<MainWindow>(); }, QRect(6, 0, 1360, 768),
         QRect(250, 200, 1360, 800)},
        {"notebook", [] { return std::make_unique<QORNoteBook>(); }, QRect(100, 100, 600, 400),
         QRect(100, 100, 600, 400)},
        {"browser", [] { return std::make_unique<QORrovelle>(); }, QRect(466, 268, 900, 500),
         QRect(500, 500, 900, 500)},
        {"mail", [] { return std::make_unique<QORMail>(); }, QRect(400, -1, 600, -1),
         QRect(400, 300, 600, -1)},
        {"credits", [] { return std::make_unique<creditsWindow>(); }, QRect(500, 268, 500, 500),
         QRect(500, 500, 500, 500)},
        {"patches", [] { return std::make_unique<patchesWindow>(); }, QRect(500, 268, 500, 500),
         QRect(500, 500, 500, 500)},
    };
    const QString setup = screenSetup();
    for (const Case &c : cases) {
        const QRect expected = setup == QStringLiteral("1366x768 x1")    ? c.small
                               : setup == QStringLiteral("1920x1080 x1") ? c.large
                                                                         : QRect();
        QTest::addRow("%s on %s", c.name, qPrintable(setup)) << c.make << expected;
    }
}

void tst_ScreenFit::windows()
{
    QFETCH(WindowFactory, make);
    QFETCH(QRect, expected);

    std::unique_ptr<QMainWindow> window = make();
    std::vector<std::unique_ptr<QSignalSpy>> loads;
    for (QWebEngineView *view : window->findChildren<QWebEngineView *>())
        loads.push_back(std::make_unique<QSignalSpy>(view, &QWebEngineView::loadFinished));
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    const QRect got = window->frameGeometry();
    QVERIFY2(available.contains(got), qPrintable(QStringLiteral("frame ") + describe(got)));

    if (expected.isValid() || expected.height() < 0) {
        if (expected.height() < 0) {
            const int height = window->minimumHeight();
            QVERIFY2(height > 500, qPrintable(QString::number(height)));
            expected.setHeight(height);
            if (expected.y() < 0)
                expected.moveTop(available.bottom() + 1 - height);
        }
        QCOMPARE(window->geometry(), expected);
        // Where the window fits, its content does not scroll.
        for (QScrollBar *bar : window->findChildren<QScrollBar *>())
            QVERIFY2(!bar->isVisible(), qPrintable(bar->parentWidget()->metaObject()->className()));
    }

    // Tab reaches every push button, and each is then wholly in view, on the screen; so is each
    // when it gets the focus otherwise (a shortcut, assistive technology), in the other order.
    std::vector<QPushButton *> buttons;
    for (QWidget *w = window->nextInFocusChain(); w != window.get(); w = w->nextInFocusChain()) {
        auto *b = qobject_cast<QPushButton *>(w);
        if (b && b->isVisibleTo(window.get()))
            buttons.push_back(b);
    }
    auto checkInView = [&](QPushButton *b) {
        QCoreApplication::processEvents();
        const QRect shown = shownPart(b);
        QVERIFY2(shown == globalRect(b) && available.contains(shown),
                 qPrintable(QStringLiteral("%1 at %2, %3 of it in view")
                                .arg(b->text(), describe(globalRect(b)), describe(shown))));
    };
    if (!buttons.empty()) {
        QWidget *first = window->nextInFocusChain();
        while (first != window.get()
               && !((first->focusPolicy() & Qt::TabFocus) && first->isVisibleTo(window.get())))
            first = first->nextInFocusChain();
        first->setFocus(Qt::TabFocusReason);
        std::set<QPushButton *> unreached(buttons.begin(), buttons.end());
        for (int press = 0; press < 40 && !unreached.empty(); ++press) {
            QWidget *focus = QApplication::focusWidget();
            QVERIFY(focus);
            auto *b = qobject_cast<QPushButton *>(focus);
            if (b && unreached.erase(b) > 0) {
                checkInView(b);
                if (QTest::currentTestFailed())
                    return;
            }
            QTest::keyClick(focus, Qt::Key_Tab);
        }
        QStringList missed;
        for (QPushButton *b : unreached)
            missed << b->text();
        QVERIFY2(missed.isEmpty(), qPrintable("not reached by Tab: " + missed.join(", ")));
        for (auto b = buttons.rbegin(); b != buttons.rend(); ++b) {
            (*b)->setFocus(Qt::OtherFocusReason);
            QCOMPARE(QApplication::focusWidget(), *b);
            checkInView(*b);
            if (QTest::currentTestFailed())
                return;
        }
    }

    // A page load must end before its view is destroyed, or its renderer outlives the test.
    for (const auto &load : loads)
        QVERIFY(load->count() > 0 || load->wait(20000));
}

QTEST_MAIN(tst_ScreenFit)
#include "tst_screenfit.moc"
