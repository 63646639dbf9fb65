#include "patcheswindow.h"

#include <QLabel>
#include <QVBoxLayout>

#include "common/screenfit.h"

patchesWindow::patchesWindow(QWidget *parent) : QMainWindow(parent)
{
    auto *central = new QWidget(this);
    setCentralWidget(central);

    setWindowTitle(QStringLiteral("QOR HQ - Patches"));
    setGeometry(500, 500, 500, 500);
    fitToScreen(this);

    auto *layout = new QVBoxLayout(central);
    auto *label = new QLabel(QStringLiteral("Version: 3\n"
                                            "\n"
                                            "Bug Fixes:\n"
                                            "- QOR Notebook file opening fixed\n"
                                            "- Window Size\n"
                                            "\n"
                                            "Changed:\n"
                                            "- QOR Mail added\n"
                                            "- Mail button added to Rovelle\n"
                                            "- New search page for Rovelle"));
    label->setAlignment(Qt::AlignCenter);
    layout->addWidget(label);
}
