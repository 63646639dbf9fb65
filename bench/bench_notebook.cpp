// Prints the time the notebook takes to open a CR LF text file of growing size (through its
// own file dialog, answered here) and to save it again, so that the cost per MiB can be seen
// to stay flat. Figures only. Runs headless unless a platform is chosen.
#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTimer>

#include "notebook/qornotebook.h"

#include <cstdio>

namespace {

// Chooses fileName in the next file dialog that comes up.
void answerOpenDialog(const QString &fileName)
{
    auto *poll = new QTimer;
    QObject::connect(poll, &QTimer::timeout, poll, [poll, fileName] {
        auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        poll->stop();
        poll->deleteLater();
        const QFileInfo info(fileName);
        dialog->setDirectory(info.absolutePath());
        dialog->selectFile(info.fileName());
        if (auto *name = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit")))
            name->setText(info.fileName());
        static_cast<QDialog *>(dialog)->accept();
    });
    poll->start(10);
}

} // namespace

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
    QApplication app(argc, argv);
    QTemporaryDir dir;
    if (!dir.isValid())
        return 1;

    std::printf("%8s %10s %10s %12s\n", "MiB", "open ms", "save ms", "open ms/MiB");
    for (const int mib : {1, 4, 16, 32}) {
        // Short lines: many line ends to translate.
        const QByteArray line("a short line\r\n");
        QByteArray bytes;
        bytes.reserve(mib * 1024 * 1024);
        while (bytes.size() < mib * 1024 * 1024)
            bytes += line;
        const QString fileName = dir.filePath(QStringLiteral("big-%1.txt").arg(mib));
        QFile file(fileName);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            return 1;
        file.close();

        QORNoteBook notebook;
        answerOpenDialog(fileName);
        QElapsedTimer timer;
        timer.start();
        notebook.file_open();
        const qint64 openMs = timer.elapsed();
        if (!notebook.path || notebook.editor->document()->isEmpty())
            return 1;
        timer.restart();
        notebook.file_save();
        const qint64 saveMs = timer.elapsed();
        std::printf("%8d %10lld %10lld %12.1f\n", mib, openMs, saveMs,
                    static_cast<double>(openMs) / mib);
        std::fflush(stdout);
    }
    return 0;
}
