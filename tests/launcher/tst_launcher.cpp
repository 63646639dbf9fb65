// The launcher: its frame and button column, one trace line per click on the real standard output
// before the window appears, and the held-window rule (a new window replaces and destroys the old).
#include <QAccessible>
#include <QAbstractButton>
#include <QAccessibleActionInterface>
#include <QAction>
#include <QApplication>
#include <QBoxLayout>
#include <QLayout>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTextEdit>
#include <QTemporaryDir>
#include <QTest>
#include <QToolBar>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include <memory>

#include "browser/qorrovelle.h"
#include "launcher/creditswindow.h"
#include "launcher/mainwindow.h"
#include "launcher/patcheswindow.h"
#include "mail/qormail.h"
#include "messageboxcatcher.h"
#include "notebook/qornotebook.h"
#include "stdoutcapture.h"

namespace {

enum Kind { Notebook, Rovelle, Mail, Patches, Credits };

// What replaces a mail window: the launcher's "Mail", the browser's "M", or the launcher's
// "Rovelle", whose new browser replaces the one holding the mail window.
enum MailOpener { LauncherMail, BrowserM, LauncherRovelle };

// How the question about a typed message is answered, if it comes.
enum DraftAnswer { NoQuestion, DiscardButton, CancelButton, EscapeKey, EnterKey };

// The ways a user sets off a launcher button.
enum Activation { MouseClick, SpaceKey, AccessibleAction };

QStringList buttonTexts(MainWindow &w)
{
    QStringList texts;
    for (QPushButton *b : w.findChildren<QPushButton *>())
        texts << b->text();
    return texts;
}

QPushButton *button(MainWindow &w, const QString &text)
{
    for (QPushButton *b : w.findChildren<QPushButton *>()) {
        if (b->text() == text)
            return b;
    }
    return nullptr;
}

QMainWindow *held(MainWindow &w, Kind kind)
{
    switch (kind) {
    case Notebook:
        return w.notebook_window.get();
    case Rovelle:
        return w.rovelle_window.get();
    case Mail:
        return w.mail_window.get();
    case Patches:
        return w.patches_window.get();
    case Credits:
        return w.credits_window.get();
    }
    return nullptr;
}

int topLevelsOf(const char *className)
{
    int n = 0;
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (w->inherits(className))
            ++n;
    }
    return n;
}

// Clicks with standard output captured; returns what the click wrote there.
QByteArray click(QPushButton *b)
{
    StdoutCapture capture;
    if (!capture.isActive())
        return QByteArrayLiteral("<standard output not captured>");
    QTest::mouseClick(b, Qt::LeftButton);
    return capture.captured();
}

// A page load must end before its view is destroyed, or its renderer outlives the test.
bool waitLoaded(QWebEngineView *view)
{
    QSignalSpy finished(view, &QWebEngineView::loadFinished);
    return finished.wait(20000);
}

// Records what standard output held when the first window of a class was shown.
class ShowWatcher : public QObject
{
public:
    ShowWatcher(const char *className, const StdoutCapture &capture)
        : className(className), capture(capture)
    {
        qApp->installEventFilter(this);
    }
    ~ShowWatcher() override { qApp->removeEventFilter(this); }

    bool seen = false;
    QByteArray outputAtShow;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (!seen && event->type() == QEvent::Show && watched->isWidgetType()
            && static_cast<QWidget *>(watched)->isWindow() && watched->inherits(className)) {
            seen = true;
            outputAtShow = capture.captured();
        }
        return false;
    }

private:
    const char *className;
    const StdoutCapture &capture;
};

} // namespace

Q_DECLARE_METATYPE(Kind)
Q_DECLARE_METATYPE(MailOpener)
Q_DECLARE_METATYPE(DraftAnswer)
Q_DECLARE_METATYPE(Activation)
Q_DECLARE_METATYPE(QMessageBox::StandardButton)

class tst_Launcher : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void cleanupTestCase();

    void frame();
    void buttons_data();
    void buttons();
    void openTraceReplace_data();
    void openTraceReplace();
    void unsavedNotebook_data();
    void unsavedNotebook();
    void mailDraftReplaced_data();
    void mailDraftReplaced();
    void browserKeepsItsOwnMailWindow();
    void exitHidesOnlyTheLauncher();
    void activation_data();
    void activation();
    void accessibleActionsRunNoOtherHandler();
    void panelIsNamed();
    void oneOffTheRecordProfile();

