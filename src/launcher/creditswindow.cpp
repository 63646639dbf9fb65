#include "creditswindow.h"

#include <QLabel>
#include <QVBoxLayout>

#include "common/screenfit.h"

creditsWindow::creditsWindow(QWidget *parent) : QMainWindow(parent)
{
    auto *central = new QWidget(this);
    setCentralWidget(central);

    setWindowTitle(QStringLiteral("QOR HQ - Credits"));
    setGeometry(500, 500, 500, 500);
    fitToScreen(this);

    auto *layout = new QVBoxLayout(central);
    auto *label = new QLabel(QStringLiteral("CEO: Talverin\n"
                                            "Developer: Talverin\n"
                                            "Everything: Talverin\n"
                                            "\n"
                                            "Version: 3\n"));
    label->setAlignment(Qt::AlignCenter);
    layout->addWidget(label);
}
