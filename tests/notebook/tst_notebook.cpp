// The notebook window driven as a user would: real files in a temporary folder, the file, print
// and question dialogs answered by the test, error boxes counted.
#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QFontDatabase>
#include <QLineEdit>
#include <QLocalServer>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPrintDialog>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTextCodec>
#include <QToolBar>
#include <QVBoxLayout>

#include <csignal>
#include <memory>
#include <sys/resource.h>

#include "messageboxcatcher.h"
#include "notebook/qornotebook.h"

namespace {

#ifdef Q_OS_WIN
const QByteArray separator("\r\n");
#else
const QByteArray separator("\n");
#endif

const QString textFilter = QStringLiteral("Text documents (*.txt)");
#ifdef Q_OS_WIN
const QString allFilter = QStringLiteral("All files (*.*)");
#else
const QString allFilter = QStringLiteral("All files (*)"); // "*.*" would hide dotless names here
#endif

QByteArray readBytes(const QString &fileName)
{
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray("<unreadable: ") + fileName.toUtf8() + '>';
    return file.readAll();
}

bool writeBytes(const QString &fileName, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(fileName).absolutePath());
    QFile file(fileName);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// What a file dialog looked like when the test answered it.
struct FileDialogSeen
{
    bool seen = false;
    QString caption;
    QWidget *parent = nullptr;
    QStringList filters;
    QString selectedFilter;
    QString directory;
};

// Records the dialog, then chooses fileName (an empty name cancels).
MessageBoxCatcher::Handler answerFile(const QString &fileName, FileDialogSeen *seen = nullptr)
{
    return [fileName, seen](QWidget *w) {
        auto *dialog = qobject_cast<QFileDialog *>(w);
        if (seen && dialog) {
            seen->seen = true;
            seen->caption = dialog->windowTitle();
            seen->parent = dialog->parentWidget();
            seen->filters = dialog->nameFilters();
            seen->selectedFilter = dialog->selectedNameFilter();
            seen->directory = dialog->directory().absolutePath();
        }
        if (!dialog) {
            w->close();
            return;
        }
        if (fileName.isEmpty()) {
            dialog->reject();
            return;
        }
        dialog->setDirectory(QFileInfo(fileName).absolutePath());
        dialog->selectFile(QFileInfo(fileName).fileName());
        // selectFile() leaves the name field alone while it has the focus; type into it instead.
        if (auto *name = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit")))
            name->setText(QFileInfo(fileName).fileName());
        static_cast<QDialog *>(dialog)->accept(); // QFileDialog's own accept() is protected
    };
}

// The visible error boxes of a notebook.
QList<QMessageBox *> errorBoxes(QWidget *notebook)
{
    QList<QMessageBox *> boxes;
    const auto all = notebook->findChildren<QMessageBox *>();
    for (QMessageBox *box : all) {
        if (box->isVisible())
            boxes << box;
    }
    return boxes;
}

// Names the folder holds, hidden ones included.
QStringList entries(const QString &dir)
{
    return QDir(dir).entryList(
        QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name);
}

// How the unsaved-changes question is reached.
enum UnsavedVia { ViaMaybeSave, ViaFrameClose, ViaOpen };

QtMessageHandler qtHandler = nullptr;

// The offscreen platform warns about every window feature it lacks; those lines hide the rest.
void quietHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type == QtWarningMsg && message.startsWith(QLatin1String("This plugin does not support")))
        return;
    qtHandler(type, context, message);
}

} // namespace

class tst_Notebook : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void freshWindow();
    void menusAndToolBars();
    void editorHasAName();
    void actions_data();
    void actions();
    void editActionsDriveTheEditor();
    void wrapToggle();

    void open_data();
    void open();
    void openDialog();
    void allFilesListsNamesWithoutDot();
    void openRefused_data();
    void openRefused();
    void openTooLarge_data();
    void openTooLarge();
    void undoAfterOpen();

    void saveWritesPlatformSeparator();
    void saveAs_data();
    void saveAs();
    void saveUntitledCancelled();
    void failedSaveKeepsFile_data();
    void failedSaveKeepsFile();

    void unsavedChanges_data();
    void unsavedChanges();
    void discardThenOpenCancelled();
    void cancelBringsWindowToFront();

    void printToPdf();
    void printCancelled();

private:
    QAction *action(const QString &text) const;
    QString file(const QString &name) const { return dir->filePath(name); }

    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<QORNoteBook> nb;
    std::unique_ptr<MessageBoxCatcher> answerer;
    QTextCodec *utf8 = nullptr;
};

void tst_Notebook::initTestCase()
{
    // Qt's own dialogs, whatever the platform theme offers, so the test can answer them.
    QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
    qtHandler = qInstallMessageHandler(quietHandler);
    utf8 = QTextCodec::codecForName("UTF-8");
    QVERIFY(utf8);
    QVERIFY(QTextCodec::codecForName("ISO-8859-1"));
    // SIGXFSZ would kill the process when a save runs into the file size limit of one test.
    std::signal(SIGXFSZ, SIG_IGN);
}

void tst_Notebook::init()
{
    QTextCodec::setCodecForLocale(utf8);
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
    answerer = std::make_unique<MessageBoxCatcher>();
    nb = std::make_unique<QORNoteBook>();
}

void tst_Notebook::cleanup()
{
    nb.reset();
    QTextCodec::setCodecForLocale(utf8);
    const QStringList unexpected = answerer->unexpected();
    const int pending = answerer->pending();
    answerer.reset();
    dir.reset();
    QVERIFY2(unexpected.isEmpty(), qPrintable(unexpected.join(QLatin1String(", "))));
    QCOMPARE(pending, 0);
}

