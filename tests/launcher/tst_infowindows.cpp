// The credits and patch-notes windows: frame, layout and their fixed texts, byte for byte.
#include <QLabel>
#include <QTest>
#include <QTextDocument>
#include <QVBoxLayout>

#include <memory>

#include "launcher/creditswindow.h"
#include "launcher/patcheswindow.h"

class tst_InfoWindows : public QObject
{
    Q_OBJECT

private slots:
    void window_data();
    void window();
};

void tst_InfoWindows::window_data()
{
    QTest::addColumn<bool>("credits");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QByteArray>("text");
    QTest::newRow("credits") << true << "QOR HQ - Credits"
                             << QByteArray(
                                    "CEO: Talverin\nDeveloper: Talverin\nEverything: Talverin\n"
                                    "\nVersion: 3\n");
    QTest::newRow("patches")
        << false << "QOR HQ - Patches"
        << QByteArray("Version: 3\n\nBug Fixes:\n- QOR Notebook file opening fixed\n"
                      "- Window Size\n\nChanged:\n- QOR Mail added\n"
                      "- Mail button added to Rovelle\n- New search page for Rovelle");
}

void tst_InfoWindows::window()
{
    QFETCH(bool, credits);
    QFETCH(QString, title);
    QFETCH(QByteArray, text);

    std::unique_ptr<QMainWindow> w;
    if (credits)
        w = std::make_unique<creditsWindow>();
    else
        w = std::make_unique<patchesWindow>();

    QCOMPARE(w->windowTitle(), title);
    QCOMPARE(w->geometry(), QRect(500, 500, 500, 500));
    QVERIFY(!w->isVisible()); // the launcher shows it
    QVERIFY(w->menuWidget() == nullptr);

    auto *layout = qobject_cast<QVBoxLayout *>(w->centralWidget()->layout());
    QVERIFY(layout);
    QCOMPARE(layout->count(), 1);
    auto *label = qobject_cast<QLabel *>(layout->itemAt(0)->widget());
    QVERIFY(label);
    QCOMPARE(w->findChildren<QLabel *>().size(), 1);
    QCOMPARE(label->text().toUtf8(), text);
    QCOMPARE(label->alignment(), Qt::AlignCenter);
    QCOMPARE(label->textFormat(), Qt::AutoText);
    QVERIFY(!Qt::mightBeRichText(label->text())); // shown as the plain lines it holds

    // Qt's default margins: the label does not touch the window's edges.
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    QVERIFY(label->geometry().left() > 0 && label->geometry().top() > 0);
    QVERIFY(label->geometry().right() < w->centralWidget()->width() - 1);
}

QTEST_MAIN(tst_InfoWindows)
#include "tst_infowindows.moc"
