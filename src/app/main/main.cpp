#include "app/F_Principal.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName("Suvento");
    QApplication::setApplicationDisplayName("Suvento");
    // The window decides when the program ends (after the closing flows),
    // and the tray may keep it while the window is hidden.
    QApplication::setQuitOnLastWindowClosed(false);

    TfrmPrincipal janela(QApplication::arguments());
    janela.show();
    return QApplication::exec();
}
