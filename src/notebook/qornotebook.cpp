#include "qornotebook.h"

#include <QAction>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDatabase>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPrintDialog>
#include <QPrinter>
#include <QSaveFile>
#include <QStatusBar>
#include <QTextCodec>
#include <QToolBar>
#include <QVBoxLayout>

#include <limits>

#include "common/screenfit.h"

namespace {

const char *const textFilter = QT_TRANSLATE_NOOP("QORNoteBook", "Text documents (*.txt)");
#ifdef Q_OS_WIN
// Windows' own file dialog matches "*.*" against every name, dotless ones included.
const char *const allFilter = QT_TRANSLATE_NOOP("QORNoteBook", "All files (*.*)");
#else
// Elsewhere "*.*" would hide names without a dot, so the catch-all filter uses "*".
const char *const allFilter = QT_TRANSLATE_NOOP("QORNoteBook", "All files (*)");
#endif

// The largest file the editor opens: its text must fit in one QString, and no encoding the
// locale may use gives more than one UTF-16 unit per byte.
constexpr qint64 maxFileBytes = (std::numeric_limits<int>::max() - 64) / 2;

// The two name filters of the open and save dialogs, text documents first.
QString fileFilters()
{
    return QCoreApplication::translate("QORNoteBook", textFilter) + QLatin1String(";;")
           + QCoreApplication::translate("QORNoteBook", allFilter);
}

#ifdef Q_OS_WIN
const QString lineSeparator = QStringLiteral("\r\n");
#else
const QString lineSeparator = QStringLiteral("\n");
#endif

// Line ends are translated in one pass each way: QString::replace() with a replacement of
// another length moves the whole tail once per batch of matches, quadratic on a large file.

// CR LF and a lone CR become LF.
QString toLineFeeds(const QString &text)
{
    QString out(text.size(), Qt::Uninitialized);
    QChar *to = out.data();
    const QChar *from = text.constData();
    const QChar *const end = from + text.size();
    for (; from < end; ++from) {
        if (*from == QLatin1Char('\r')) {
            *to++ = QLatin1Char('\n');
            if (from + 1 < end && from[1] == QLatin1Char('\n'))
                ++from;
        } else {
            *to++ = *from;
        }
    }
    out.truncate(static_cast<int>(to - out.constData()));
    return out;
}

// Each LF becomes the platform's line separator.
QString toLineSeparators(const QString &text)
{
    if (lineSeparator == QLatin1String("\n"))
        return text;
    const int feeds = text.count(QLatin1Char('\n'));
    QString out(text.size() + feeds * (lineSeparator.size() - 1), Qt::Uninitialized);
    QChar *to = out.data();
    for (const QChar c : text) {
        if (c == QLatin1Char('\n')) {
            for (const QChar s : lineSeparator)
                *to++ = s;
        } else {
            *to++ = c;
        }
    }
    return out;
}

// Decoding problems of the first n bytes: invalid sequences, plus an unfinished one at the end.
int decodeProblems(QTextCodec *codec, const QByteArray &bytes, int n, int *pending = nullptr)
{
    QTextCodec::ConverterState state;
    codec->toUnicode(bytes.constData(), n, &state);
    if (pending)
        *pending = state.remainingChars;
    return state.invalidChars;
}

// Offset of the first byte of the first sequence the codec rejects; the count of invalid
// sequences only grows with the prefix, so a binary search finds it without re-decoding per byte.
int firstInvalidByte(QTextCodec *codec, const QByteArray &bytes)
{
    int pending = 0;
    if (decodeProblems(codec, bytes, bytes.size(), &pending) == 0)
        return bytes.size() - pending;
    int lo = 0; // the prefix of lo bytes decodes without error
    int hi = bytes.size(); // the prefix of hi bytes has an error
    while (hi - lo > 1) {
        const int mid = lo + (hi - lo) / 2;
        if (decodeProblems(codec, bytes, mid) > 0)
            hi = mid;
        else
            lo = mid;
    }
    // Byte hi - 1 revealed the error; the sequence it broke began where the decoder last had
    // nothing pending.
    decodeProblems(codec, bytes, hi - 1, &pending);
    return hi - 1 - pending;
}

int encodeProblems(QTextCodec *codec, const QString &text, int n)
{
    QTextCodec::ConverterState state(QTextCodec::IgnoreHeader);
    codec->fromUnicode(text.constData(), n, &state);
    return state.invalidChars + (n == text.size() ? state.remainingChars : 0);
}

// Index of the first character the codec cannot represent (text must hold one).
int firstUnencodable(QTextCodec *codec, const QString &text)
{
    int lo = 0;
    int hi = text.size();
    while (hi - lo > 1) {
        const int mid = lo + (hi - lo) / 2;
        if (encodeProblems(codec, text, mid) > 0)
            hi = mid;
        else
            lo = mid;
    }
    int at = hi - 1;
    if (at > 0 && text.at(at).isLowSurrogate() && text.at(at - 1).isHighSurrogate())
        --at;
    return at;
}

} // namespace