private:
    std::unique_ptr<MainWindow> launcher;
    QWebEngineView *panel = nullptr;
};

void tst_Launcher::init()
{
    launcher = std::make_unique<MainWindow>();
    panel = launcher->findChild<QWebEngineView *>();
    QVERIFY(panel);
    QSignalSpy panelLoaded(panel, &QWebEngineView::loadFinished);
    launcher->show();
    QVERIFY(QTest::qWaitForWindowExposed(launcher.get()));
    QVERIFY(panelLoaded.count() > 0 || panelLoaded.wait(20000));
}

void tst_Launcher::cleanup()
{
    launcher.reset();
}

void tst_Launcher::cleanupTestCase()
{
    // Let the renderer processes go before the test's output pipe closes.
    QTest::qWait(500);
}

void tst_Launcher::frame()
{
    MainWindow &w = *launcher;
    QCOMPARE(w.windowTitle(), QStringLiteral("QOR HQ"));
    QCOMPARE(w.geometry(), QRect(250, 200, 1360, 800));
    QVERIFY(w.menuWidget() == nullptr);
    QVERIFY(w.findChildren<QToolBar *>().isEmpty());
    QVERIFY(w.findChild<QStatusBar *>() == nullptr);
    QCOMPARE(w.findChildren<QWebEngineView *>().size(), 1);

    // The maker's root page over plain HTTP, no path.
    const QUrl site = panel->url();
    QCOMPARE(site.scheme(), QStringLiteral("http"));
    QCOMPARE(site.authority(), QStringLiteral(QOR_MAKER_HOST));
    QVERIFY2(site.path().isEmpty() || site.path() == QStringLiteral("/"),
             qPrintable(site.toString()));
    QVERIFY(!site.hasQuery());

    // The widget that holds the layout; the central widget may be a scroll area around it.
    auto *main = qobject_cast<QHBoxLayout *>(panel->parentWidget()->layout());
    QVERIFY(main);
    QCOMPARE(main->spacing(), 0);
    QCOMPARE(main->contentsMargins(), QMargins());
    QCOMPARE(main->count(), 2);
    auto *column = qobject_cast<QVBoxLayout *>(main->itemAt(0)->layout());
    QVERIFY(column);
    QCOMPARE(main->itemAt(1)->widget(), panel);
    QCOMPARE(column->spacing(), 0);
    QCOMPARE(column->contentsMargins(), QMargins());

    // Six buttons in order, then the stretch that keeps them at the top.
    QStringList order;
    for (int i = 0; i < column->count(); ++i) {
        if (auto *b = qobject_cast<QPushButton *>(column->itemAt(i)->widget()))
            order << b->text();
        else if (column->itemAt(i)->spacerItem())
            order << QStringLiteral("<stretch>");
        else
            order << QStringLiteral("<other>");
    }
    QCOMPARE(order, (QStringList{"Notebook", "Rovelle", "Mail", "Patches", "Credits", "Exit",
                                 "<stretch>"}));
    QCOMPARE(buttonTexts(w).size(), 6);

    // The panel takes the rest of the width and the full height.
    QCOMPARE(panel->minimumWidth(), 600);
    QCOMPARE(panel->geometry(), QRect(250, 0, 1110, 800));
}

void tst_Launcher::buttons_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("row");
    QTest::newRow("Notebook") << "Notebook" << 0;
    QTest::newRow("Rovelle") << "Rovelle" << 1;
    QTest::newRow("Mail") << "Mail" << 2;
    QTest::newRow("Patches") << "Patches" << 3;
    QTest::newRow("Credits") << "Credits" << 4;
    QTest::newRow("Exit") << "Exit" << 5;
}

void tst_Launcher::buttons()
{
    QFETCH(QString, text);
    QFETCH(int, row);
    QPushButton *b = button(*launcher, text);
    QVERIFY(b);
    QVERIFY(b->isCheckable());
    QVERIFY(!b->isChecked());
    QCOMPARE(b->minimumSize(), QSize(250, 100)); // the fixed width overrides the minimum 200
    QCOMPARE(b->maximumWidth(), 250);
    QCOMPARE(b->styleSheet(), QStringLiteral("padding: 0px;"));
    // Stacked from the top edge, without gaps.
    QCOMPARE(b->geometry(), QRect(0, row * 100, 250, 100));
}