QAction *tst_Notebook::action(const QString &text) const
{
    const auto all = nb->findChildren<QAction *>(QString(), Qt::FindDirectChildrenOnly);
    for (QAction *a : all) {
        if (a->text() == text)
            return a;
    }
    return nullptr;
}

void tst_Notebook::freshWindow()
{
    QVERIFY(nb->isVisible()); // the constructor shows it
    QCOMPARE(nb->geometry(), QRect(100, 100, 600, 400));
    QCOMPARE(nb->windowTitle(), QStringLiteral("Untitled - QOR Notebook"));
    QVERIFY(!nb->path);
    QVERIFY(nb->editor->toPlainText().isEmpty());
    QVERIFY(!nb->editor->document()->isModified());
    QCOMPARE(nb->editor->lineWrapMode(), QPlainTextEdit::WidgetWidth);
    QAction *wrap = action(QStringLiteral("Wrap text to window"));
    QVERIFY(wrap);
    QVERIFY(wrap->isChecked());

    const QFont font = nb->editor->font();
    QCOMPARE(font.family(), QFontDatabase::systemFont(QFontDatabase::FixedFont).family());
    QCOMPARE(font.pointSize(), 12);

    QCOMPARE(nb->statusBar(), nb->status);
    QWidget *central = nb->centralWidget();
    QVERIFY(central && central != nb->editor);
    auto *layout = qobject_cast<QVBoxLayout *>(central->layout());
    QVERIFY(layout);
    QCOMPARE(layout->count(), 1);
    QCOMPARE(layout->itemAt(0)->widget(), nb->editor);
    QWidget referenceWindow;
    auto *defaultLayout = new QVBoxLayout(new QWidget(&referenceWindow));
    QCOMPARE(layout->contentsMargins(), defaultLayout->contentsMargins());
}

void tst_Notebook::menusAndToolBars()
{
    QVERIFY(QTest::qWaitForWindowExposed(nb.get()));
    const QList<QAction *> menus = nb->menuBar()->actions();
    QCOMPARE(menus.size(), 2);
    QCOMPARE(menus.at(0)->text(), QStringLiteral("&File"));
    QCOMPARE(menus.at(1)->text(), QStringLiteral("&Edit"));

    const QList<QToolBar *> bars = nb->findChildren<QToolBar *>();
    QCOMPARE(bars.size(), 2);
    QToolBar *file = bars.at(0)->windowTitle() == QLatin1String("File") ? bars.at(0) : bars.at(1);
    QToolBar *edit = file == bars.at(0) ? bars.at(1) : bars.at(0);
    QCOMPARE(file->windowTitle(), QStringLiteral("File"));
    QCOMPARE(edit->windowTitle(), QStringLiteral("Edit"));
    QCOMPARE(nb->toolBarArea(file), Qt::TopToolBarArea);
    QCOMPARE(nb->toolBarArea(edit), Qt::TopToolBarArea);
    // Side by side in one row, File first.
    QVERIFY(!nb->toolBarBreak(edit));
    QCOMPARE(file->y(), edit->y());
    QVERIFY(file->x() < edit->x());

    auto texts = [](const QList<QAction *> &list) {
        QStringList out;
        for (QAction *a : list)
            out << a->text();
        return out;
    };
    const QStringList fileActions{"Open file", "Save", "Save As", "Print"};
    const QStringList editActions{"Undo", "Redo", "Cut", "Copy", "Paste", "Select all"};
    QCOMPARE(texts(menus.at(0)->menu()->actions()), fileActions);
    QCOMPARE(texts(file->actions()), fileActions);
    QCOMPARE(texts(menus.at(1)->menu()->actions()),
             editActions + QStringList{"Wrap text to window"});
    QCOMPARE(texts(edit->actions()), editActions);
    for (QAction *a : file->actions() + edit->actions())
        QVERIFY(a->icon().isNull());
}

void tst_Notebook::editorHasAName()
{
    // What a screen reader announces when the text gets the focus.
    QAccessibleInterface *face = QAccessible::queryAccessibleInterface(nb->editor);
    QVERIFY(face);
    QCOMPARE(face->text(QAccessible::Name), QStringLiteral("Document"));
    // The tool-bar buttons are named by their actions' texts.
    const auto bars = nb->findChildren<QToolBar *>();
    for (QToolBar *bar : bars) {
        for (QAction *a : bar->actions()) {
            QAccessibleInterface *button =
                QAccessible::queryAccessibleInterface(bar->widgetForAction(a));
            QVERIFY(button);
            QCOMPARE(button->text(QAccessible::Name), a->text());
        }
    }
}

void tst_Notebook::actions_data()
{
    QTest::addColumn<QString>("tip");
    QTest::addColumn<bool>("checkable");

    QTest::newRow("Open file") << "Open file" << false;
    QTest::newRow("Save") << "Save current page" << false;
    QTest::newRow("Save As") << "Save current page to specified file" << false;
    QTest::newRow("Print") << "Print current page" << false;
    QTest::newRow("Undo") << "Undo last change" << false;
    QTest::newRow("Redo") << "Redo last change" << false;
    QTest::newRow("Cut") << "Cut selected text" << false;
    QTest::newRow("Copy") << "Copy selected text" << false;
    QTest::newRow("Paste") << "Paste from clipboard" << false;
    QTest::newRow("Select all") << "Select all text" << false;
    QTest::newRow("Wrap text to window") << "Check to wrap text to window" << true;
}

