#pragma once

#include <QMainWindow>
#include <QString>

#include <optional>

class QPlainTextEdit;
class QStatusBar;

/// The hub's plain-text editor: one document, opened from and saved to text files.
class QORNoteBook : public QMainWindow
{
    Q_OBJECT

public:
    explicit QORNoteBook(QWidget *parent = nullptr, Qt::WindowFlags flags = Qt::WindowFlags());

    QPlainTextEdit *editor = nullptr;
    /// The file last opened or saved; absent until the first successful open or save.
    std::optional<QString> path;
    QStatusBar *status = nullptr;

public slots:
    void file_open();
    void file_save();
    void file_saveas();
    void file_print();
    void edit_toggle_wrap();

public:
    void _save_to_path(const QString &p);
    void update_title();
    void dialog_critical(const QString &s);
};