void tst_Launcher::openTraceReplace_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<QByteArray>("className");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QByteArray>("handler");
    QTest::addColumn<int>("clicks");
    QTest::newRow("Notebook") << "Notebook" << Notebook << QByteArray("QORNoteBook")
                              << "Untitled - QOR Notebook" << QByteArray("notebookOpen") << 2;
    QTest::newRow("Rovelle") << "Rovelle" << Rovelle << QByteArray("QORrovelle") << "QOR - Rovelle"
                             << QByteArray("rovelleOpen") << 2;
    QTest::newRow("Mail") << "Mail" << Mail << QByteArray("QORMail") << "QOR - Mail Client"
                          << QByteArray("mailOpen") << 2;
    QTest::newRow("Patches x5") << "Patches" << Patches << QByteArray("patchesWindow")
                                << "QOR HQ - Patches" << QByteArray("patchesOpen") << 5;
    QTest::newRow("Credits") << "Credits" << Credits << QByteArray("creditsWindow")
                             << "QOR HQ - Credits" << QByteArray("creditsOpen") << 2;
}

void tst_Launcher::openTraceReplace()
{
    QFETCH(QString, text);
    QFETCH(Kind, kind);
    QFETCH(QByteArray, className);
    QFETCH(QString, title);
    QFETCH(QByteArray, handler);
    QFETCH(int, clicks);

    QPushButton *b = button(*launcher, text);
    QVERIFY(b);
    QVERIFY(held(*launcher, kind) == nullptr);
    const QByteArray line = "DBG: func: self." + handler + '\n';

    QPointer<QMainWindow> previous;
    for (int click = 1; click <= clicks; ++click) {
        // Only the click itself runs with standard output captured: QtTest reports there too.
        QByteArray output;
        bool shown = false;
        QByteArray outputAtShow;
        {
            StdoutCapture capture;
            QVERIFY(capture.isActive());
            ShowWatcher watcher(className.constData(), capture);
            QTest::mouseClick(b, Qt::LeftButton);
            output = capture.captured();
            shown = watcher.seen;
            outputAtShow = watcher.outputAtShow;
        }

        // Exactly one line per click, already there when the window was shown.
        QCOMPARE(output, line);
        QVERIFY(shown);
        QCOMPARE(outputAtShow, line);
        QCOMPARE(b->isChecked(), click % 2 == 1);

        QMainWindow *current = held(*launcher, kind);
        QVERIFY(current);
        QVERIFY(current->isVisible());
        QVERIFY(current->parent() == nullptr);
        QCOMPARE(current->windowTitle(), title);
        QVERIFY(current != previous.data());
        if (click > 1)
            QVERIFY2(previous.isNull(), "the replaced window must be destroyed");
        QCOMPARE(topLevelsOf(className.constData()), 1);
        if (kind == Rovelle)
            QVERIFY(waitLoaded(static_cast<QORrovelle *>(current)->browser));
        previous = current;
    }

    // A window closed with its frame is only hidden, and the next press makes a fresh one.
    QVERIFY(previous->close());
    QVERIFY(!previous.isNull());
    QVERIFY(!previous->isVisible());
    QCOMPARE(click(b), line);
    QVERIFY(previous.isNull());
    QVERIFY(held(*launcher, kind)->isVisible());
    if (kind == Rovelle)
        QVERIFY(waitLoaded(launcher->rovelle_window->browser));
}

void tst_Launcher::unsavedNotebook_data()
{
    QTest::addColumn<bool>("modified");
    QTest::addColumn<QMessageBox::StandardButton>("answer");
    QTest::addColumn<bool>("replaced");
    QTest::newRow("unmodified: no question") << false << QMessageBox::NoButton << true;
    QTest::newRow("save") << true << QMessageBox::Save << true;
    QTest::newRow("discard") << true << QMessageBox::Discard << true;
    QTest::newRow("cancel keeps it") << true << QMessageBox::Cancel << false;
}

