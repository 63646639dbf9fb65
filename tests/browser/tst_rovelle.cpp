// The Rovelle browser: its frame and tool bar, the home page from the maker's host (served here
// by a local responder), the address bar following the view and loading only on Enter, the
// navigation actions, and "M" holding one mail window of its own.
#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QLineEdit>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>
#include <QToolBar>
#include <QToolButton>
#include <QWebEngineView>

#include <memory>

#include "browser/qorrovelle.h"
#include "httpresponder.h"
#include "mail/qormail.h"
#include "messageboxcatcher.h"
#include "stdoutcapture.h"

namespace {

const QByteArray homePath = "/search.html";
const QByteArray otherPath = "/page2.html";

QString address(const QByteArray &path)
{
    return QStringLiteral("http://" QOR_MAKER_HOST) + QString::fromLatin1(path);
}

QAction *action(QORrovelle &w, const QString &text)
{
    for (QAction *a : w.findChild<QToolBar *>()->actions()) {
        if (a->text() == text)
            return a;
    }
    return nullptr;
}

// Clicks the tool-bar button of an action, as the user does.
void press(QORrovelle &w, const QString &text)
{
    QToolBar *bar = w.findChild<QToolBar *>();
    QTest::mouseClick(bar->widgetForAction(action(w, text)), Qt::LeftButton);
}

QWidget *buttonOf(QORrovelle &w, const QString &text)
{
    return w.findChild<QToolBar *>()->widgetForAction(action(w, text));
}

// What a screen reader announces for the widget.
QString accessibleName(QWidget *widget)
{
    QAccessibleInterface *face = QAccessible::queryAccessibleInterface(widget);
    return face ? face->text(QAccessible::Name) : QStringLiteral("<no accessible interface>");
}

} // namespace

class tst_Rovelle : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void frameAndToolBar();
    void homePage();
    void typedAddress_data();
    void typedAddress();
    void navigation();
    void mailTwice();

    void toolButtonNames_data();
    void toolButtonNames();
    void addressAndPageNames();
    void backForwardFollowHistory();
    void focusAddressKeys_data();
    void focusAddressKeys();
    void historyKeys_data();
    void historyKeys();
    void reloadKeys_data();
    void reloadKeys();
    void escapeRestoresAddress();

private:
    // Runs \a step and waits for the page load it starts to finish; returns its success.
    template<typename Step>
    bool loads(Step step, bool *ok = nullptr)
    {
        QSignalSpy finished(window->browser, &QWebEngineView::loadFinished);
        step();
        if (!finished.wait(20000))
            return false;
        if (ok)
            *ok = finished.first().first().toBool();
        return true;
    }

    // Makes the window active, as shortcuts need, and puts the keyboard focus on the page or
    // the address bar; returns the widget that then has the focus.
    QWidget *focus(bool addressBar);

    HttpResponder site;
    std::unique_ptr<QORrovelle> window;
};

void tst_Rovelle::initTestCase()
{
    QVERIFY2(site.listen(QStringLiteral(QOR_MAKER_HOST)),
             qPrintable(QStringLiteral("cannot serve the maker's host " QOR_MAKER_HOST ": ")
                        + site.errorString()));
    site.addPage(homePath, "<html><head><title>Home</title></head><body>search</body></html>");
    site.addPage(otherPath, "<html><head><title>Other</title></head><body>other</body></html>");
}

void tst_Rovelle::init()
{
    site.requests.clear();
    window = std::make_unique<QORrovelle>();
    QSignalSpy homeLoaded(window->browser, &QWebEngineView::loadFinished);
    QVERIFY(homeLoaded.wait(20000));
    QVERIFY(homeLoaded.first().first().toBool());
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
}

void tst_Rovelle::cleanup()
{
    window.reset();
}

void tst_Rovelle::cleanupTestCase()
{
    // Let the renderer processes go before the test's output pipe closes.
    QTest::qWait(500);
}

