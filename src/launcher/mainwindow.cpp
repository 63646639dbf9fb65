#include "mainwindow.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWebEnginePage>
#include <QWebEngineView>

#include "browser/qorrovelle.h"
#include "common/makerurl.h"
#include "common/screenfit.h"
#include "common/trace.h"
#include "common/webprofile.h"
#include "creditswindow.h"
#include "mail/qormail.h"
#include "notebook/qornotebook.h"
#include "patcheswindow.h"

MainWindow::MainWindow(QWidget *parent) : QMainWindow(parent)
{
    // Inside a scroll area: on a screen too small for the button column, the column scrolls.
    auto *central = new QWidget;
    setScrollingCentralWidget(this, central);

    setWindowTitle(QStringLiteral("QOR HQ"));
    setGeometry(250, 200, 1360, 800);
    fitToScreen(this);

    auto *panel = new QWebEngineView;
    panel->setAccessibleName(QStringLiteral("Maker's site"));
    panel->setPage(new QWebEnginePage(sessionProfile(), panel));
    panel->setUrl(makerUrl());
    panel->setMinimumWidth(600);

    struct Entry
    {
        const char *text;
        void (MainWindow::*handler)();
    };
    static const Entry buttons[] = {
        {"Notebook", &MainWindow::notebookOpen}, {"Rovelle", &MainWindow::rovelleOpen},
        {"Mail", &MainWindow::mailOpen},         {"Patches", &MainWindow::patchesOpen},
        {"Credits", &MainWindow::creditsOpen},   {"Exit", &MainWindow::exitFunc},
    };

    auto *column = new QVBoxLayout;
    column->setSpacing(0);
    column->setContentsMargins(0, 0, 0, 0);
    for (const Entry &entry : buttons) {
        auto *button = new QPushButton(QString::fromLatin1(entry.text));
        button->setCheckable(true);
        // Every activation flips a checkable button exactly once: a click, Space, and the
        // "Toggle" action that assistive technology offers, which never emits clicked().
        connect(button, &QPushButton::toggled, this, entry.handler);
        button->setMinimumSize(200, 100);
        button->setStyleSheet(QStringLiteral("padding: 0px;"));
        button->setFixedWidth(250);
        column->addWidget(button);
    }
    column->addStretch();

    auto *mainLayout = new QHBoxLayout;
    mainLayout->setSpacing(0);
    mainLayout->setContentsMargins(0, 0, 0, 0);
    mainLayout->addLayout(column);
    mainLayout->addWidget(panel);
    central->setLayout(mainLayout);
}

MainWindow::~MainWindow() = default;

void MainWindow::notebookOpen()
{
    trace("notebookOpen");
    // Unsaved text is not thrown away behind the user's back: on Cancel, or a save that did not
    // happen, the old notebook stays (maybeSave brings it to the front) and no new one is made.
    if (notebook_window && !notebook_window->maybeSave())
        return;
    notebook_window = std::make_unique<QORNoteBook>();
    notebook_window->show();
}

void MainWindow::rovelleOpen()
{
    trace("rovelleOpen");
    // The browser takes its mail window with it: a message typed there is asked about first.
    if (rovelle_window && !rovelle_window->maybeDiscardMail())
        return;
    rovelle_window = std::make_unique<QORrovelle>();
    rovelle_window->show();
}

void MainWindow::mailOpen()
{
    trace("mailOpen");
    // A message typed and not sent is not thrown away behind the user's back, as in notebookOpen.
    if (mail_window && !mail_window->maybeDiscard())
        return;
    mail_window = std::make_unique<QORMail>();
    mail_window->show();
}

void MainWindow::patchesOpen()
{
    trace("patchesOpen");
    patches_window = std::make_unique<patchesWindow>();
    patches_window->show();
}

void MainWindow::creditsOpen()
{
    trace("creditsOpen");
    credits_window = std::make_unique<creditsWindow>();
    credits_window->show();
}

void MainWindow::exitFunc()
{
    trace("exitFunc");
    close();
}
