#include "creditswindow.h"

creditsWindow::creditsWindow(QWidget *parent) : QMainWindow(parent) {}
