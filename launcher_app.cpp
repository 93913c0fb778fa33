#include <QApplication>

#include "views/launcher_window.h"

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Velmora Launcher"));
    velmora::LauncherWindow window;
    window.show();
    return app.exec();
}