QORNoteBook::QORNoteBook(QWidget *parent, Qt::WindowFlags flags) : QMainWindow(parent, flags)
{
    setGeometry(100, 100, 600, 400);
    fitToScreen(this);

    editor = new QPlainTextEdit;
    editor->setAccessibleName(tr("Document"));
    QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    fixed.setPointSize(12);
    editor->setFont(fixed);

    auto *layout = new QVBoxLayout;
    layout->addWidget(editor);
    auto *container = new QWidget;
    container->setLayout(layout);
    setCentralWidget(container);

    status = new QStatusBar;
    setStatusBar(status);

    createFileActions();
    createEditActions();

    update_title();
    show();
}

QAction *QORNoteBook::newAction(const QString &text, const QString &statusTip)
{
    auto *action = new QAction(text, this);
    action->setStatusTip(statusTip);
    return action;
}

void QORNoteBook::createFileActions()
{
    QToolBar *toolBar = addToolBar(tr("File"));
    QMenu *menu = menuBar()->addMenu(tr("&File"));

    // The saves return whether they wrote the file, so the handlers differ in type.
    auto add = [&](const char *text, const char *tip, auto run) {
        QAction *action = newAction(tr(text), tr(tip));
        connect(action, &QAction::triggered, this, run);
        menu->addAction(action);
        toolBar->addAction(action);
    };
    add(QT_TR_NOOP("Open file"), QT_TR_NOOP("Open file"), &QORNoteBook::file_open);
    add(QT_TR_NOOP("Save"), QT_TR_NOOP("Save current page"), &QORNoteBook::file_save);
    add(QT_TR_NOOP("Save As"), QT_TR_NOOP("Save current page to specified file"),
        &QORNoteBook::file_saveas);
    add(QT_TR_NOOP("Print"), QT_TR_NOOP("Print current page"), &QORNoteBook::file_print);
}

void QORNoteBook::createEditActions()
{
    QToolBar *toolBar = addToolBar(tr("Edit"));
    QMenu *menu = menuBar()->addMenu(tr("&Edit"));

    const struct
    {
        const char *text;
        const char *tip;
        void (QPlainTextEdit::*run)();
    } entries[] = {
        {QT_TR_NOOP("Undo"), QT_TR_NOOP("Undo last change"), &QPlainTextEdit::undo},
        {QT_TR_NOOP("Redo"), QT_TR_NOOP("Redo last change"), &QPlainTextEdit::redo},
        {QT_TR_NOOP("Cut"), QT_TR_NOOP("Cut selected text"), &QPlainTextEdit::cut},
        {QT_TR_NOOP("Copy"), QT_TR_NOOP("Copy selected text"), &QPlainTextEdit::copy},
        {QT_TR_NOOP("Paste"), QT_TR_NOOP("Paste from clipboard"), &QPlainTextEdit::paste},
        {QT_TR_NOOP("Select all"), QT_TR_NOOP("Select all text"), &QPlainTextEdit::selectAll},
    };
    for (const auto &entry : entries) {
        QAction *action = newAction(tr(entry.text), tr(entry.tip));
        connect(action, &QAction::triggered, editor, entry.run);
        toolBar->addAction(action);
        menu->addAction(action);
    }

    QAction *wrap = newAction(tr("Wrap text to window"), tr("Check to wrap text to window"));
    wrap->setCheckable(true);
    wrap->setChecked(true);
    connect(wrap, &QAction::triggered, this, &QORNoteBook::edit_toggle_wrap);
    menu->addAction(wrap);
}

