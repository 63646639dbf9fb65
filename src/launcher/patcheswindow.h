#pragma once

#include <QMainWindow>

/// Shows the release's patch notes.
class patchesWindow : public QMainWindow
{
    Q_OBJECT

public:
    explicit patchesWindow(QWidget *parent = nullptr);
};