void tst_Notebook::actions()
{
    QFETCH(QString, tip);
    QFETCH(bool, checkable);

    QAction *a = action(QString::fromLatin1(QTest::currentDataTag()));
    QVERIFY(a);
    QCOMPARE(a->parent(), nb.get());
    QCOMPARE(a->statusTip(), tip);
    QVERIFY(a->shortcut().isEmpty());
    QVERIFY(a->shortcuts().isEmpty());
    QVERIFY(a->icon().isNull());
    QCOMPARE(a->isCheckable(), checkable);
    // Enabled whatever the editor's state: nothing to undo, redo, cut or copy here.
    QVERIFY(a->isEnabled());

    // Resting on the entry puts the tip in the window's status bar.
    nb->status->clearMessage();
    QVERIFY(a->showStatusText(nb->editor));
    QCOMPARE(nb->status->currentMessage(), tip);
}

void tst_Notebook::editActionsDriveTheEditor()
{
    QPlainTextEdit *e = nb->editor;
    e->setPlainText(QStringLiteral("hello"));
    action("Select all")->trigger();
    QCOMPARE(e->textCursor().selectedText(), QStringLiteral("hello"));
    action("Copy")->trigger();
    e->moveCursor(QTextCursor::End);
    action("Paste")->trigger();
    QCOMPARE(e->toPlainText(), QStringLiteral("hellohello"));
    action("Select all")->trigger();
    action("Cut")->trigger();
    QCOMPARE(e->toPlainText(), QString());
    action("Undo")->trigger();
    QCOMPARE(e->toPlainText(), QStringLiteral("hellohello"));
    action("Redo")->trigger();
    QCOMPARE(e->toPlainText(), QString());
    // The actions stay enabled although there is nothing to copy or redo now.
    QVERIFY(action("Copy")->isEnabled());
    QVERIFY(action("Redo")->isEnabled());
}

void tst_Notebook::wrapToggle()
{
    QAction *wrap = action(QStringLiteral("Wrap text to window"));
    QVERIFY(wrap);
    wrap->trigger();
    QCOMPARE(nb->editor->lineWrapMode(), QPlainTextEdit::NoWrap);
    QVERIFY(!wrap->isChecked());
    wrap->trigger();
    QCOMPARE(nb->editor->lineWrapMode(), QPlainTextEdit::WidgetWidth);
    QVERIFY(wrap->isChecked());

    // From any mode other than no wrapping, the toggle turns wrapping off.
    nb->editor->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    nb->edit_toggle_wrap();
    QCOMPARE(nb->editor->lineWrapMode(), QPlainTextEdit::NoWrap);
}

void tst_Notebook::open_data()
{
    QTest::addColumn<QByteArray>("codec");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("text");

    QTest::newRow("CR LF becomes LF")
        << QByteArray("UTF-8") << "crlf.txt" << QByteArray("one\r\ntwo\r\n") << "one\ntwo\n";
    QTest::newRow("lone CR becomes LF")
        << QByteArray("UTF-8") << "mac.txt" << QByteArray("one\rtwo\r") << "one\ntwo\n";
    QTest::newRow("mixed line ends")
        << QByteArray("UTF-8") << "mixed.txt" << QByteArray("a\r\n\rb\n\r\nc") << "a\n\nb\n\nc";
    QTest::newRow("LF stays") << QByteArray("UTF-8") << "unix.txt" << QByteArray("a\nb") << "a\nb";
    QTest::newRow("empty file") << QByteArray("UTF-8") << "empty.txt" << QByteArray() << "";
    QTest::newRow("UTF-8 text") << QByteArray("UTF-8") << "utf8.txt"
                                << QByteArray("gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80")
                                << QString::fromUtf8("grüß € \xf0\x9f\x98\x80");
    QTest::newRow("UTF-8 byte order mark dropped")
        << QByteArray("UTF-8") << "bom.txt" << QByteArray("\xef\xbb\xbfhi") << "hi";
    QTest::newRow("name without extension")
        << QByteArray("UTF-8") << "README" << QByteArray("read me") << "read me";
    QTest::newRow("ISO-8859-1 locale")
        << QByteArray("ISO-8859-1") << "latin1.txt" << QByteArray("caf\xe9\r\n\xff")
        << QString::fromUtf8("café\nÿ");
}

void tst_Notebook::open()
{
    QFETCH(QByteArray, codec);
    QFETCH(QString, name);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, text);

    QTextCodec::setCodecForLocale(QTextCodec::codecForName(codec));
    const QString fileName = file(QStringLiteral("sub/") + name);
    QVERIFY(writeBytes(fileName, bytes));
    nb->editor->setPlainText(QStringLiteral("before"));

    answerer->expect(answerFile(fileName));
    action(QStringLiteral("Open file"))->trigger();

    QCOMPARE(answerer->pending(), 0);
    QVERIFY(errorBoxes(nb.get()).isEmpty());
    QCOMPARE(nb->editor->toPlainText(), text);
    QVERIFY(nb->path);
    QCOMPARE(QFileInfo(*nb->path), QFileInfo(fileName));
    QCOMPARE(nb->windowTitle(), name + QStringLiteral(" - QOR Notebook"));
    QVERIFY(!nb->editor->document()->isModified());
    QVERIFY(!nb->editor->document()->isUndoAvailable());
    QCOMPARE(readBytes(fileName), bytes); // opening never writes
}

