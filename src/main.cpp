#include <QApplication>

#include "common/application.h"
#include "launcher/mainwindow.h"

int main(int argc, char *argv[])
{
    prepareProcess();
    QApplication app(argc, argv);
    identifyApplication();
    MainWindow launcher;
    launcher.show();
    app.exec();
    return 0;
}