void tst_Rovelle::frameAndToolBar()
{
    // A window of its own: it does not show itself.
    QORrovelle fresh;
    QVERIFY(!fresh.isVisible());
    QVERIFY(fresh.parent() == nullptr);
    QSignalSpy freshLoaded(fresh.browser, &QWebEngineView::loadFinished);

    QCOMPARE(fresh.windowTitle(), QStringLiteral("QOR - Rovelle"));
    QCOMPARE(fresh.geometry(), QRect(500, 500, 900, 500));
    QVERIFY(fresh.browser);
    QCOMPARE(fresh.centralWidget(), fresh.browser);
    QVERIFY(fresh.mail_window == nullptr);

    const QList<QToolBar *> bars = fresh.findChildren<QToolBar *>();
    QCOMPARE(bars.size(), 1);
    QToolBar *bar = bars.first();
    QVERIFY(bar->windowTitle().isEmpty());
    const QList<QAction *> items = bar->actions();
    QCOMPARE(items.size(), 6);
    QStringList texts;
    for (int i = 0; i < 5; ++i) {
        texts << items[i]->text();
        QCOMPARE(items[i]->parent(), &fresh);
    }
    QCOMPARE(texts, (QStringList{QStringLiteral("\u2190"), QStringLiteral("\u2192"),
                                 QStringLiteral("\u21BB"), QStringLiteral("\u2302"),
                                 QStringLiteral("M")}));
    // The address bar comes last, after the five actions.
    QCOMPARE(bar->widgetForAction(items[5]), fresh.searchBar);

    QVERIFY(freshLoaded.wait(20000));
}

void tst_Rovelle::homePage()
{
    QCOMPARE(QORrovelle::homeUrl(), QUrl(address(homePath)));
    QCOMPARE(site.hits(homePath), 1);
    QCOMPARE(window->browser->url(), QUrl(address(homePath)));
    QTRY_COMPARE(window->browser->title(), QStringLiteral("Home"));
    QCOMPARE(window->searchBar->text(), address(homePath));
}

void tst_Rovelle::typedAddress_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("reachesSite");
    QTest::newRow("full address") << address(otherPath) << true;
    // No scheme is guessed: the text becomes a URL as it stands and the site never sees it.
    QTest::newRow("host without scheme")
        << QStringLiteral(QOR_MAKER_HOST) + QString::fromLatin1(otherPath) << false;
    QTest::newRow("words") << QStringLiteral("page two") << false;
}

void tst_Rovelle::typedAddress()
{
    QFETCH(QString, typed);
    QFETCH(bool, reachesSite);

    window->searchBar->setFocus();
    window->searchBar->selectAll();
    QTest::keyClicks(window->searchBar, typed);
    QCOMPARE(window->searchBar->text(), typed);

    // Typing alone loads nothing.
    QTest::qWait(300);
    QCOMPARE(site.hits(otherPath), 0);
    QCOMPARE(window->browser->url(), QUrl(address(homePath)));
    QCOMPARE(window->searchBar->text(), typed);

    if (reachesSite) {
        bool ok = false;
        QVERIFY(loads([this] { QTest::keyClick(window->searchBar, Qt::Key_Return); }, &ok));
        QVERIFY(ok);
        QCOMPARE(site.hits(otherPath), 1);
        QCOMPARE(window->browser->url(), QUrl(typed));
        QCOMPARE(window->searchBar->text(), typed);
        QTRY_COMPARE(window->browser->title(), QStringLiteral("Other"));
    } else {
        QSignalSpy urlChanges(window->browser, &QWebEngineView::urlChanged);
        QTest::keyClick(window->searchBar, Qt::Key_Return);
        // The engine shows what it makes of the bare text (a blank page), and the bar follows it.
        QTRY_VERIFY_WITH_TIMEOUT(!urlChanges.isEmpty(), 10000);
        QTest::qWait(200);
        QCOMPARE(site.hits(otherPath), 0);
        QVERIFY(window->browser->url().scheme() != QStringLiteral("http"));
        QCOMPARE(window->searchBar->text(), window->browser->url().toString());
    }
}

void tst_Rovelle::navigation()
{
    QVERIFY(loads([this] {
        window->searchBar->setText(address(otherPath));
        QTest::keyClick(window->searchBar, Qt::Key_Return);
    }));
    QCOMPARE(window->searchBar->text(), address(otherPath));

    // Text typed and not loaded is overwritten by the next change of address.
    window->searchBar->setFocus();
    QTest::keyClicks(window->searchBar, QStringLiteral("unsent"));
    QVERIFY(loads([this] { press(*window, QStringLiteral("\u2302")); }));
    QCOMPARE(window->browser->url(), QUrl(address(homePath)));
    QCOMPARE(window->searchBar->text(), address(homePath));
    QCOMPARE(site.hits(homePath), 2);

    // History: home, other, home.
    QVERIFY(loads([this] { press(*window, QStringLiteral("\u2190")); }));
    QCOMPARE(window->browser->url(), QUrl(address(otherPath)));
    QCOMPARE(window->searchBar->text(), address(otherPath));
    QVERIFY(loads([this] { press(*window, QStringLiteral("\u2192")); }));
    QCOMPARE(window->browser->url(), QUrl(address(homePath)));
    QCOMPARE(window->searchBar->text(), address(homePath));

    const int before = site.hits(homePath);
    QVERIFY(loads([this] { press(*window, QStringLiteral("\u21BB")); }));
    QCOMPARE(site.hits(homePath), before + 1);
    QCOMPARE(window->browser->url(), QUrl(address(homePath)));
}

