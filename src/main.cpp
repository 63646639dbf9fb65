#include <QApplication>

#include "common/trace.h"
#include "launcher/mainwindow.h"

int main(int argc, char *argv[])
{
    prepareStandardOutput();
    // QtWebEngineWidgets needs OpenGL contexts shared before the application object exists.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    MainWindow launcher;
    launcher.show();
    app.exec();
    return 0;
}
