#include "qornotebook.h"

// Skeleton: the notebook is being built.
QORNoteBook::QORNoteBook(QWidget *parent, Qt::WindowFlags flags) : QMainWindow(parent, flags) {}
void QORNoteBook::file_open() {}
void QORNoteBook::file_save() {}
void QORNoteBook::file_saveas() {}
void QORNoteBook::file_print() {}
void QORNoteBook::edit_toggle_wrap() {}
void QORNoteBook::_save_to_path(const QString &) {}
void QORNoteBook::update_title() {}
void QORNoteBook::dialog_critical(const QString &) {}