void tst_Rovelle::mailTwice()
{
    QPointer<QORMail> first;
    for (int round = 1; round <= 2; ++round) {
        QByteArray output;
        // The address typed in the first is a message being written: it goes once let go.
        MessageBoxCatcher answerer;
        if (round == 2)
            answerer.expect(QMessageBox::Discard);
        {
            StdoutCapture capture;
            QVERIFY(capture.isActive());
            press(*window, QStringLiteral("M"));
            output = capture.captured();
        }
        QCOMPARE(output, QByteArray("DBG: func: self.mailOpen\n"));
        QCOMPARE(answerer.boxes().size(), round == 2 ? 1 : 0);
        QCOMPARE(answerer.pending(), 0);
        QORMail *mail = window->mail_window.get();
        QVERIFY(mail);
        QVERIFY(mail->isVisible());
        QVERIFY(mail->parent() == nullptr);
        QCOMPARE(mail->windowTitle(), QStringLiteral("QOR - Mail Client"));
        if (round == 1) {
            first = mail;
            first->to_email->setText(QStringLiteral("typed@example.org"));
        } else {
            QVERIFY2(first.isNull(), "the first mail window must be destroyed");
            QVERIFY(mail->to_email->text().isEmpty());
        }
    }

    // The mail window goes with its browser.
    QPointer<QORMail> last = window->mail_window.get();
    window.reset();
    QVERIFY(last.isNull());
}

QWidget *tst_Rovelle::focus(bool addressBar)
{
    window->activateWindow();
    if (!QTest::qWaitForWindowActive(window.get()))
        return nullptr;
    QWidget *target = addressBar ? static_cast<QWidget *>(window->searchBar) : window->browser;
    target->setFocus(Qt::OtherFocusReason);
    // The page takes the focus through a child of the view.
    if (!QTest::qWaitFor([&] {
            QWidget *now = QApplication::focusWidget();
            return now && (now == target || target->isAncestorOf(now));
        }))
        return nullptr;
    return QApplication::focusWidget();
}

void tst_Rovelle::toolButtonNames_data()
{
    QTest::addColumn<QString>("glyph");
    QTest::addColumn<QString>("name");
    QTest::newRow("Back") << QStringLiteral("\u2190") << "Back";
    QTest::newRow("Forward") << QStringLiteral("\u2192") << "Forward";
    QTest::newRow("Reload") << QStringLiteral("\u21BB") << "Reload";
    QTest::newRow("Home") << QStringLiteral("\u2302") << "Home";
    QTest::newRow("New mail window") << QStringLiteral("M") << "New mail window";
}

void tst_Rovelle::toolButtonNames()
{
    QFETCH(QString, glyph);
    QFETCH(QString, name);
    QAction *a = action(*window, glyph);
    QVERIFY(a);
    QCOMPARE(a->toolTip(), name);
    auto *button = qobject_cast<QToolButton *>(buttonOf(*window, glyph));
    QVERIFY(button);
    QCOMPARE(button->text(), glyph); // the glyph stays what the button shows
    QCOMPARE(button->toolTip(), name);
    QCOMPARE(accessibleName(button), name);
}

void tst_Rovelle::addressAndPageNames()
{
    QCOMPARE(accessibleName(window->searchBar), QStringLiteral("Address"));
    QCOMPARE(accessibleName(window->browser), QStringLiteral("Web page"));
}

void tst_Rovelle::backForwardFollowHistory()
{
    const QString back = QStringLiteral("\u2190");
    const QString forward = QStringLiteral("\u2192");
    // The action and its button, which must agree.
    auto state = [this](const QString &glyph) {
        const bool enabled = action(*window, glyph)->isEnabled();
        if (enabled != buttonOf(*window, glyph)->isEnabled())
            return QStringLiteral("action and button differ");
        return enabled ? QStringLiteral("enabled") : QStringLiteral("disabled");
    };
    const QString on = QStringLiteral("enabled");
    const QString off = QStringLiteral("disabled");
    // Only the home page: no history either way.
    QCOMPARE(state(back), off);
    QCOMPARE(state(forward), off);

    QVERIFY(loads([this] { window->browser->setUrl(QUrl(address(otherPath))); }));
    QTRY_COMPARE(state(back), on);
    QCOMPARE(state(forward), off);

    QVERIFY(loads([&] { press(*window, back); }));
    QCOMPARE(window->browser->url(), QUrl(address(homePath)));
    QTRY_COMPARE(state(back), off);
    QCOMPARE(state(forward), on);

    QVERIFY(loads([&] { press(*window, forward); }));
    QCOMPARE(window->browser->url(), QUrl(address(otherPath)));
    QTRY_COMPARE(state(back), on);
    QCOMPARE(state(forward), off);
}

