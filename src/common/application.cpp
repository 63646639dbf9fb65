#include "application.h"

#include <QApplication>
#include <QIcon>
#include <QSettings>

#include "trace.h"

void prepareProcess()
{
    prepareStandardOutput();
    // QtWebEngineWidgets needs OpenGL contexts shared before the application object exists.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    // Layouts in device-independent pixels: a 2x screen shows them at double size.
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
    // The hub keeps nothing on disk; Qt would cache compiled shaders in the user's cache folder.
    QCoreApplication::setAttribute(Qt::AA_DisableShaderDiskCache);
    // So would Mesa, in this process and in the web engine's GPU process: the OpenGL drivers of
    // Linux, and on Windows the software OpenGL that comes with Qt (opengl32sw.dll). Other
    // drivers ignore the variable.
    qputenv("MESA_SHADER_CACHE_DISABLE", "true");
}

void identifyApplication()
{
#ifdef Q_OS_UNIX
    // Qt's file dialog records its history and last folder in the user's settings file; the
    // hub keeps no state, so Qt's per-user settings go where no file can be made.
    for (const QSettings::Format format : {QSettings::NativeFormat, QSettings::IniFormat})
        QSettings::setPath(format, QSettings::UserScope, QStringLiteral("/dev/null"));
#else
    // Windows: Qt's native settings there are the registry, which setPath() cannot move; the
    // file dialog's history and last folder go to HKEY_CURRENT_USER\Software\QtProject, a key
    // that all Qt programs share, so it is neither redirected nor cleared.
#endif
    // What Qt shows where a window has no title of its own, such as an untitled message box.
    // The display name stays unset: it would be appended to every window's title.
    QApplication::setApplicationName(QStringLiteral("QOR HQ"));
    QApplication::setApplicationVersion(QStringLiteral(QOR_VERSION));
    QApplication::setDesktopFileName(QStringLiteral(QOR_DESKTOP_ID));
    // The icons are resources of the executable.
    QIcon icon;
    for (const int size : {16, 22, 24, 32, 48, 64, 128, 256})
        icon.addFile(QStringLiteral(":/icons/%1/qorhq.png").arg(size), QSize(size, size));
    QApplication::setWindowIcon(icon);
}
