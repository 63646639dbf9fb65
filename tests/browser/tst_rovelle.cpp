// The Rovelle browser: its frame and tool bar, the home page from the maker's host (served here
// by a local responder), the address bar following the view and loading only on Enter, the
// navigation actions, and "M" holding one mail window of its own. Then what pages ask of the
// application: new windows, downloads, log-ins, permissions, certificates that do not verify,
// mailto: links, and a load that the user stops.
#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QToolBar>
#include <QToolButton>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <memory>
#include <optional>

#include "browser/mailtolink.h"
#include "browser/qorrovelle.h"
#include "httpresponder.h"
#include "mail/qormail.h"
#include "messageboxcatcher.h"
#include "stdoutcapture.h"
#include "testca.h"

namespace {

const QByteArray homePath = "/search.html";
const QByteArray otherPath = "/page2.html";
const QByteArray opensPath = "/opens.html";
const QByteArray downloadPath = "/report";
const QByteArray loginPath = "/members.html";
const QByteArray slowPath = "/slow.html";
const QByteArray mailtoPath = "/contact.html";
const QByteArray downloadBytes = QByteArray("report\0bytes\r\n", 15).repeated(3000);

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

    void newWindow_data();
    void newWindow();
    void download_data();
    void download();
    void login_data();
    void login();
    void permission_data();
    void permission();
    void permissionWithdrawn();
    void certificateRefused();
    void mailtoLink();
    void mailtoTyped();
    void mailtoFields_data();
    void mailtoFields();
    void escapeStopsLoading_data();
    void escapeStopsLoading();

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