void tst_Notebook::openDialog()
{
    FileDialogSeen seen;
    answerer->expect(answerFile(QString(), &seen));
    nb->editor->setPlainText(QStringLiteral("kept"));
    nb->file_open();

    QVERIFY(seen.seen);
    QCOMPARE(seen.caption, QStringLiteral("Open file"));
    QCOMPARE(seen.parent, nb.get());
    QCOMPARE(seen.filters, (QStringList{textFilter, allFilter}));
    QCOMPARE(seen.selectedFilter, textFilter);
    // Cancelling is no failure: nothing changes and nothing is shown.
    QVERIFY(errorBoxes(nb.get()).isEmpty());
    QCOMPARE(nb->editor->toPlainText(), QStringLiteral("kept"));
    QVERIFY(!nb->path);
    QCOMPARE(nb->windowTitle(), QStringLiteral("Untitled - QOR Notebook"));

    FileDialogSeen saveSeen;
    answerer->expect(answerFile(QString(), &saveSeen));
    action(QStringLiteral("Save As"))->trigger();
    QVERIFY(saveSeen.seen);
    QCOMPARE(saveSeen.caption, QStringLiteral("Save file"));
    QCOMPARE(saveSeen.parent, nb.get());
    QCOMPARE(saveSeen.filters, (QStringList{textFilter, allFilter}));
    QCOMPARE(saveSeen.selectedFilter, textFilter);
    QVERIFY(!nb->path);
}

void tst_Notebook::allFilesListsNamesWithoutDot()
{
    for (const char *name : {"README", "notes.txt", "archive.tar.gz"})
        QVERIFY(writeBytes(file(QString::fromLatin1(name)), "x"));

    QStringList listedAll;
    QStringList listedText;
    QString allFilterText;
    answerer->expect([&](QWidget *w) {
        auto *dialog = qobject_cast<QFileDialog *>(w);
        if (!dialog) {
            w->close();
            return;
        }
        auto *model = dialog->findChild<QFileSystemModel *>();
        auto listed = [&]() {
            QStringList names;
            const QModelIndex root = model->index(dir->path());
            for (int row = 0; row < model->rowCount(root); ++row)
                names << model->fileName(model->index(row, 0, root));
            names.sort();
            return names;
        };
        dialog->setDirectory(dir->path());
        allFilterText = dialog->nameFilters().value(1);
        dialog->selectNameFilter(allFilterText);
        if (model) {
            // Waited for, not asserted here: the comparisons after the dialog tell what was listed.
            (void)QTest::qWaitFor([&]() { return listed().size() == 3; }, 5000);
            listedAll = listed();
            dialog->selectNameFilter(textFilter);
            (void)QTest::qWaitFor([&]() { return listed().size() == 1; }, 5000);
            listedText = listed();
        }
        dialog->reject();
    });
    nb->file_open();

    QCOMPARE(allFilterText, allFilter);
    QCOMPARE(listedAll, (QStringList{"README", "archive.tar.gz", "notes.txt"}));
    QCOMPARE(listedText, QStringList{"notes.txt"});
}

void tst_Notebook::openRefused_data()
{
    QTest::addColumn<QByteArray>("codec");
    QTest::addColumn<QByteArray>("bytes"); // empty: the file is a socket, which nobody can open
    QTest::addColumn<bool>("openedBefore");
    QTest::addColumn<QString>("reason");

    QTest::newRow("invalid byte") << QByteArray("UTF-8")
                                  << QByteArray("abc\xff"
                                                "def")
                                  << false << "byte 0xFF at offset 3";
    QTest::newRow("invalid byte, after an earlier open")
        << QByteArray("UTF-8") << QByteArray("ok\n\x80") << true << "byte 0x80 at offset 3";
    QTest::newRow("broken sequence")
        << QByteArray("UTF-8") << QByteArray("ab\xe2(\xa1") << false << "byte 0xE2 at offset 2";
    QTest::newRow("overlong form")
        << QByteArray("UTF-8") << QByteArray("/\xc0\xaf") << false << "byte 0xC0 at offset 1";
    QTest::newRow("encoded surrogate")
        << QByteArray("UTF-8") << QByteArray("\xed\xa0\x80") << true << "byte 0xED at offset 0";
    QTest::newRow("sequence cut at the end")
        << QByteArray("UTF-8") << QByteArray("euro \xe2\x82") << false << "byte 0xE2 at offset 5";
    QTest::newRow("unopenable file")
        << QByteArray("UTF-8") << QByteArray() << true << "No such device or address";
}

