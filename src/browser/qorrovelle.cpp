#include "qorrovelle.h"

#include <QAction>
#include <QKeySequence>
#include <QLineEdit>
#include <QToolBar>
#include <QWebEngineHistory>
#include <QWebEnginePage>
#include <QWebEngineView>

#include "common/makerurl.h"
#include "common/screenfit.h"
#include "common/trace.h"
#include "common/webprofile.h"
#include "mail/qormail.h"

QORrovelle::QORrovelle(QWidget *parent) : QMainWindow(parent)
{
    setWindowTitle(QStringLiteral("QOR - Rovelle"));
    setGeometry(500, 500, 900, 500);
    fitToScreen(this);

    browser = new QWebEngineView;
    browser->setPage(new QWebEnginePage(sessionProfile(), browser));
    browser->setUrl(homeUrl());
    setCentralWidget(browser);
    browser->setAccessibleName(tr("Web page"));

    auto *navigation = new QToolBar;
    addToolBar(navigation);

    backAction = addNavigation(navigation, QStringLiteral("\u2190"), tr("Back"),
                               {QKeySequence(Qt::ALT | Qt::Key_Left)});
    connect(backAction, &QAction::triggered, browser, &QWebEngineView::back);

    forwardAction = addNavigation(navigation, QStringLiteral("\u2192"), tr("Forward"),
                                  {QKeySequence(Qt::ALT | Qt::Key_Right)});
    connect(forwardAction, &QAction::triggered, browser, &QWebEngineView::forward);

    QAction *reload = addNavigation(navigation, QStringLiteral("\u21BB"), tr("Reload"),
                                    {QKeySequence(Qt::Key_F5), QKeySequence(Qt::CTRL | Qt::Key_R)});
    connect(reload, &QAction::triggered, browser, &QWebEngineView::reload);

    QAction *homeAction = addNavigation(navigation, QStringLiteral("\u2302"), tr("Home"), {});
    connect(homeAction, &QAction::triggered, this, &QORrovelle::home);

    QAction *mail = addNavigation(navigation, QStringLiteral("M"), tr("New mail window"), {});
    connect(mail, &QAction::triggered, this, &QORrovelle::mailOpen);

    searchBar = new QLineEdit;
    searchBar->setAccessibleName(tr("Address"));
    connect(searchBar, &QLineEdit::returnPressed, this, &QORrovelle::loadUrl);
    navigation->addWidget(searchBar);

    createAddressKeys();

    connect(browser, &QWebEngineView::urlChanged, this, &QORrovelle::updateUrl);
    // The view reported the home address while setUrl ran, before this connection existed.
    updateUrl(browser->url());

    // The history changes as a navigation starts, commits and ends.
    connect(browser, &QWebEngineView::loadStarted, this, &QORrovelle::updateHistoryActions);
    connect(browser, &QWebEngineView::urlChanged, this, &QORrovelle::updateHistoryActions);
    connect(browser, &QWebEngineView::loadFinished, this, &QORrovelle::updateHistoryActions);
    updateHistoryActions();
}

QAction *QORrovelle::addNavigation(QToolBar *bar, const QString &glyph, const QString &name,
                                   const QList<QKeySequence> &keys)
{
    auto *action = new QAction(glyph, this);
    action->setToolTip(name);
    action->setShortcuts(keys);
    bar->addAction(action);
    // A screen reader would read the glyph; the button is named by what it does.
    bar->widgetForAction(action)->setAccessibleName(name);
    return action;
}

void QORrovelle::createAddressKeys()
{
    auto *focusAddress = new QAction(tr("Address"), this);
    focusAddress->setShortcuts({QKeySequence(Qt::CTRL | Qt::Key_L), QKeySequence(Qt::Key_F6)});
    connect(focusAddress, &QAction::triggered, this, [this] {
        searchBar->setFocus(Qt::ShortcutFocusReason);
        searchBar->selectAll();
    });
    addAction(focusAddress);

    auto *revert = new QAction(this);
    revert->setShortcut(QKeySequence(Qt::Key_Escape));
    revert->setShortcutContext(Qt::WidgetShortcut);
    connect(revert, &QAction::triggered, this, [this] { updateUrl(browser->url()); });
    searchBar->addAction(revert);
}

void QORrovelle::updateHistoryActions()
{
    backAction->setEnabled(browser->history()->canGoBack());
    forwardAction->setEnabled(browser->history()->canGoForward());
}

QORrovelle::~QORrovelle() = default;

QUrl QORrovelle::homeUrl()
{
    return makerUrl(QStringLiteral("/search.html"));
}

void QORrovelle::home()
{
    browser->setUrl(homeUrl());
}

void QORrovelle::loadUrl()
{
    // The text as typed: no scheme is guessed and nothing becomes a search.
    browser->setUrl(QUrl(searchBar->text()));
}

void QORrovelle::updateUrl(const QUrl &url)
{
    searchBar->setText(url.toString());
}

void QORrovelle::mailOpen()
{
    trace("mailOpen");
    openMailWindow();
}

QORMail *QORrovelle::openMailWindow()
{
    if (!maybeDiscardMail())
        return nullptr;
    mail_window = std::make_unique<QORMail>();
    mail_window->show();
    return mail_window.get();
}

bool QORrovelle::maybeDiscardMail()
{
    return !mail_window || mail_window->maybeDiscard();
}
