#include "mainwindow.h"

#include "browser/qorrovelle.h"
#include "creditswindow.h"
#include "mail/qormail.h"
#include "notebook/qornotebook.h"
#include "patcheswindow.h"
#include "trace.h"

// Skeleton: the launcher is being built.
MainWindow::MainWindow(QWidget *parent) : QMainWindow(parent) {}
MainWindow::~MainWindow() = default;
void MainWindow::notebookOpen() {}
void MainWindow::rovelleOpen() {}
void MainWindow::mailOpen() {}
void MainWindow::patchesOpen() {}
void MainWindow::creditsOpen() {}
void MainWindow::exitFunc() {}