void tst_Launcher::unsavedNotebook()
{
    QFETCH(bool, modified);
    QFETCH(QMessageBox::StandardButton, answer);
    QFETCH(bool, replaced);

    QPushButton *b = button(*launcher, QStringLiteral("Notebook"));
    QCOMPARE(click(b), QByteArray("DBG: func: self.notebookOpen\n"));
    QPointer<QORNoteBook> first = launcher->notebook_window.get();
    QVERIFY(first);

    // A notebook that belongs to a file, so that Save writes there without asking for a name.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString file = dir.filePath(QStringLiteral("note.txt"));
    QFile seed(file);
    QVERIFY(seed.open(QIODevice::WriteOnly));
    seed.close();
    first->path = file;
    if (modified) {
        first->editor->setFocus();
        QTest::keyClicks(first->editor, QStringLiteral("kept text"));
        QVERIFY(first->editor->document()->isModified());
    }

    MessageBoxCatcher answerer;
    if (modified)
        answerer.expect(answer);
    // The trace line comes first, whatever the answer.
    QCOMPARE(click(b), QByteArray("DBG: func: self.notebookOpen\n"));
    QCOMPARE(answerer.boxes().size(), modified ? 1 : 0);
    QCOMPARE(answerer.pending(), 0);
    QVERIFY2(answerer.unexpected().isEmpty(), qPrintable(answerer.unexpected().join(", ")));

    if (replaced) {
        QVERIFY(first.isNull());
        QVERIFY(launcher->notebook_window);
        QVERIFY(launcher->notebook_window->isVisible());
        QVERIFY(launcher->notebook_window->editor->toPlainText().isEmpty());
    } else {
        QCOMPARE(launcher->notebook_window.get(), first.data());
        QVERIFY(first->isVisible());
        QCOMPARE(first->editor->toPlainText(), QStringLiteral("kept text"));
    }
    QCOMPARE(topLevelsOf("QORNoteBook"), 1);

    QFile saved(file);
    QVERIFY(saved.open(QIODevice::ReadOnly));
    QCOMPARE(saved.readAll(), answer == QMessageBox::Save ? QByteArray("kept text") : QByteArray());
    saved.close();

    // Leave no question behind for the fixture's clean-up.
    if (launcher->notebook_window)
        launcher->notebook_window->editor->document()->setModified(false);
}

void tst_Launcher::mailDraftReplaced_data()
{
    QTest::addColumn<MailOpener>("opener");
    QTest::addColumn<QString>("typedInto"); // empty: only the login and the server are typed
    QTest::addColumn<DraftAnswer>("answer");
    const struct
    {
        const char *name;
        MailOpener opener;
    } openers[] = {{"launcher Mail", LauncherMail},
                   {"browser M", BrowserM},
                   {"launcher Rovelle with a browser mail window", LauncherRovelle}};
    const struct
    {
        const char *name;
        const char *field;
        DraftAnswer answer;
    } cases[] = {{"nothing typed: replaced, no question", "", NoQuestion},
                 {"To typed, Discard: replaced", "to", DiscardButton},
                 {"Subject typed, Cancel: kept", "subject", CancelButton},
                 {"body typed, Escape: kept", "body", EscapeKey},
                 {"body typed, Enter (the default): kept", "body", EnterKey}};
    for (const auto &opener : openers) {
        for (const auto &c : cases) {
            QTest::addRow("%s, %s", opener.name, c.name)
                << opener.opener << QString::fromLatin1(c.field) << c.answer;
        }
    }
}