void tst_Rovelle::focusAddressKeys_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<Qt::KeyboardModifiers>("modifiers");
    QTest::addColumn<bool>("fromBar"); // else from the page
    QTest::newRow("Ctrl+L from the page") << int(Qt::Key_L)
                                          << Qt::KeyboardModifiers(Qt::ControlModifier) << false;
    QTest::newRow("F6 from the page") << int(Qt::Key_F6) << Qt::KeyboardModifiers() << false;
    QTest::newRow("Ctrl+L in the bar selects again")
            << int(Qt::Key_L) << Qt::KeyboardModifiers(Qt::ControlModifier) << true;
    QTest::newRow("F6 in the bar selects again") << int(Qt::Key_F6) << Qt::KeyboardModifiers()
                                                 << true;
}

void tst_Rovelle::focusAddressKeys()
{
    QFETCH(int, key);
    QFETCH(Qt::KeyboardModifiers, modifiers);
    QFETCH(bool, fromBar);

    QWidget *target = focus(fromBar);
    QVERIFY(target);
    window->searchBar->deselect();
    window->searchBar->setCursorPosition(3);
    QTest::keyClick(target, static_cast<Qt::Key>(key), modifiers);

    QVERIFY(window->searchBar->hasFocus());
    QCOMPARE(window->searchBar->text(), address(homePath));
    QCOMPARE(window->searchBar->selectedText(), address(homePath));
}

void tst_Rovelle::historyKeys_data()
{
    QTest::addColumn<bool>("fromBar");
    QTest::newRow("from the page") << false;
    QTest::newRow("from the address bar") << true;
}

void tst_Rovelle::historyKeys()
{
    QFETCH(bool, fromBar);
    QVERIFY(loads([this] { window->browser->setUrl(QUrl(address(otherPath))); }));
    QWidget *target = focus(fromBar);
    QVERIFY(target);

    QVERIFY(loads([&] { QTest::keyClick(target, Qt::Key_Left, Qt::AltModifier); }));
    QCOMPARE(window->browser->url(), QUrl(address(homePath)));
    QCOMPARE(window->searchBar->text(), address(homePath));

    target = focus(fromBar);
    QVERIFY(target);
    QVERIFY(loads([&] { QTest::keyClick(target, Qt::Key_Right, Qt::AltModifier); }));
    QCOMPARE(window->browser->url(), QUrl(address(otherPath)));
    QCOMPARE(window->searchBar->text(), address(otherPath));
}

void tst_Rovelle::reloadKeys_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<Qt::KeyboardModifiers>("modifiers");
    QTest::addColumn<bool>("fromBar");
    QTest::newRow("F5 from the page") << int(Qt::Key_F5) << Qt::KeyboardModifiers() << false;
    QTest::newRow("Ctrl+R from the page") << int(Qt::Key_R)
                                          << Qt::KeyboardModifiers(Qt::ControlModifier) << false;
    QTest::newRow("F5 from the address bar") << int(Qt::Key_F5) << Qt::KeyboardModifiers()
                                             << true;
}

void tst_Rovelle::reloadKeys()
{
    QFETCH(int, key);
    QFETCH(Qt::KeyboardModifiers, modifiers);
    QFETCH(bool, fromBar);

    QWidget *target = focus(fromBar);
    QVERIFY(target);
    const int before = site.hits(homePath);
    QVERIFY(loads([&] { QTest::keyClick(target, static_cast<Qt::Key>(key), modifiers); }));
    QCOMPARE(site.hits(homePath), before + 1);
    QCOMPARE(window->browser->url(), QUrl(address(homePath)));
}

void tst_Rovelle::escapeRestoresAddress()
{
    QWidget *target = focus(true);
    QVERIFY(target);
    window->searchBar->selectAll();
    QTest::keyClicks(target, QStringLiteral("half typed"));
    QCOMPARE(window->searchBar->text(), QStringLiteral("half typed"));

    QTest::keyClick(target, Qt::Key_Escape);
    QCOMPARE(window->searchBar->text(), address(homePath));
    QVERIFY(window->searchBar->hasFocus());
    // Nothing is loaded: the page stays and the site is not asked again.
    QCOMPARE(window->browser->url(), QUrl(address(homePath)));
    QCOMPARE(site.hits(homePath), 1);
}

QTEST_MAIN(tst_Rovelle)
#include "tst_rovelle.moc"