    // Clicks the page with the mouse, as the user does, at this fraction of its height.
    void clickPage(double height)
    {
        QWidget *page = window->browser->focusProxy();
        QTest::mouseClick(page, Qt::LeftButton, {}, QPoint(20, int(page->height() * height)));
    }
    // Runs script in the page and returns its result.
    QVariant run(QWebEnginePage *page, const QString &script);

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
    site.addPage(opensPath, "<html><head><title>Opens</title></head><body>"
                            "<a id=blank href=page2.html target=_blank>new</a></body></html>");
    site.addDownload(downloadPath, "report.bin", downloadBytes);
    site.requireLogin(loginPath, "Members only", "ann", "s3cret");
    site.addPage(loginPath, "<html><head><title>Members</title></head><body>in</body></html>");
    site.hang(slowPath);
    // Two links, each filling half the page: the upper and the lower.
    site.addPage(mailtoPath, "<html><body style='margin:0'>"
                             "<a style='display:block;height:50vh' href='mailto:ann@example.org"
                             "?subject=Hello%20there&body=line%201%0D%0Aline%202'>mail</a>"
                             "<a style='display:block;height:50vh' href='mailto:bob@example.org'>"
                             "bob</a></body></html>");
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
    QTest::newRow("Ctrl+L from the page")
        << int(Qt::Key_L) << Qt::KeyboardModifiers(Qt::ControlModifier) << false;
    QTest::newRow("F6 from the page") << int(Qt::Key_F6) << Qt::KeyboardModifiers() << false;
    QTest::newRow("Ctrl+L in the bar selects again")
        << int(Qt::Key_L) << Qt::KeyboardModifiers(Qt::ControlModifier) << true;
    QTest::newRow("F6 in the bar selects again")
        << int(Qt::Key_F6) << Qt::KeyboardModifiers() << true;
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
    QTest::newRow("Ctrl+R from the page")
        << int(Qt::Key_R) << Qt::KeyboardModifiers(Qt::ControlModifier) << false;
    QTest::newRow("F5 from the address bar") << int(Qt::Key_F5) << Qt::KeyboardModifiers() << true;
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

QVariant tst_Rovelle::run(QWebEnginePage *page, const QString &script)
{
    // Shared with the callback, which may come after a time-out.
    auto result = std::make_shared<std::optional<QVariant>>();
    page->runJavaScript(script, [result](const QVariant &value) { *result = value; });
    if (!QTest::qWaitFor([&] { return result->has_value(); }, 10000))
        return QStringLiteral("<script did not finish>");
    return **result;
}

void tst_Rovelle::newWindow_data()
{
    QTest::addColumn<QString>("script");
    QTest::newRow("link with target=_blank")
        << QStringLiteral("document.getElementById('blank').click()");
    QTest::newRow("window.open") << QStringLiteral("window.open('page2.html')");
}

void tst_Rovelle::newWindow()
{
    QFETCH(QString, script);
    QVERIFY(loads([this] { window->browser->setUrl(QUrl(address(opensPath))); }));
    run(window->browser->page(), script);
    QTRY_COMPARE_WITH_TIMEOUT(window->opened_windows.size(), size_t(1), 10000);
    QPointer<QORrovelle> opened = window->opened_windows.front().get();
    QVERIFY(opened->isVisible());
    QVERIFY(opened->parent() == nullptr);
    QCOMPARE(opened->windowTitle(), QStringLiteral("QOR - Rovelle"));
    QTRY_COMPARE_WITH_TIMEOUT(opened->browser->url(), QUrl(address(otherPath)), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(opened->searchBar->text(), address(otherPath), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(opened->browser->title(), QStringLiteral("Other"), 10000);
    // The page that asked is its opener.
    QCOMPARE(run(opened->browser->page(), QStringLiteral("window.opener.location.href")).toString(),
             address(opensPath));
    // The opener's window still shows its own page.
    QCOMPARE(window->browser->url(), QUrl(address(opensPath)));

    // Closed, it goes for good; the opener stays.
    opened->close();
    QTRY_VERIFY(opened.isNull());
    QVERIFY(window->opened_windows.empty());

    // A window it opens goes with it.
    run(window->browser->page(), script);
    QTRY_COMPARE_WITH_TIMEOUT(window->opened_windows.size(), size_t(1), 10000);
    opened = window->opened_windows.front().get();
    window.reset();
    QVERIFY(opened.isNull());
}

void tst_Rovelle::download_data()
{
    QTest::addColumn<QByteArray>("path"); // empty: "Save page" of the home page
    QTest::addColumn<bool>("accept");
    QTest::addColumn<QString>("suggested");
    QTest::addColumn<QString>("chosen"); // the name the user gives it
    QTest::addColumn<QString>("line"); // the status line at the end, before the file name
    QTest::addColumn<QByteArray>("saved"); // what the file holds; empty: any page saved
    const QString name = QStringLiteral("chosen.bin");
    QTest::newRow("saved where chosen")
        << downloadPath << true << "report.bin" << name << "Saved " << downloadBytes;
    QTest::newRow("cancelled") << downloadPath << false << "report.bin" << name << ""
                               << QByteArray();
    QTest::newRow("save page") << QByteArray() << true << "Home.html" << name << "Saved "
                               << QByteArray();
}

void tst_Rovelle::download()
{
    QFETCH(QByteArray, path);
    QFETCH(bool, accept);
    QFETCH(QString, suggested);
    QFETCH(QString, chosen);
    QFETCH(QString, line);
    QFETCH(QByteArray, saved);
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString target = folder.filePath(chosen);
    MessageBoxCatcher answerer;
    QString offered;
    answerer.expectFile(accept ? target : QString(), &offered);

    if (path.isEmpty())
        window->browser->page()->triggerAction(QWebEnginePage::SavePage);
    else
        window->browser->setUrl(QUrl(address(path)));
    QTRY_COMPARE_WITH_TIMEOUT(answerer.pending(), 0, 10000);
    QCOMPARE(offered, suggested);
    QStatusBar *status = window->statusBar();
    if (accept) {
        QTRY_VERIFY2_WITH_TIMEOUT(
            status->currentMessage().startsWith(line)
                && !status->currentMessage().startsWith(QStringLiteral("Downloading")),
            qPrintable(status->currentMessage()), 10000);
        const QString native = QDir::toNativeSeparators(target);
        if (line == QStringLiteral("Saved "))
            QCOMPARE(status->currentMessage(), line + native);
        else // the failure's own text follows
            QVERIFY2(
                status->currentMessage().startsWith(line + native + QStringLiteral(" failed: "))
                    && status->currentMessage().size() > (line + native).size() + 12,
                qPrintable(status->currentMessage()));
        if (line == QStringLiteral("Saved ")) {
            QFile file(target);
            QVERIFY(file.open(QIODevice::ReadOnly));
            const QByteArray bytes = file.readAll();
            if (!saved.isEmpty())
                QCOMPARE(bytes, saved);
            else
                QVERIFY2(bytes.contains("search"), bytes.left(200).constData());
        }
    } else {
        QTest::qWait(500);
    }
    // Nothing but the file chosen, and no download folder of the engine's.
    const QStringList made =
        QDir(folder.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    QCOMPARE(made, line == QStringLiteral("Saved ") ? QStringList{chosen} : QStringList());
    QVERIFY(!QFileInfo::exists(QDir::home().filePath(QStringLiteral("Downloads"))));
    QVERIFY2(answerer.unexpected().isEmpty(), qPrintable(answerer.unexpected().join('\n')));
    // The page that started it stays.
    QCOMPARE(window->browser->url(), QUrl(address(homePath)));
}

void tst_Rovelle::login_data()
{
    QTest::addColumn<bool>("accept");
    // Cancelled first: the engine keeps a log-in that worked for the rest of the session.
    QTest::newRow("cancelled") << false;
    QTest::newRow("logged in") << true;
}

void tst_Rovelle::login()
{
    QFETCH(bool, accept);
    MessageBoxCatcher answerer;
    bool masked = false;
    answerer.expect([&](QWidget *dialog) {
        const QList<QLineEdit *> fields = dialog->findChildren<QLineEdit *>();
        if (fields.size() != 2) {
            dialog->close();
            return;
        }
        masked = fields[1]->echoMode() == QLineEdit::Password;
        if (!accept) {
            QTest::keyClick(dialog, Qt::Key_Escape);
            return;
        }
        QTest::keyClicks(fields[0], QStringLiteral("ann"));
        QTest::keyClicks(fields[1], QStringLiteral("s3cret"));
        QTest::keyClick(fields[1], Qt::Key_Return);
    });
    site.authorizations.clear();
    bool ok = false;
    QVERIFY(loads([this] { window->browser->setUrl(QUrl(address(loginPath))); }, &ok));
    QCOMPARE(answerer.pending(), 0);
    QVERIFY(masked);
    const MessageBoxCatcher::Box asked = answerer.boxes().value(0);
    QVERIFY2(asked.text.contains(QStringLiteral("127.0.0.1")), qPrintable(asked.text));
    QVERIFY2(asked.text.contains(QStringLiteral("Members only")), qPrintable(asked.text));
    QCOMPARE(asked.parent.data(), window.get());
    if (accept) {
        QCOMPARE(site.authorizations,
                 QList<QByteArray>{"Basic " + QByteArray("ann:s3cret").toBase64()});
        QTRY_COMPARE(window->browser->title(), QStringLiteral("Members"));
    } else {
        QVERIFY(site.authorizations.isEmpty());
        // The engine shows the site's own answer.
        QTRY_COMPARE(
            run(window->browser->page(), QStringLiteral("document.body.innerText")).toString(),
            QStringLiteral("log in first"));
    }
    QVERIFY2(answerer.unexpected().isEmpty(), qPrintable(answerer.unexpected().join('\n')));
}

void tst_Rovelle::permission_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("wish");
    QTest::addColumn<bool>("allow");
    QTest::addColumn<QString>("outcome");
    // The engine itself keeps a location answer for the origin for the whole session.
    QTest::addColumn<bool>("askedInNextWindow");
    const QString notify =
        QStringLiteral("void Notification.requestPermission().then(p => document.title = p)");
    const QString locate = QStringLiteral(
        "navigator.geolocation.getCurrentPosition("
        "p => document.title = 'granted', e => document.title = 'denied ' + e.code)");
    QTest::newRow("notifications, Enter denies")
        << notify << "show notifications" << false << "denied" << true;
    QTest::newRow("notifications allowed")
        << notify << "show notifications" << true << "granted" << true;
    // Code 1 is PERMISSION_DENIED.
    QTest::newRow("location, Enter denies")
        << locate << "use your location" << false << "denied 1" << false;
}

void tst_Rovelle::permission()
{
    QFETCH(QString, script);
    QFETCH(QString, wish);
    QFETCH(bool, allow);
    QFETCH(QString, outcome);
    QFETCH(bool, askedInNextWindow);
    MessageBoxCatcher answerer;
    if (allow)
        answerer.expectButton(QStringLiteral("Allow"));
    else
        answerer.expect([](QWidget *box) { QTest::keyClick(box, Qt::Key_Return); });
    run(window->browser->page(), script);
    QTRY_COMPARE_WITH_TIMEOUT(window->browser->title(), outcome, 10000);
    QCOMPARE(answerer.boxes().size(), 1);
    QCOMPARE(answerer.boxes().first().text,
             QStringLiteral("http://" QOR_MAKER_HOST " wants to %1.").arg(wish));
    QCOMPARE(answerer.boxes().first().parent.data(), window.get());

    // The answer holds for the origin in this window: no second question.
    run(window->browser->page(), QStringLiteral("document.title = 'again'"));
    run(window->browser->page(), script);
    QTRY_COMPARE_WITH_TIMEOUT(window->browser->title(), outcome, 10000);
    QCOMPARE(answerer.boxes().size(), 1);

    if (askedInNextWindow) {
        // Closed, the window is destroyed when the next one is opened, which asks again.
        window->close();
        window.reset();
        QORrovelle next;
        QSignalSpy loaded(next.browser, &QWebEngineView::loadFinished);
        QVERIFY(loaded.wait(20000));
        answerer.expectButton(QStringLiteral("Deny"));
        run(next.browser->page(), script);
        QTRY_COMPARE_WITH_TIMEOUT(answerer.boxes().size(), 2, 10000);
        QCOMPARE(answerer.boxes().last().parent.data(), &next);
    }
    QVERIFY2(answerer.unexpected().isEmpty(), qPrintable(answerer.unexpected().join('\n')));
}

void tst_Rovelle::permissionWithdrawn()
{
    MessageBoxCatcher answerer;
    QPointer<QWidget> question;
    // Leaves the question open, then the page goes away.
    answerer.expect([&](QWidget *box) {
        question = box;
        window->browser->setUrl(QUrl(address(otherPath)));
    });
    run(window->browser->page(),
        QStringLiteral("navigator.geolocation.getCurrentPosition(p => 0, e => 0)"));
    QTRY_COMPARE_WITH_TIMEOUT(answerer.pending(), 0, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(question.isNull() || !question->isVisible(), 10000);
    QVERIFY2(answerer.unexpected().isEmpty(), qPrintable(answerer.unexpected().join('\n')));
}

void tst_Rovelle::certificateRefused()
{
    std::unique_ptr<TestCa> ca = std::make_unique<TestCa>(QStringLiteral("127.0.0.1"));
    QVERIFY2(ca->isValid(), qPrintable(ca->error()));
    HttpResponder secure;
    QVERIFY2(
        secure.listenTls(QStringLiteral("127.0.0.1:0"), ca->serverCertificate(), ca->serverKey()),
        qPrintable(secure.errorString()));
    secure.addPage(homePath, "<html><head><title>Secure</title></head><body>in</body></html>");
    const QUrl url(QStringLiteral("https://127.0.0.1:%1/search.html").arg(secure.port()));

    MessageBoxCatcher answerer;
    answerer.expect(QMessageBox::Ok);
    bool ok = true;
    QVERIFY(loads([&] { window->browser->setUrl(url); }, &ok));
    QVERIFY(!ok);
    QTRY_COMPARE_WITH_TIMEOUT(answerer.pending(), 0, 10000);
    const MessageBoxCatcher::Box box = answerer.boxes().value(0);
    QCOMPARE(box.title, QStringLiteral("Certificate refused"));
    QCOMPARE(box.icon, QMessageBox::Warning);
    QVERIFY2(box.text.startsWith(QStringLiteral("The certificate of 127.0.0.1 was refused: ")),
             qPrintable(box.text));
    QVERIFY2(box.text.size() > 60, qPrintable(box.text)); // and why
    QCOMPARE(secure.requests, QList<QByteArray>());
    QVERIFY(window->browser->title() != QStringLiteral("Secure"));
    QVERIFY2(answerer.unexpected().isEmpty(), qPrintable(answerer.unexpected().join('\n')));
}

void tst_Rovelle::mailtoLink()
{
    QVERIFY(loads([this] { window->browser->setUrl(QUrl(address(mailtoPath))); }));
    QByteArray output;
    {
        StdoutCapture capture;
        QVERIFY(capture.isActive());
        clickPage(0.25);
        QTRY_VERIFY_WITH_TIMEOUT(window->mail_window != nullptr, 10000);
        output = capture.captured();
    }
    QCOMPARE(output, QByteArray("DBG: func: self.mailOpen\n"));
    QORMail *mail = window->mail_window.get();
    QVERIFY(mail->isVisible());
    QCOMPARE(mail->to_email->text(), QStringLiteral("ann@example.org"));
    QCOMPARE(mail->subject->text(), QStringLiteral("Hello there"));
    QCOMPARE(mail->body->toPlainText(), QStringLiteral("line 1\nline 2"));
    QVERIFY(mail->from_email->text().isEmpty());
    QVERIFY(mail->password->text().isEmpty());
    // The page stays where it was.
    QCOMPARE(window->browser->url(), QUrl(address(mailtoPath)));

    // A second link replaces the mail window as "M" does. What the first link filled in is no
    // writing of the user's: it goes without a question.
    MessageBoxCatcher answerer;
    QPointer<QORMail> first = mail;
    clickPage(0.75);
    QTRY_VERIFY_WITH_TIMEOUT(first.isNull(), 10000);
    QCOMPARE(answerer.boxes().size(), 0);
    QCOMPARE(window->mail_window->to_email->text(), QStringLiteral("bob@example.org"));
    QVERIFY(window->mail_window->subject->text().isEmpty());

    // Once the user writes in it, a link asks first; Cancel keeps the window as it is.
    QPointer<QORMail> second = window->mail_window.get();
    second->subject->setText(QStringLiteral("my own words"));
    answerer.expect(QMessageBox::Cancel);
    window->activateWindow();
    clickPage(0.25);
    QTRY_COMPARE_WITH_TIMEOUT(answerer.boxes().size(), 1, 10000);
    QCOMPARE(answerer.boxes().at(0).text, QStringLiteral("Discard the message you are writing?"));
    QCOMPARE(answerer.pending(), 0);
    QVERIFY(!second.isNull());
    QCOMPARE(window->mail_window.get(), second.data());
    QCOMPARE(second->to_email->text(), QStringLiteral("bob@example.org"));
    QCOMPARE(second->subject->text(), QStringLiteral("my own words"));
}

// A mailto: address typed into the bar opens the mail window too (the engine asks the page
// only about links), and the page stays.
void tst_Rovelle::mailtoTyped()
{
    QVERIFY(loads([this] { window->browser->setUrl(QUrl(address(homePath))); }));
    window->searchBar->setFocus();
    window->searchBar->selectAll();
    QTest::keyClicks(window->searchBar, QStringLiteral("mailto:cy@example.org?subject=Typed"));
    QByteArray output;
    {
        StdoutCapture capture;
        QVERIFY(capture.isActive());
        QTest::keyClick(window->searchBar, Qt::Key_Return);
        output = capture.captured();
    }
    QCOMPARE(output, QByteArray("DBG: func: self.mailOpen\n"));
    QVERIFY(window->mail_window);
    QCOMPARE(window->mail_window->to_email->text(), QStringLiteral("cy@example.org"));
    QCOMPARE(window->mail_window->subject->text(), QStringLiteral("Typed"));
    QCOMPARE(window->browser->url(), QUrl(address(homePath)));
}

void tst_Rovelle::mailtoFields_data()
{
    QTest::addColumn<QString>("link");
    QTest::addColumn<QString>("to");
    QTest::addColumn<QString>("subject");
    QTest::addColumn<QString>("body");
    QTest::newRow("address only") << "mailto:a@example.org"
                                  << "a@example.org"
                                  << ""
                                  << "";
    QTest::newRow("no address") << "mailto:?subject=Hi"
                                << ""
                                << "Hi"
                                << "";
    QTest::newRow("two addresses and a to field")
        << "mailto:a@example.org,b@example.org?to=c@example.org"
        << "a@example.org,b@example.org, c@example.org"
        << ""
        << "";
    QTest::newRow("plus stays a plus") << "mailto:a+b@example.org?subject=1+1"
                                       << "a+b@example.org"
                                       << "1+1"
                                       << "";
    QTest::newRow("encoded characters")
        << "mailto:%22Ann%22%20%3Cann@example.org%3E?subject=caf%C3%A9%20%26%20more"
        << "\"Ann\" <ann@example.org>" << QString::fromUtf8("café & more") << "";
    QTest::newRow("line breaks kept out of the subject")
        << "mailto:a@example.org?subject=one%0D%0ABcc:%20x@example.org"
        << "a@example.org"
        << "one  Bcc: x@example.org"
        << "";
    QTest::newRow("first subject and body count, names in any case")
        << "mailto:a@example.org?SUBJECT=first&subject=second&Body=b1&body=b2"
        << "a@example.org"
        << "first"
        << "b1";
    QTest::newRow("other fields ignored") << "mailto:a@example.org?cc=c@example.org&x=y"
                                          << "a@example.org"
                                          << ""
                                          << "";
    QTest::newRow("long subject bounded") << "mailto:a@example.org?subject=" + QString(5000, 'x')
                                          << "a@example.org" << QString(2000, 'x') << "";
}

void tst_Rovelle::mailtoFields()
{
    QFETCH(QString, link);
    QFETCH(QString, to);
    QFETCH(QString, subject);
    QFETCH(QString, body);
    const MailtoDraft draft = readMailto(QUrl(link));
    QCOMPARE(draft.to, to);
    QCOMPARE(draft.subject, subject);
    QCOMPARE(draft.body, body);
}

void tst_Rovelle::escapeStopsLoading_data()
{
    QTest::addColumn<bool>("fromBar");
    QTest::newRow("from the page") << false;
    QTest::newRow("from the address bar") << true;
}

void tst_Rovelle::escapeStopsLoading()
{
    QFETCH(bool, fromBar);
    QProgressBar *progress = window->findChild<QProgressBar *>();
    QVERIFY(progress);
    QVERIFY(!progress->isVisible());
    QWidget *target = focus(fromBar);
    QVERIFY(target);

    QSignalSpy finished(window->browser, &QWebEngineView::loadFinished);
    window->browser->setUrl(QUrl(address(slowPath)));
    QTRY_VERIFY_WITH_TIMEOUT(progress->isVisible(), 5000);
    QTRY_VERIFY(site.hits(slowPath) == 1);
    QTest::qWait(300);
    QVERIFY(finished.isEmpty()); // still loading
    target = focus(fromBar);
    QVERIFY(target);
    QTest::keyClick(target, Qt::Key_Escape);
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 3000);
    QVERIFY(!finished.first().first().toBool());
    QVERIFY(!progress->isVisible());
}

QTEST_MAIN(tst_Rovelle)
#include "tst_rovelle.moc"