// A mail window whose message was typed into is replaced only once the user lets it go; the
// handler's trace line comes first, whatever the answer.
void tst_Launcher::mailDraftReplaced()
{
    QFETCH(MailOpener, opener);
    QFETCH(QString, typedInto);
    QFETCH(DraftAnswer, answer);

    const QByteArray mailLine("DBG: func: self.mailOpen\n");
    const QByteArray rovelleLine("DBG: func: self.rovelleOpen\n");
    QPointer<QORrovelle> browser;
    QAbstractButton *browserM = nullptr;
    if (opener != LauncherMail) {
        QCOMPARE(click(button(*launcher, QStringLiteral("Rovelle"))), rovelleLine);
        browser = launcher->rovelle_window.get();
        QVERIFY(waitLoaded(browser->browser));
        for (QAction *action : browser->findChildren<QAction *>()) {
            if (action->text() == QStringLiteral("M"))
                browserM = qobject_cast<QAbstractButton *>(
                    browser->findChild<QToolBar *>()->widgetForAction(action));
        }
        QVERIFY(browserM);
    }
    // Opens the mail window to be replaced, or replaces it; returns what standard output got.
    auto open = [&](StdoutCapture *capture) {
        if (opener == BrowserM)
            QTest::mouseClick(browserM, Qt::LeftButton);
        else
            QTest::mouseClick(button(*launcher, opener == LauncherMail ? QStringLiteral("Mail")
                                                                       : QStringLiteral("Rovelle")),
                              Qt::LeftButton);
        return capture->captured();
    };
    auto heldMail = [&]() -> QORMail * {
        if (opener == LauncherMail)
            return launcher->mail_window.get();
        return browser ? browser->mail_window.get() : nullptr;
    };
    {
        StdoutCapture capture;
        QVERIFY(capture.isActive());
        QTest::mouseClick(opener == LauncherMail ? button(*launcher, QStringLiteral("Mail"))
                                                 : browserM,
                          Qt::LeftButton);
        QCOMPARE(capture.captured(), mailLine);
    }
    QPointer<QORMail> first = heldMail();
    QVERIFY(first);

    // Server and login are not the message: typed alone, they ask nothing.
    QTest::keyClicks(first->smtp_server, QStringLiteral("localhost"));
    QTest::keyClicks(first->from_email, QStringLiteral("ann@example.org"));
    QTest::keyClicks(first->password, QStringLiteral("pw"));
    const QHash<QString, QWidget *> fields{{QStringLiteral("to"), first->to_email},
                                           {QStringLiteral("subject"), first->subject},
                                           {QStringLiteral("body"), first->body}};
    if (!typedInto.isEmpty())
        QTest::keyClicks(fields.value(typedInto), QStringLiteral("typed"));
    // Hidden with its frame, it still holds the message: the question shows it again.
    QVERIFY(first->close());
    QVERIFY(!first.isNull());

    const QByteArray line = opener == LauncherRovelle ? rovelleLine : mailLine;
    MessageBoxCatcher answerer;
    QByteArray outputAtQuestion;
    QByteArray output;
    {
        StdoutCapture capture;
        QVERIFY(capture.isActive());
        if (answer != NoQuestion) {
            answerer.expect([&](QWidget *modal) {
                outputAtQuestion = capture.captured();
                auto *box = qobject_cast<QMessageBox *>(modal);
                QVERIFY(box);
                QCOMPARE(box->standardButtons(),
                         QMessageBox::StandardButtons(QMessageBox::Discard | QMessageBox::Cancel));
                QCOMPARE(box->defaultButton(), box->button(QMessageBox::Cancel));
                QCOMPARE(box->escapeButton(), box->button(QMessageBox::Cancel));
                QVERIFY(first && first->isVisible());
                switch (answer) {
                case DiscardButton:
                    box->button(QMessageBox::Discard)->click();
                    break;
                case CancelButton:
                    box->button(QMessageBox::Cancel)->click();
                    break;
                case EscapeKey:
                    QTest::keyClick(box, Qt::Key_Escape);
                    break;
                case EnterKey:
                    QTest::keyClick(box, Qt::Key_Return);
                    break;
                case NoQuestion:
                    break;
                }
            });
        }
        output = open(&capture);
    }
    QCOMPARE(output, line);
    QVERIFY2(answerer.unexpected().isEmpty(), qPrintable(answerer.unexpected().join(", ")));
    QCOMPARE(answerer.pending(), 0);
    if (answer == NoQuestion) {
        QCOMPARE(answerer.boxes().size(), 0);
    } else {
        QCOMPARE(answerer.boxes().size(), 1);
        const MessageBoxCatcher::Box box = answerer.boxes().first();
        QCOMPARE(box.text, QStringLiteral("Discard the message you are writing?"));
        QCOMPARE(box.icon, QMessageBox::Warning);
        QCOMPARE(box.parent.data(), first.data());
        QCOMPARE(outputAtQuestion, line);
    }

    const bool replaced = answer == NoQuestion || answer == DiscardButton;
    QCOMPARE(topLevelsOf("QORMail"), opener == LauncherRovelle && replaced ? 0 : 1);
    QCOMPARE(topLevelsOf("QORrovelle"), opener == LauncherMail ? 0 : 1);
    if (replaced) {
        QVERIFY(first.isNull());
        if (opener == LauncherRovelle) {
            QVERIFY(browser.isNull());
            QVERIFY(launcher->rovelle_window);
            QVERIFY(launcher->rovelle_window->mail_window == nullptr);
            QVERIFY(waitLoaded(launcher->rovelle_window->browser));
        } else {
            QORMail *fresh = heldMail();
            QVERIFY(fresh);
            QVERIFY(fresh->isVisible());
            for (QLineEdit *edit : {fresh->smtp_server, fresh->from_email, fresh->password,
                                    fresh->to_email, fresh->subject})
                QVERIFY(edit->text().isEmpty());
            QVERIFY(fresh->body->toPlainText().isEmpty());
        }
    } else {
        // Kept as it was, everything typed in it, held where it was; nothing new opened.
        QVERIFY(!first.isNull());
        QCOMPARE(heldMail(), first.data());
        if (opener != LauncherMail)
            QCOMPARE(launcher->rovelle_window.get(), browser.data());
        QVERIFY(first->isVisible());
        QCOMPARE(first->smtp_server->text(), QStringLiteral("localhost"));
        QCOMPARE(first->from_email->text(), QStringLiteral("ann@example.org"));
        QVERIFY(first->password->text() == QStringLiteral("pw"));
        QCOMPARE(first->to_email->text(), QString(typedInto == "to" ? "typed" : ""));
        QCOMPARE(first->subject->text(), QString(typedInto == "subject" ? "typed" : ""));
        QCOMPARE(first->body->toPlainText(), QString(typedInto == "body" ? "typed" : ""));
    }
}

