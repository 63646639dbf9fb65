#include "patcheswindow.h"

patchesWindow::patchesWindow(QWidget *parent) : QMainWindow(parent) {}