void tst_Notebook::openRefused()
{
    QFETCH(QByteArray, codec);
    QFETCH(QByteArray, bytes);
    QFETCH(bool, openedBefore);
    QFETCH(QString, reason);

    QTextCodec::setCodecForLocale(QTextCodec::codecForName(codec));
    const QString good = file(QStringLiteral("good.txt"));
    if (openedBefore) {
        QVERIFY(writeBytes(good, "good\n"));
        answerer->expect(answerFile(good));
        nb->file_open();
        QCOMPARE(nb->path, std::optional<QString>(good));
    }
    QTest::keyClicks(nb->editor, QStringLiteral("typed"));
    const QString textBefore = nb->editor->toPlainText();
    const QString titleBefore = nb->windowTitle();
    const std::optional<QString> pathBefore = nb->path;

    const QString bad = file(QStringLiteral("bad.txt"));
    QLocalServer socket;
    if (bytes.isEmpty())
        QVERIFY2(socket.listen(bad), qPrintable(socket.errorString()));
    else
        QVERIFY(writeBytes(bad, bytes));

    // The typed text is discarded for the file that then fails to open.
    answerer->expect(QMessageBox::Discard);
    answerer->expect(answerFile(bad));
    action(QStringLiteral("Open file"))->trigger();
    QCOMPARE(answerer->pending(), 0);

    const QList<QMessageBox *> boxes = errorBoxes(nb.get());
    QCOMPARE(boxes.size(), 1);
    QMessageBox *box = boxes.first();
    QCOMPARE(box->icon(), QMessageBox::Critical);
    QCOMPARE(box->parentWidget(), nb.get());
    QVERIFY(box->windowTitle().isEmpty());
    QVERIFY(box->isVisible()); // the open returned while the box is still up
    QVERIFY2(box->text().contains(QDir::toNativeSeparators(bad)), qPrintable(box->text()));
    QVERIFY2(box->text().contains(reason), qPrintable(box->text()));

    QCOMPARE(nb->editor->toPlainText(), textBefore);
    QCOMPARE(nb->windowTitle(), titleBefore);
    QCOMPARE(nb->path, pathBefore);
    QVERIFY(nb->editor->document()->isModified());
    QVERIFY(nb->editor->document()->isUndoAvailable());

    // A later save still goes to the old path, or asks for one when there was none.
    const QString chosen = file(QStringLiteral("chosen.txt"));
    if (!openedBefore)
        answerer->expect(answerFile(chosen));
    action(QStringLiteral("Save"))->trigger();
    QCOMPARE(answerer->pending(), 0);
    QCOMPARE(readBytes(openedBefore ? good : chosen), textBefore.toUtf8());

    box->button(QMessageBox::Ok)->click();
    QTRY_VERIFY(errorBoxes(nb.get()).isEmpty());
}

void tst_Notebook::openTooLarge_data()
{
    QTest::addColumn<qint64>("size");
    // Qt reads nothing of a file this size: it would open as an empty document that "Save" then
    // writes over the file.
    QTest::newRow("2 GiB") << (Q_INT64_C(2) << 30);
    // More text than one QString holds.
    QTest::newRow("1.5 GiB") << (Q_INT64_C(3) << 29);
}

void tst_Notebook::openTooLarge()
{
    QFETCH(qint64, size);

    const QString big = file(QStringLiteral("big.txt"));
    QFile sparse(big);
    QVERIFY(sparse.open(QIODevice::WriteOnly));
    QVERIFY(sparse.resize(size)); // a sparse file: no disk space, nothing read
    sparse.close();
    QTest::keyClicks(nb->editor, QStringLiteral("typed"));

    answerer->expect(QMessageBox::Discard);
    answerer->expect(answerFile(big));
    action(QStringLiteral("Open file"))->trigger();
    QCOMPARE(answerer->pending(), 0);

    const QList<QMessageBox *> boxes = errorBoxes(nb.get());
    QCOMPARE(boxes.size(), 1);
    QVERIFY2(boxes.first()->text().contains(QDir::toNativeSeparators(big)),
             qPrintable(boxes.first()->text()));
    QVERIFY2(boxes.first()->text().contains(QStringLiteral("too large")),
             qPrintable(boxes.first()->text()));
    QCOMPARE(nb->editor->toPlainText(), QStringLiteral("typed"));
    QVERIFY(nb->editor->document()->isModified());
    QVERIFY(!nb->path);
    QCOMPARE(nb->windowTitle(), QStringLiteral("Untitled - QOR Notebook"));
    QCOMPARE(QFileInfo(big).size(), size);
}

void tst_Notebook::undoAfterOpen()
{
    const QString fileName = file(QStringLiteral("opened.txt"));
    QVERIFY(writeBytes(fileName, "from disk"));
    QTest::keyClicks(nb->editor, QStringLiteral("typed before"));
    QVERIFY(nb->editor->document()->isUndoAvailable());

    answerer->expect(QMessageBox::Discard);
    answerer->expect(answerFile(fileName));
    nb->file_open();
    QCOMPARE(nb->editor->toPlainText(), QStringLiteral("from disk"));

    action(QStringLiteral("Undo"))->trigger();
    QCOMPARE(nb->editor->toPlainText(), QStringLiteral("from disk"));
    QTest::keyClick(nb->editor, Qt::Key_Z, Qt::ControlModifier);
    QCOMPARE(nb->editor->toPlainText(), QStringLiteral("from disk"));
}

void tst_Notebook::saveWritesPlatformSeparator()
{
    const QString fileName = file(QStringLiteral("dos.txt"));
    QVERIFY(writeBytes(fileName, "one\r\ntwo\r\n\r\nend"));
    answerer->expect(answerFile(fileName));
    nb->file_open();
    QCOMPARE(nb->editor->toPlainText(), QStringLiteral("one\ntwo\n\nend"));

    QTest::keyClicks(nb->editor, QStringLiteral("!"));
    QVERIFY(nb->editor->document()->isModified());
    action(QStringLiteral("Save"))->trigger(); // has a path: no dialog
    QCOMPARE(readBytes(fileName),
             QByteArray("!one" + separator + "two" + separator + separator + "end"));
    QVERIFY(!nb->editor->document()->isModified());
    QCOMPARE(nb->windowTitle(), QStringLiteral("dos.txt - QOR Notebook"));
    QVERIFY(errorBoxes(nb.get()).isEmpty());
    // Nothing but the file itself is left in the folder.
    QCOMPARE(entries(dir->path()), QStringList{"dos.txt"});
}

