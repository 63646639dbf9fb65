// Windows on a screen too small for their fixed geometries: each is moved, then shrunk, into the
// available area, and one that fits keeps its geometry exactly. Runs on a 1366x768 screen.
#include <QGuiApplication>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QWebEngineView>

#include <functional>
#include <memory>
#include <vector>

#include "browser/qorrovelle.h"
#include "common/screenfit.h"
#include "launcher/creditswindow.h"
#include "launcher/mainwindow.h"
#include "launcher/patcheswindow.h"
#include "mail/qormail.h"
#include "notebook/qornotebook.h"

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
    QScreen *screen = QGuiApplication::primaryScreen();
    QVERIFY(screen);
    QCOMPARE(screen->availableGeometry(), QRect(0, 0, 1366, 768));
}

void tst_ScreenFit::fittedFrame_data()
{
    QTest::addColumn<QRect>("frame");
    QTest::addColumn<QRect>("available");
    QTest::addColumn<QRect>("fitted");
    const QRect screen(0, 0, 1366, 768);
    QTest::newRow("fits: unchanged") << QRect(100, 100, 600, 400) << screen
                                     << QRect(100, 100, 600, 400);
    QTest::newRow("fills the area exactly") << screen << screen << screen;
    QTest::newRow("past the right: moved left") << QRect(900, 100, 600, 400) << screen
                                                << QRect(766, 100, 600, 400);
    QTest::newRow("past the bottom: moved up") << QRect(500, 500, 500, 500) << screen
                                               << QRect(500, 268, 500, 500);
    QTest::newRow("left of the area: moved right") << QRect(-40, 10, 600, 400) << screen
                                                   << QRect(0, 10, 600, 400);
    QTest::newRow("title bar above the top: moved down") << QRect(100, -20, 600, 400) << screen
                                                         << QRect(100, 0, 600, 400);
    QTest::newRow("too tall: at the top, cut to the height")
            << QRect(249, 180, 1362, 825) << screen << QRect(4, 0, 1362, 768);
    QTest::newRow("too wide: at the left, cut to the width")
            << QRect(300, 100, 1500, 400) << screen << QRect(0, 100, 1366, 400);
    QTest::newRow("too large both ways") << QRect(10, 10, 2000, 1000) << screen << screen;
    QTest::newRow("below a top panel") << QRect(100, 10, 600, 400) << QRect(0, 32, 1366, 736)
                                       << QRect(100, 32, 600, 400);
    QTest::newRow("second screen on the right")
            << QRect(2000, 900, 600, 400) << QRect(1920, 0, 1366, 768)
            << QRect(2000, 368, 600, 400);
    QTest::newRow("no area: unchanged") << QRect(10, 10, 600, 400) << QRect()
                                        << QRect(10, 10, 600, 400);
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
    // A mail form is taller than its fixed 500 pixels; it keeps its minimum height (-1 here).
    QTest::newRow("launcher: moved left and up, cut to the height")
            << WindowFactory([] { return std::make_unique<MainWindow>(); })
            << QRect(6, 0, 1360, 768);
    QTest::newRow("notebook: fits, unchanged")
            << WindowFactory([] { return std::make_unique<QORNoteBook>(); })
            << QRect(100, 100, 600, 400);
    QTest::newRow("browser: moved left and up")
            << WindowFactory([] { return std::make_unique<QORrovelle>(); })
            << QRect(466, 268, 900, 500);
    QTest::newRow("mail: moved up until its form fits")
            << WindowFactory([] { return std::make_unique<QORMail>(); })
            << QRect(400, -1, 600, -1);
    QTest::newRow("credits: moved up")
            << WindowFactory([] { return std::make_unique<creditsWindow>(); })
            << QRect(500, 268, 500, 500);
    QTest::newRow("patches: moved up")
            << WindowFactory([] { return std::make_unique<patchesWindow>(); })
            << QRect(500, 268, 500, 500);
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
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    const QRect got = window->frameGeometry();
    QVERIFY2(available.contains(got), qPrintable(QStringLiteral("frame %1,%2 %3x%4")
                                                         .arg(got.x())
                                                         .arg(got.y())
                                                         .arg(got.width())
                                                         .arg(got.height())));
    if (expected.height() < 0) {
        const int height = window->height();
        QVERIFY(height >= 500);
        expected = QRect(expected.x(), available.bottom() + 1 - height, expected.width(), height);
    }
    QCOMPARE(window->geometry(), expected);

    // A page load must end before its view is destroyed, or its renderer outlives the test.
    for (const auto &load : loads)
        QVERIFY(load->count() > 0 || load->wait(20000));
}

QTEST_MAIN(tst_ScreenFit)
#include "tst_screenfit.moc"
