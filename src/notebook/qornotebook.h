#pragma once

#include <QMainWindow>
#include <QString>

#include <optional>

class QAction;
class QCloseEvent;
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

    /// Asks Save/Discard/Cancel when the document has unsaved changes; true when the caller may
    /// go ahead and drop the window. The launcher calls notebook_window->maybeSave() before it
    /// replaces this notebook and keeps it when this returns false. Save runs file_save (a
    /// cancelled or failed save returns false), Discard marks the document unmodified, Cancel
    /// brings the window to the front.
    bool maybeSave();

public slots:
    /// Asks about unsaved changes first, as maybeSave() does; an answer that keeps the text
    /// (Cancel, a cancelled or failed save) opens nothing.
    void file_open();
    /// Each returns whether the document was written; a cancelled dialog is no save.
    bool file_save();
    bool file_saveas();
    void file_print();
    void edit_toggle_wrap();

public:
    /// Writes the document to p; false, with the reason shown, when it could not.
    bool _save_to_path(const QString &p);
    void update_title();
    void dialog_critical(const QString &s);

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    enum class Unsaved { None, Saved, Discarded, Kept };
    /// The question of maybeSave(), which leaves a discarded document's modified flag alone.
    Unsaved askAboutUnsaved();

    void createFileActions();
    void createEditActions();
    QAction *newAction(const QString &text, const QString &statusTip);
};