void tst_Launcher::browserKeepsItsOwnMailWindow()
{
    QCOMPARE(click(button(*launcher, QStringLiteral("Rovelle"))),
             QByteArray("DBG: func: self.rovelleOpen\n"));
    QPointer<QORrovelle> browser = launcher->rovelle_window.get();
    QVERIFY(browser);
    QVERIFY(waitLoaded(browser->browser));
    QByteArray output;
    {
        StdoutCapture capture;
        browser->mailOpen();
        output = capture.captured();
    }
    QCOMPARE(output, QByteArray("DBG: func: self.mailOpen\n"));
    QPointer<QORMail> browserMail = browser->mail_window.get();
    QVERIFY(browserMail);

    // The launcher's "Mail" holds its own window and leaves the browser's alone.
    QCOMPARE(click(button(*launcher, QStringLiteral("Mail"))),
             QByteArray("DBG: func: self.mailOpen\n"));
    QCOMPARE(click(button(*launcher, QStringLiteral("Mail"))),
             QByteArray("DBG: func: self.mailOpen\n"));
    QVERIFY(launcher->mail_window);
    QVERIFY(launcher->mail_window.get() != browserMail.data());
    QVERIFY(!browserMail.isNull());
    QVERIFY(browserMail->isVisible());
    QCOMPARE(browser->mail_window.get(), browserMail.data());

    // A new browser replaces the old one, which takes its mail window with it.
    QPointer<QORMail> launcherMail = launcher->mail_window.get();
    QCOMPARE(click(button(*launcher, QStringLiteral("Rovelle"))),
             QByteArray("DBG: func: self.rovelleOpen\n"));
    QVERIFY(browser.isNull());
    QVERIFY(browserMail.isNull());
    QVERIFY(!launcherMail.isNull());
    QVERIFY(launcher->rovelle_window->mail_window == nullptr);
    QVERIFY(waitLoaded(launcher->rovelle_window->browser));
}

void tst_Launcher::exitHidesOnlyTheLauncher()
{
    QCOMPARE(click(button(*launcher, QStringLiteral("Patches"))),
             QByteArray("DBG: func: self.patchesOpen\n"));
    QCOMPARE(click(button(*launcher, QStringLiteral("Mail"))),
             QByteArray("DBG: func: self.mailOpen\n"));
    QPointer<patchesWindow> patches = launcher->patches_window.get();
    QPointer<QORMail> mail = launcher->mail_window.get();

    QCOMPARE(click(button(*launcher, QStringLiteral("Exit"))),
             QByteArray("DBG: func: self.exitFunc\n"));
    QVERIFY(!launcher->isVisible());
    QVERIFY(!patches.isNull() && patches->isVisible());
    QVERIFY(!mail.isNull() && mail->isVisible());
    QCOMPARE(launcher->patches_window.get(), patches.data());
    QCOMPARE(launcher->mail_window.get(), mail.data());
}

void tst_Launcher::activation_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("handler");
    QTest::addColumn<Activation>("how");
    const struct
    {
        const char *text;
        const char *handler;
    } buttons[] = {{"Notebook", "notebookOpen"}, {"Rovelle", "rovelleOpen"}, {"Mail", "mailOpen"},
                   {"Patches", "patchesOpen"},   {"Credits", "creditsOpen"}, {"Exit", "exitFunc"}};
    const struct
    {
        const char *name;
        Activation how;
    } ways[] = {
        {"mouse", MouseClick}, {"Space", SpaceKey}, {"accessible action", AccessibleAction}};
    for (const auto &b : buttons) {
        for (const auto &way : ways) {
            QTest::addRow("%s by %s", b.text, way.name)
                << QString::fromLatin1(b.text) << QByteArray(b.handler) << way.how;
        }
    }
}

