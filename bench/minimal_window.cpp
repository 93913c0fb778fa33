// A plain Qt window with a title and nothing else.
#include <QApplication>
#include <QString>
#include <QWidget>

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("Velmora bench window"));
    window.resize(900, 600);
    window.show();
    return app.exec();
}
