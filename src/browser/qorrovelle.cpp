#include "qorrovelle.h"

#include <QAction>
#include <QLineEdit>
#include <QToolBar>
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

    auto *navigation = new QToolBar;
    addToolBar(navigation);

    auto *back = new QAction(QStringLiteral("\u2190"), this);
    connect(back, &QAction::triggered, browser, &QWebEngineView::back);
    navigation->addAction(back);

    auto *forward = new QAction(QStringLiteral("\u2192"), this);
    connect(forward, &QAction::triggered, browser, &QWebEngineView::forward);
    navigation->addAction(forward);

    auto *reload = new QAction(QStringLiteral("\u21BB"), this);
    connect(reload, &QAction::triggered, browser, &QWebEngineView::reload);
    navigation->addAction(reload);

    auto *homeAction = new QAction(QStringLiteral("\u2302"), this);
    connect(homeAction, &QAction::triggered, this, &QORrovelle::home);
    navigation->addAction(homeAction);

    auto *mail = new QAction(QStringLiteral("M"), this);
    connect(mail, &QAction::triggered, this, &QORrovelle::mailOpen);
    navigation->addAction(mail);

    searchBar = new QLineEdit;
    connect(searchBar, &QLineEdit::returnPressed, this, &QORrovelle::loadUrl);
    navigation->addWidget(searchBar);

    connect(browser, &QWebEngineView::urlChanged, this, &QORrovelle::updateUrl);
    // The view reported the home address while setUrl ran, before this connection existed.
    updateUrl(browser->url());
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
    mail_window = std::make_unique<QORMail>();
    mail_window->show();
}
