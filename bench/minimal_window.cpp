// A plain Qt window with a title and nothing else.
//
//   velmora-bench-window [--icon FILE] [--text TEXT] [TITLE]
//
// The options add one of the launcher's costs each, for bench/start-parts.sh:
// --icon sets the application's window icon from FILE, as the launcher's start
// does; --text shows TEXT in a label, in the font the launcher asks for.
#include <QApplication>
#include <QFont>
#include <QIcon>
#include <QLabel>
#include <QString>
#include <QStringList>
#include <QVBoxLayout>
#include <QWidget>
#include <iostream>

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QString icon, text, title = QStringLiteral("Velmora bench window");
    const QStringList args = QApplication::arguments();
    for (int i = 1; i < args.size(); ++i) {
        if ((args[i] == QLatin1String("--icon") || args[i] == QLatin1String("--text")) && i + 1 < args.size()) {
            (args[i] == QLatin1String("--icon") ? icon : text) = args[i + 1];
            ++i;
        } else if (args[i].startsWith(QLatin1String("--"))) {
            std::cerr << "usage: velmora-bench-window [--icon FILE] [--text TEXT] [TITLE]\n";
            return 2;
        } else {
            title = args[i];
        }
    }
    if (!icon.isEmpty()) QApplication::setWindowIcon(QIcon(icon));
    QWidget window;
    if (!text.isEmpty()) {
        const QString family = QStringLiteral("Microsoft YaHei UI");
        if (QFont::substitutes(family).isEmpty())
            QFont::insertSubstitutions(family,
                                       {QStringLiteral("Noto Sans CJK SC"), QStringLiteral("Source Han Sans SC"),
                                        QStringLiteral("WenQuanYi Micro Hei"), QStringLiteral("Microsoft YaHei")});
        QFont font(family);
        font.setPointSize(10);
        QApplication::setFont(font);
        auto* layout = new QVBoxLayout(&window);
        layout->addWidget(new QLabel(text, &window));
    }
    window.setWindowTitle(title);
    window.resize(900, 600);
    window.show();
    return app.exec();
}
