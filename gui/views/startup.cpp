/*
 * Brings the launcher up and runs it until the event loop ends. Scaling attributes come first,
 * then the application object, then what depends on it: translation, icon, font, theme and style
 * sheet. The screen is fitted before the window is built, and its content is scaled before it is
 * centred and shown. A translation or style sheet that cannot be loaded does not stop start-up.
 */
#include "gui/views/startup.h"

#include <QApplication>
#include <QFont>
#include <QIcon>
#include <QStringList>
#include <exception>
#include <filesystem>

#include "core/fs/text_log.h"
#include "core/os/high_dpi.h"
#include "gui/views/app_context.h"
#include "gui/views/icon_search.h"
#include "gui/views/launcher_window.h"
#include "gui/views/qt_translation.h"
#include "gui/views/scaled_content.h"
#include "gui/views/text_file.h"
#include "gui/views/window_fit.h"
#include "gui/widgets/fluent.h"

namespace fs = std::filesystem;

namespace velmora {
namespace {

void apply_font() {
    const QString family = QStringLiteral("Microsoft YaHei UI");
    // Where that family is missing, prefer a simplified-Chinese face over
    // whatever the font system picks first for Han characters.
    if (QFont::substitutes(family).isEmpty())
        QFont::insertSubstitutions(family, {QStringLiteral("Noto Sans CJK SC"), QStringLiteral("Source Han Sans SC"),
                                            QStringLiteral("WenQuanYi Micro Hei"), QStringLiteral("Microsoft YaHei")});
    QFont font(family);
    font.setPointSize(10);
    QApplication::setFont(font);
}

void apply_style_sheet(const fs::path& launcher_dir) {
    const fs::path qss = launcher_dir.parent_path() / "qt_app" / "theme.qss";
    std::error_code ec;
    // The error_code overload reports a failed lookup as false instead of throwing, so a missing
    // theme.qss leaves the application without this sheet.
    if (!fs::exists(qss, ec)) return;
    if (auto text = read_utf8_file(qss)) qApp->setStyleSheet(*text);
}

}  // namespace

std::vector<std::string> run_startup_icon_search() {
    IconSearch search;
    search.traceback = "start-up icon search";
    search.file_lines_name_the_path = true;
    search.roots = [](const AppContext& context, std::vector<std::string>& lines) {
        // The only base searched is the parent of the resolved launcher directory, and the record
        // names it before the search goes on.
        std::vector<fs::path> roots{resolved_launcher_dir(context).parent_path()};
        lines.push_back("Added base 1: " + native_path(roots.back()));
        return roots;
    };
    search.set_icon = [](const QIcon& icon) { QApplication::setWindowIcon(icon); };
    return run_icon_search(search);
}

int run_launcher(int& argc, char** argv, const std::function<void(QApplication&, LauncherWindow&)>& shown) {
    AppContext& context = app_context();
    establish_version_file_locations(context);

    // Qt reads these attributes and the rounding policy while QApplication is constructed, so they
    // must be set above it. PassThrough keeps a fractional factor such as 1.25 instead of rounding
    // it.
    if (scales_with_screen()) {
        QApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
        QApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
        QGuiApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
    }
    QApplication app(argc, argv);
    if (!install_qt_translation(app)) qWarning("Qt's Simplified Chinese translation could not be loaded");
    QApplication::setApplicationName(QStringLiteral("Velmora Launcher"));
    LauncherWindow::start_reading_images();

    textlog::write_lines(icon_debug_log_path(), run_startup_icon_search(), textlog::Mode::Fresh);

    apply_font();
    fluent::setTheme(fluent::Theme::Auto);
    fluent::setThemeColor(QColor(QStringLiteral("#1F6FEB")));

    try {
        apply_style_sheet(resolved_launcher_dir(context));
    } catch (...) {
    }

    // What the screen's own scale cannot absorb is left for the content: on a screen at 1.5 where
    // only 0.75 fits, the screen drops to 1 and this is 0.75.
    const qreal content = fit_screen_for(LauncherWindow::kSize);
    LauncherWindow window;
    scale_content(window, content);
    // Centring uses the window's size, which scale_content may just have reduced, so it has to
    // follow it.
    centre_on_screen(window);
    window.show();
    if (shown) shown(app, window);
    return QApplication::exec();
}

}  // namespace velmora
