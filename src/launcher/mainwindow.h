#pragma once

#include <QMainWindow>
#include <QUrl>

#include <memory>

class QORNoteBook;
class QORrovelle;
class QORMail;
class patchesWindow;
class creditsWindow;

/// The launcher: the maker's site beside a column of six buttons. It owns every tool window it
/// opens, one per kind; opening a kind again replaces (and so destroys) the previous window.
class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

    // Held windows: public so that tests can watch their lifetime.
    std::unique_ptr<QORNoteBook> notebook_window;
    std::unique_ptr<QORrovelle> rovelle_window;
    std::unique_ptr<QORMail> mail_window;
    std::unique_ptr<patchesWindow> patches_window;
    std::unique_ptr<creditsWindow> credits_window;

public slots:
    void notebookOpen();
    void rovelleOpen();
    void mailOpen();
    void patchesOpen();
    void creditsOpen();
    void exitFunc();
};
