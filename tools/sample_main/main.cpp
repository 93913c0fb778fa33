// The sample main program: installed as "Velmora.exe", it shows that it runs and which version.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QTextStream>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

namespace {

// The version comes from version.txt in dir; when that is unreadable or blank, from the first line
// of version.py holding both APP_VERSION and an equals sign; with neither, a fixed "unknown" text
// is returned.
QString read_version(const QDir& dir) {
    QFile txt(dir.filePath("version.txt"));
    if (txt.open(QIODevice::ReadOnly)) {
        QString v = QString::fromUtf8(txt.readAll()).trimmed();
        if (!v.isEmpty()) return v;
    }
    QFile py(dir.filePath("_internal/qt_app/version.py"));
    if (py.open(QIODevice::ReadOnly)) {
        for (const QString& line : QString::fromUtf8(py.readAll()).split('\n')) {
            if (line.contains("APP_VERSION") && line.contains('=')) {
                // For APP_VERSION = "1.2.3", section takes what follows the first equals sign,
                // trimming leaves "1.2.3" in its quotes, and the loops below strip quotes of
                // either kind from both ends.
                QString v = line.section('=', 1, 1).trimmed();
                while (!v.isEmpty() && (v.front() == '"' || v.front() == '\'')) v.remove(0, 1);
                while (!v.isEmpty() && (v.back() == '"' || v.back() == '\'')) v.chop(1);
                return v;
            }
        }
    }
    return QString::fromUtf8("未知");
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QDir dir(QCoreApplication::applicationDirPath());
    const QString version = read_version(dir);

    const QByteArray log_file = qgetenv("VELMORA_SAMPLE_LOG");
    if (!log_file.isEmpty()) {
        QFile log(QString::fromLocal8Bit(log_file));
        // Append keeps the lines of earlier runs. A log that cannot be opened is skipped and the
        // window still appears.
        if (log.open(QIODevice::Append | QIODevice::Text)) {
            QTextStream out(&log);
            // Qt 5 text streams default to the locale's codec, which might not hold the Chinese
            // fallback version or a non-ASCII folder.
            out.setCodec("UTF-8");
            out << "Velmora " << version << " started from " << dir.absolutePath() << "\n";
        }
    }

    QWidget window;
    window.setWindowTitle(QString::fromUtf8("Velmora %1").arg(version));
    auto* layout = new QVBoxLayout(&window);
    auto* title = new QLabel(QString::fromUtf8("Velmora %1 正在运行").arg(version));
    QFont big = title->font();
    big.setPointSize(big.pointSize() * 2);
    title->setFont(big);
    layout->addWidget(title);
    // The layout is installed on the window, so the labels added to it become the window's
    // children and are deleted with it.
    layout->addWidget(new QLabel(QString::fromUtf8("安装位置: %1").arg(QDir::toNativeSeparators(dir.absolutePath()))));
    layout->addWidget(new QLabel(QString::fromUtf8("这是示例主程序，关闭窗口即可退出。")));
    window.resize(480, 160);
    window.show();

    // Scripted runs close it on their own.
    bool ok = false;
    int quit_after = qEnvironmentVariableIntValue("VELMORA_SAMPLE_QUIT_AFTER_MS", &ok);
    // An unset or non-numeric variable leaves ok false and the window open; 0 quits as soon as the
    // event loop runs.
    if (ok && quit_after >= 0) QTimer::singleShot(quit_after, &app, &QCoreApplication::quit);
    return app.exec();
}