void QORNoteBook::file_open()
{
    // Discard does not mark the text saved here: an open that is cancelled or fails leaves it
    // unsaved, as it was.
    if (askAboutUnsaved() == Unsaved::Kept)
        return;

    QString selected = tr(textFilter);
    const QString fileName =
        QFileDialog::getOpenFileName(this, tr("Open file"), QString(), fileFilters(), &selected);
    if (fileName.isEmpty())
        return;

    const QString shown = QDir::toNativeSeparators(fileName);
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly)) {
        dialog_critical(tr("Cannot read file %1:\n%2.").arg(shown, file.errorString()));
        return;
    }
    // Qt reads nothing of a file of 2 GiB or more, and a text longer than one QString holds
    // aborts the program: refuse such a file before reading.
    if (file.size() > maxFileBytes) {
        dialog_critical(tr("Cannot read file %1:\nat %2 bytes it is too large to edit.")
                            .arg(shown)
                            .arg(file.size()));
        return;
    }
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        dialog_critical(tr("Cannot read file %1:\n%2.").arg(shown, file.errorString()));
        return;
    }

    QTextCodec *codec = QTextCodec::codecForLocale();
    QTextCodec::ConverterState state;
    QString text = codec->toUnicode(bytes.constData(), bytes.size(), &state);
    if (state.invalidChars > 0 || state.remainingChars > 0) {
        const int at = firstInvalidByte(codec, bytes);
        const auto byte = static_cast<unsigned char>(bytes.at(at));
        dialog_critical(
            tr("Cannot read file %1:\nthe byte 0x%2 at offset %3 is not valid in the "
               "%4 text encoding.")
                .arg(shown)
                .arg(QString::number(byte, 16).toUpper().rightJustified(2, QLatin1Char('0')))
                .arg(at)
                .arg(QString::fromLatin1(codec->name())));
        return;
    }
    text = toLineFeeds(text);

    path = fileName;
    editor->setPlainText(text);
    editor->document()->setModified(false);
    update_title();
}

bool QORNoteBook::file_save()
{
    if (!path)
        return file_saveas();
    return _save_to_path(*path);
}

bool QORNoteBook::file_saveas()
{
    QString selected = tr(textFilter);
    const QString fileName =
        QFileDialog::getSaveFileName(this, tr("Save file"), QString(), fileFilters(), &selected);
    if (fileName.isEmpty())
        return false;
    return _save_to_path(fileName);
}