void tst_Notebook::saveAs_data()
{
    QTest::addColumn<QByteArray>("codec");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("title");

    QTest::newRow("text file") << QByteArray("UTF-8") << "notes.txt"
                               << "a\nb\n"
                               << QByteArray("a" + separator + "b" + separator)
                               << "notes.txt - QOR Notebook";
    QTest::newRow("no extension added") << QByteArray("UTF-8") << "notes"
                                        << "plain" << QByteArray("plain") << "notes - QOR Notebook";
    QTest::newRow("deep folder, bare name in title")
        << QByteArray("UTF-8") << "one/two/three/deep.txt"
        << "x" << QByteArray("x") << "deep.txt - QOR Notebook";
    QTest::newRow("empty document") << QByteArray("UTF-8") << "empty.txt"
                                    << "" << QByteArray() << "empty.txt - QOR Notebook";
    QTest::newRow("UTF-8 without byte order mark")
        << QByteArray("UTF-8") << "utf8.txt" << QString::fromUtf8("€ \xf0\x9f\x98\x80")
        << QByteArray("\xe2\x82\xac \xf0\x9f\x98\x80") << "utf8.txt - QOR Notebook";
    QTest::newRow("ISO-8859-1 locale")
        << QByteArray("ISO-8859-1") << "latin1.txt" << QString::fromUtf8("café\n")
        << QByteArray("caf\xe9" + separator) << "latin1.txt - QOR Notebook";
}

void tst_Notebook::saveAs()
{
    QFETCH(QByteArray, codec);
    QFETCH(QString, name);
    QFETCH(QString, text);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, title);

    QTextCodec::setCodecForLocale(QTextCodec::codecForName(codec));
    const QString fileName = file(name);
    QDir().mkpath(QFileInfo(fileName).absolutePath());
    nb->editor->setPlainText(text);

    // Untitled, "Save" asks for a name like "Save As".
    answerer->expect(answerFile(fileName));
    action(QStringLiteral("Save"))->trigger();
    QCOMPARE(answerer->pending(), 0);
    QVERIFY(errorBoxes(nb.get()).isEmpty());
    QCOMPARE(readBytes(fileName), bytes);
    QCOMPARE(nb->path, std::optional<QString>(fileName));
    QCOMPARE(nb->windowTitle(), title);
    QVERIFY(!nb->editor->document()->isModified());

    // Save As moves the document to another file; the first stays as it was.
    const QString other = file(QStringLiteral("other.txt"));
    QTest::keyClicks(nb->editor, QStringLiteral("z"));
    answerer->expect(answerFile(other));
    action(QStringLiteral("Save As"))->trigger();
    QCOMPARE(readBytes(fileName), bytes);
    QCOMPARE(readBytes(other), QByteArray("z" + bytes));
    QCOMPARE(nb->path, std::optional<QString>(other));
    QCOMPARE(nb->windowTitle(), QStringLiteral("other.txt - QOR Notebook"));
}

void tst_Notebook::saveUntitledCancelled()
{
    QTest::keyClicks(nb->editor, QStringLiteral("unsaved"));
    answerer->expect(answerFile(QString()));
    action(QStringLiteral("Save"))->trigger();
    QCOMPARE(answerer->pending(), 0);
    QVERIFY(!nb->path);
    QCOMPARE(nb->windowTitle(), QStringLiteral("Untitled - QOR Notebook"));
    QVERIFY(nb->editor->document()->isModified());
    QVERIFY(errorBoxes(nb.get()).isEmpty());
    QVERIFY(entries(dir->path()).isEmpty());
}

void tst_Notebook::failedSaveKeepsFile_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("reason");

    // Root-proof ways to fail: permissions would not stop a test running as root.
    QTest::newRow("character the encoding cannot hold") << "unencodable"
                                                        << "U+0101 at line 2";
    QTest::newRow("file size limit hit part way") << "fsize"
                                                  << "File too large";
    QTest::newRow("folder replaced by a regular file") << "parentfile"
                                                       << "Not a directory";
}

void tst_Notebook::failedSaveKeepsFile()
{
    QFETCH(QString, how);
    QFETCH(QString, reason);

    const QByteArray original("original\ncontent\n");
    const QString folder = file(QStringLiteral("docs"));
    const QString fileName = folder + QStringLiteral("/keep.txt");
    QVERIFY(writeBytes(fileName, original));
    answerer->expect(answerFile(fileName));
    nb->file_open();
    QCOMPARE(nb->path, std::optional<QString>(fileName));

    QString text = QStringLiteral("new\ntext ") + QChar(0x0101) + QStringLiteral(" here\n");
    if (how == QLatin1String("unencodable")) {
        QTextCodec::setCodecForLocale(QTextCodec::codecForName("ISO-8859-1"));
    } else if (how == QLatin1String("fsize")) {
        text = QString(256 * 1024, QLatin1Char('x'));
    } else {
        // The file moves away and a regular file takes its folder's name.
        QVERIFY(QDir().rename(folder, file(QStringLiteral("moved"))));
        QVERIFY(writeBytes(folder, "a file now"));
    }
    nb->editor->selectAll();
    nb->editor->insertPlainText(text);

    if (how == QLatin1String("fsize")) {
        rlimit old{};
        QCOMPARE(getrlimit(RLIMIT_FSIZE, &old), 0);
        rlimit small = old;
        small.rlim_cur = 4096;
        QCOMPARE(setrlimit(RLIMIT_FSIZE, &small), 0);
        nb->file_save();
        QCOMPARE(setrlimit(RLIMIT_FSIZE, &old), 0);
    } else {
        nb->file_save();
    }

    const QList<QMessageBox *> boxes = errorBoxes(nb.get());
    QCOMPARE(boxes.size(), 1);
    QCOMPARE(boxes.first()->icon(), QMessageBox::Critical);
    QVERIFY2(boxes.first()->text().contains(QDir::toNativeSeparators(fileName)),
             qPrintable(boxes.first()->text()));
    QVERIFY2(boxes.first()->text().contains(reason), qPrintable(boxes.first()->text()));

    QCOMPARE(nb->path, std::optional<QString>(fileName));
    QCOMPARE(nb->windowTitle(), QStringLiteral("keep.txt - QOR Notebook"));
    QVERIFY(nb->editor->document()->isModified());
    QCOMPARE(nb->editor->toPlainText(), text);
    if (how == QLatin1String("parentfile")) {
        QCOMPARE(readBytes(folder), QByteArray("a file now"));
        QCOMPARE(readBytes(file(QStringLiteral("moved/keep.txt"))), original);
    } else {
        QCOMPARE(readBytes(fileName), original);
        QCOMPARE(entries(folder), QStringList{"keep.txt"}); // no temporary file left behind
    }
}