// Each way runs the button's handler exactly once, pressed and released alike: a screen reader
// offers a checkable button's "Toggle" action, which flips it without a click.
void tst_Launcher::activation()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, handler);
    QFETCH(Activation, how);

    QPushButton *b = button(*launcher, text);
    QVERIFY(b);
    QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(b);
    QVERIFY(accessible);
    QAccessibleActionInterface *actions = accessible->actionInterface();
    QVERIFY(actions);
    // What assistive technology is offered for the button: its one action besides focusing.
    QStringList offered = actions->actionNames();
    offered.removeAll(QAccessibleActionInterface::setFocusAction());
    QCOMPARE(offered, QStringList{QAccessibleActionInterface::toggleAction()});

    const QByteArray line = "DBG: func: self." + handler + '\n';
    for (int activation = 1; activation <= 2; ++activation) {
        QByteArray output;
        {
            StdoutCapture capture;
            QVERIFY(capture.isActive());
            switch (how) {
            case MouseClick:
                QTest::mouseClick(b, Qt::LeftButton);
                break;
            case SpaceKey:
                QTest::keyClick(b, Qt::Key_Space);
                break;
            case AccessibleAction:
                actions->doAction(offered.first());
                break;
            }
            output = capture.captured();
        }
        QCOMPARE(output, line);
        QCOMPARE(b->isChecked(), activation == 1);
        if (launcher->rovelle_window && text == QStringLiteral("Rovelle"))
            QVERIFY(waitLoaded(launcher->rovelle_window->browser));
    }
}

void tst_Launcher::accessibleActionsRunNoOtherHandler()
{
    QPushButton *b = button(*launcher, QStringLiteral("Mail"));
    QVERIFY(b);
    QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(b);
    QVERIFY(accessible);
    QAccessibleActionInterface *actions = accessible->actionInterface();
    QVERIFY(actions);
    StdoutCapture capture;
    QVERIFY(capture.isActive());
    actions->doAction(QAccessibleActionInterface::setFocusAction());
    QCOMPARE(capture.captured(), QByteArray());
    QVERIFY(launcher->mail_window == nullptr);
}

void tst_Launcher::panelIsNamed()
{
    QCOMPARE(panel->accessibleName(), QStringLiteral("Maker's site"));
    QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(panel);
    QVERIFY(accessible);
    QCOMPARE(accessible->text(QAccessible::Name), QStringLiteral("Maker's site"));
}

// Every web view of the process shares one profile that keeps nothing on disk.
void tst_Launcher::oneOffTheRecordProfile()
{
    const QByteArray rovelleLine("DBG: func: self.rovelleOpen\n");
    QWebEngineProfile *profile = panel->page()->profile();
    QVERIFY(profile->isOffTheRecord());
    QCOMPARE(profile->persistentCookiesPolicy(), QWebEngineProfile::NoPersistentCookies);
    QCOMPARE(profile->httpCacheType(), QWebEngineProfile::MemoryHttpCache);
    QVERIFY(profile != QWebEngineProfile::defaultProfile());

    QCOMPARE(click(button(*launcher, QStringLiteral("Rovelle"))), rovelleLine);
    QVERIFY(waitLoaded(launcher->rovelle_window->browser));
    QCOMPARE(launcher->rovelle_window->browser->page()->profile(), profile);
    QCOMPARE(click(button(*launcher, QStringLiteral("Rovelle"))), rovelleLine);
    QVERIFY(waitLoaded(launcher->rovelle_window->browser));
    QCOMPARE(launcher->rovelle_window->browser->page()->profile(), profile);

    // A second launcher, as after the first is gone, shares it too.
    MainWindow second;
    QWebEngineView *secondPanel = second.findChild<QWebEngineView *>();
    QVERIFY(secondPanel);
    QSignalSpy loaded(secondPanel, &QWebEngineView::loadFinished);
    QCOMPARE(secondPanel->page()->profile(), profile);
    QVERIFY(loaded.wait(20000));
}

QTEST_MAIN(tst_Launcher)
#include "tst_launcher.moc"
