#pragma once

#include <QMainWindow>

/// Shows the release's credits.
class creditsWindow : public QMainWindow
{
    Q_OBJECT

public:
    explicit creditsWindow(QWidget *parent = nullptr);
};