void tst_Notebook::unsavedChanges_data()
{
    QTest::addColumn<int>("via"); // how the text is about to go: an UnsavedVia
    QTest::addColumn<bool>("modified");
    QTest::addColumn<bool>("titled");
    // Button of the question; NoButton: no question may come.
    QTest::addColumn<int>("answer");
    QTest::addColumn<int>("saveDialog"); // 0: none expected, 1: a name is given, 2: cancelled
    QTest::addColumn<bool>("failSave");
    QTest::addColumn<bool>("goAhead");
    QTest::addColumn<QByteArray>("onDisk"); // of the document's file afterwards

    const QByteArray saved("saved");
    const QByteArray edited("edited saved");
    const int none = QMessageBox::NoButton;
    const int save = QMessageBox::Save;
    const int discard = QMessageBox::Discard;
    const int cancel = QMessageBox::Cancel;
    const std::pair<UnsavedVia, QByteArray> vias[] = {
        {ViaMaybeSave, "maybeSave: "}, {ViaFrameClose, "frame close: "}, {ViaOpen, "Open file: "}};
    for (const auto &[via, prefix] : vias) {
        // For Open file, going ahead means that the open dialog comes and the file replaces the
        // text.
        auto row = [&, via = via, prefix = prefix](const char *name) -> QTestData & {
            return QTest::newRow((prefix + name).constData()) << static_cast<int>(via);
        };
        //                                      modified titled answer dialog fail   goAhead onDisk
        row("unmodified, no question") << false << true << none << 0 << false << true << saved;
        row("Discard") << true << true << discard << 0 << false << true << saved;
        row("Cancel") << true << true << cancel << 0 << false << false << saved;
        row("Save to its file") << true << true << save << 0 << false << true << edited;
        row("Save untitled, name given") << true << false << save << 1 << false << true << edited;
        row("Save untitled, dialog cancelled")
            << true << false << save << 2 << false << false << QByteArray();
        row("Save fails") << true << true << save << 0 << true << false << saved;
    }
}

void tst_Notebook::unsavedChanges()
{
    QFETCH(int, via);
    QFETCH(bool, modified);
    QFETCH(bool, titled);
    QFETCH(int, answer);
    QFETCH(int, saveDialog);
    QFETCH(bool, failSave);
    QFETCH(bool, goAhead);
    QFETCH(QByteArray, onDisk);

    const QString fileName = file(QStringLiteral("doc/doc.txt"));
    if (titled) {
        QVERIFY(writeBytes(fileName, "saved"));
        answerer->expect(answerFile(fileName));
        nb->file_open();
        QCOMPARE(nb->path, std::optional<QString>(fileName));
    }
    if (modified) {
        nb->editor->moveCursor(QTextCursor::Start);
        QTest::keyClicks(nb->editor,
                         titled ? QStringLiteral("edited ") : QStringLiteral("edited saved"));
    }
    if (failSave) {
        QVERIFY(QDir(file(QStringLiteral("doc"))).removeRecursively());
        QVERIFY(writeBytes(file(QStringLiteral("doc")), "saved"));
    }
    const QString textBefore = nb->editor->toPlainText();
    const std::optional<QString> pathBefore = nb->path;

    QString question;
    QWidget *questionParent = nullptr;
    QMessageBox::StandardButtons offered;
    if (answer != static_cast<int>(QMessageBox::NoButton)) {
        answerer->expect([&](QWidget *w) {
            auto *box = qobject_cast<QMessageBox *>(w);
            if (!box) {
                w->close();
                return;
            }
            question = box->text();
            questionParent = box->parentWidget();
            offered = box->standardButtons();
            box->button(static_cast<QMessageBox::StandardButton>(answer))->click();
        });
    }
    if (saveDialog != 0) {
        QDir().mkpath(QFileInfo(fileName).absolutePath());
        answerer->expect(answerFile(saveDialog == 1 ? fileName : QString()));
    }

    // The file that Open file chooses once the question lets it go ahead.
    const QString other = file(QStringLiteral("other.txt"));
    QVERIFY(writeBytes(other, "other file"));
    FileDialogSeen openSeen;
    if (via == ViaOpen && goAhead)
        answerer->expect(answerFile(other, &openSeen));

    QPointer<QORNoteBook> alive(nb.get());
    bool result = false;
    switch (via) {
    case ViaMaybeSave:
        result = nb->maybeSave();
        break;
    case ViaFrameClose:
        result = nb->close();
        break;
    case ViaOpen:
        action(QStringLiteral("Open file"))->trigger();
        result = openSeen.seen;
        break;
    }
    QCOMPARE(answerer->pending(), 0);
    QCOMPARE(result, goAhead);
    QVERIFY(alive); // never destroyed by closing; replacement is the launcher's business
    const bool opened = via == ViaOpen && goAhead;
    if (opened)
        QCOMPARE(openSeen.caption, QStringLiteral("Open file"));

    if (answer != static_cast<int>(QMessageBox::NoButton)) {
        QCOMPARE(questionParent, nb.get());
        QCOMPARE(offered, QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel);
        const QString name = titled ? QStringLiteral("doc.txt") : QStringLiteral("Untitled");
        QVERIFY2(question.contains(name), qPrintable(question));
    }
    // Closed with the frame, the window hides when it may go ahead and stays up otherwise.
    QCOMPARE(nb->isVisible(), !(via == ViaFrameClose && goAhead));
    QCOMPARE(nb->editor->toPlainText(), opened ? QStringLiteral("other file") : textBefore);
    if (opened) {
        QCOMPARE(nb->path, std::optional<QString>(other));
        QCOMPARE(nb->windowTitle(), QStringLiteral("other.txt - QOR Notebook"));
    } else if (via == ViaOpen) {
        QCOMPARE(nb->path, pathBefore); // nothing was opened
    }
    // Discard and a successful save leave the document unmodified, so no second question comes.
    QCOMPARE(nb->editor->document()->isModified(), modified && !goAhead);
    QCOMPARE(errorBoxes(nb.get()).size(), failSave ? 1 : 0);
    if (failSave)
        QCOMPARE(readBytes(file(QStringLiteral("doc"))), onDisk);
    else if (onDisk.isEmpty())
        QVERIFY(!QFileInfo::exists(fileName));
    else
        QCOMPARE(readBytes(fileName), onDisk);

    if (goAhead)
        QVERIFY(nb->maybeSave()); // asks nothing now: the answerer has no handler left
}