bool QORNoteBook::_save_to_path(const QString &p)
{
    const QString shown = QDir::toNativeSeparators(p);
    const QString text = toLineSeparators(editor->toPlainText());

    // Encode first: a character the encoding cannot hold must not leave a half-written file.
    QTextCodec *codec = QTextCodec::codecForLocale();
    QTextCodec::ConverterState state(QTextCodec::IgnoreHeader);
    const QByteArray bytes = codec->fromUnicode(text.constData(), text.size(), &state);
    if (state.invalidChars > 0 || state.remainingChars > 0) {
        const int at = firstUnencodable(codec, text);
        const char32_t ucs = text.at(at).isHighSurrogate() && at + 1 < text.size()
                                 ? QChar::surrogateToUcs4(text.at(at), text.at(at + 1))
                                 : text.at(at).unicode();
        const QStringRef before = text.leftRef(at);
        const int line = before.count(lineSeparator) + 1;
        const int lineStart = before.lastIndexOf(lineSeparator);
        const int column = at - (lineStart < 0 ? 0 : lineStart + lineSeparator.size()) + 1;
        dialog_critical(tr("Cannot write file %1:\nthe character U+%2 at line %3, column %4 "
                           "cannot be represented in the %5 text encoding.")
                            .arg(shown)
                            .arg(QString::number(static_cast<uint>(ucs), 16)
                                     .toUpper()
                                     .rightJustified(4, QLatin1Char('0')))
                            .arg(line)
                            .arg(column)
                            .arg(QString::fromLatin1(codec->name())));
        return false;
    }

    // QSaveFile writes a temporary file and renames it over the target only when all went well.
    QSaveFile file(p);
    if (!file.open(QIODevice::WriteOnly)) {
        dialog_critical(tr("Cannot write file %1:\n%2.").arg(shown, file.errorString()));
        return false;
    }
    // A short write without an error (a file size limit, a full disk) is written on, so the
    // next write reports the reason; without the loop the commit would keep a truncated file.
    qint64 done = 0;
    while (done < bytes.size()) {
        const qint64 n = file.write(bytes.constData() + done, bytes.size() - done);
        if (n <= 0)
            break;
        done += n;
    }
    if (done != bytes.size()) {
        const QString reason =
            file.error() != QFileDevice::NoError
                ? file.errorString()
                : tr("only %1 of %2 bytes could be written").arg(done).arg(bytes.size());
        dialog_critical(tr("Cannot write file %1:\n%2.").arg(shown, reason));
        return false; // the unfinished temporary file goes away with the QSaveFile
    }
    if (!file.commit()) {
        dialog_critical(tr("Cannot write file %1:\n%2.").arg(shown, file.errorString()));
        return false;
    }

    path = p;
    editor->document()->setModified(false);
    update_title();
    return true;
}

void QORNoteBook::file_print()
{
    QPrinter printer;
    QPrintDialog dialog(&printer);
    if (dialog.exec() == QDialog::Accepted)
        editor->print(&printer);
}

void QORNoteBook::update_title()
{
    const QString name = path ? QFileInfo(*path).fileName() : tr("Untitled");
    setWindowTitle(tr("%1 - QOR Notebook").arg(name));
}

void QORNoteBook::edit_toggle_wrap()
{
    editor->setLineWrapMode(editor->lineWrapMode() == QPlainTextEdit::NoWrap
                                ? QPlainTextEdit::WidgetWidth
                                : QPlainTextEdit::NoWrap);
}

void QORNoteBook::dialog_critical(const QString &s)
{
    auto *box = new QMessageBox(this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setText(s);
    box->setIcon(QMessageBox::Critical);
    // Shown without waiting: the failed operation returns and the box stays until dismissed.
    box->show();
}

bool QORNoteBook::maybeSave()
{
    const Unsaved answer = askAboutUnsaved();
    if (answer == Unsaved::Discarded)
        editor->document()->setModified(false);
    return answer != Unsaved::Kept;
}

QORNoteBook::Unsaved QORNoteBook::askAboutUnsaved()
{
    if (!editor->document()->isModified())
        return Unsaved::None;

    if (!isVisible())
        show();
    raise();
    activateWindow();
    const QMessageBox::StandardButton answer = QMessageBox::warning(
        this, tr("QOR Notebook"),
        tr("%1 has unsaved changes.\nDo you want to save them?")
            .arg(path ? QFileInfo(*path).fileName() : tr("Untitled")),
        QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel, QMessageBox::Save);
    switch (answer) {
    case QMessageBox::Save:
        return file_save() ? Unsaved::Saved : Unsaved::Kept;
    case QMessageBox::Discard:
        return Unsaved::Discarded;
    default:
        raise();
        activateWindow();
        return Unsaved::Kept;
    }
}

void QORNoteBook::closeEvent(QCloseEvent *event)
{
    if (maybeSave())
        event->accept();
    else
        event->ignore();
}