void tst_Notebook::discardThenOpenCancelled()
{
    QTest::keyClicks(nb->editor, QStringLiteral("draft"));
    answerer->expect(QMessageBox::Discard);
    answerer->expect(answerFile(QString()));
    action(QStringLiteral("Open file"))->trigger();
    QCOMPARE(answerer->pending(), 0);

    // Nothing replaced the draft, so it is still unsaved and its undo history is intact.
    QCOMPARE(nb->editor->toPlainText(), QStringLiteral("draft"));
    QVERIFY(nb->editor->document()->isModified());
    QVERIFY(nb->editor->document()->isUndoAvailable());
    QVERIFY(!nb->path);
    // The launcher's replacement asks about it again.
    answerer->expect(QMessageBox::Cancel);
    QVERIFY(!nb->maybeSave());
    QCOMPARE(answerer->pending(), 0);
    QCOMPARE(nb->editor->toPlainText(), QStringLiteral("draft"));
}

void tst_Notebook::cancelBringsWindowToFront()
{
    QTest::keyClicks(nb->editor, QStringLiteral("unsaved"));
    nb->hide(); // a hidden notebook is shown before it asks about its text
    QWidget other;
    other.setWindowTitle(QStringLiteral("another window"));
    other.show();
    other.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&other));

    answerer->expect([](QWidget *w) {
        if (auto *box = qobject_cast<QMessageBox *>(w))
            box->button(QMessageBox::Cancel)->click();
        else
            w->close();
    });
    QVERIFY(!nb->maybeSave());
    QCOMPARE(answerer->pending(), 0);
    QVERIFY(nb->isVisible());
    QTRY_COMPARE(QApplication::activeWindow(), static_cast<QWidget *>(nb.get()));
    QVERIFY(nb->editor->document()->isModified());
}

void tst_Notebook::printToPdf()
{
    nb->editor->setPlainText(QStringLiteral("Printed by the notebook\nsecond line\n"));
    const QString pdf = file(QStringLiteral("out.pdf"));
    bool sawDialog = false;
    QWidget *dialogParent = nullptr;
    bool foundFields = false;
    answerer->expect([&](QWidget *w) {
        auto *dialog = qobject_cast<QPrintDialog *>(w);
        if (!dialog) {
            w->close();
            return;
        }
        sawDialog = true;
        dialogParent = dialog->parentWidget();
        auto *printers = dialog->findChild<QComboBox *>(QStringLiteral("printers"));
        auto *fileName = dialog->findChild<QLineEdit *>(QStringLiteral("filename"));
        const int pdfEntry =
            printers ? printers->findText(QStringLiteral("PDF"), Qt::MatchContains) : -1;
        foundFields = fileName && pdfEntry >= 0;
        if (!foundFields) {
            dialog->reject();
            return;
        }
        printers->setCurrentIndex(pdfEntry);
        fileName->setText(pdf);
        dialog->accept();
    });
    action(QStringLiteral("Print"))->trigger();

    QCOMPARE(answerer->pending(), 0);
    QVERIFY(sawDialog);
    QVERIFY2(foundFields, "the print dialog has no print-to-file entry");
    QCOMPARE(dialogParent, nullptr);
    const QByteArray bytes = readBytes(pdf);
    QVERIFY2(bytes.startsWith("%PDF-"), bytes.left(64).constData());
    QVERIFY(bytes.contains("%%EOF"));
    QVERIFY(errorBoxes(nb.get()).isEmpty());
}

void tst_Notebook::printCancelled()
{
    nb->editor->setPlainText(QStringLiteral("not printed"));
    answerer->expect([](QWidget *w) {
        if (auto *dialog = qobject_cast<QDialog *>(w))
            dialog->reject();
        else
            w->close();
    });
    nb->file_print();
    QCOMPARE(answerer->pending(), 0);
    QVERIFY(entries(dir->path()).isEmpty());
    QCOMPARE(nb->editor->toPlainText(), QStringLiteral("not printed"));
}

QTEST_MAIN(tst_Notebook)
#include "tst_notebook.moc"
