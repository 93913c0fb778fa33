/*
 * Brings the launcher up, from path set-up to the running event loop. run_launcher settles the
 * version file locations, prepares high-DPI handling, creates the QApplication, then logs the icon
 * search, applies font, theme and style sheet, and shows the window. The order matters, since the
 * icon, font and style sheet steps work on the application object. Exceptions from the image
 * prefetch and the font, accent and style sheet steps are swallowed, so the window still opens
 * without them.
 */
#include "views/startup.h"

#include <QApplication>
#include <QFont>
#include <QIcon>
#include <QStringList>
#include <exception>
#include <filesystem>

#include "platform/text_log.h"
#include "views/app_context.h"
#include "views/high_dpi.h"
#include "views/image_prefetch.h"
#include "views/launcher_window.h"
#include "widgets/fluent.h"

namespace fs = std::filesystem;

namespace velmora {
namespace {

const char* flag(bool value) { return value ? "True" : "False"; }

// Substitutes are registered only when the family has none yet, so an existing list is kept and a
// second call does not add the same names again.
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
    // The sheet lies beside the launcher directory: for /opt/v/launcher this is
    // /opt/v/qt_app/theme.qss.
    const fs::path qss = launcher_dir.parent_path() / "qt_app" / "theme.qss";
    // With an error code, a failed check counts as a missing file instead of throwing.
    std::error_code ec;
    if (!fs::exists(qss, ec)) return;
    if (auto text = read_utf8_file(qss)) qApp->setStyleSheet(*text);
}

}  // namespace

// Returns the log lines rather than writing them. An exception becomes closing lines of the same
// list, so what was gathered before it is kept.
std::vector<std::string> run_startup_icon_search() {
    std::vector<std::string> lines;
    // Updated as the search advances, so the handlers below can name the stage that failed.
    const char* step = "reading the build flags";
    try {
        const AppContext& context = app_context();
        const bool packaged = context.packaged;
        const bool resource_known = context.resource_dir.has_value() && !context.resource_dir->empty();
        lines.push_back(std::string("Packaged build: ") + flag(packaged));
        lines.push_back(std::string("Resource dir known: ") + flag(resource_known));

        step = "forming the search roots";
        std::vector<fs::path> roots;
        roots.push_back(resolved_launcher_dir(context).parent_path());
        lines.push_back("Added base 1: " + native_path(roots.back()));
        // The launcher's parent stays first and so wins when both roots hold an icon; an
        // unpackaged build searches that root alone.
        if (packaged && resource_known) {
            roots.push_back(*context.resource_dir);
            lines.push_back("Added resource dir base: " + native_path(roots.back()));
        }
        lines.push_back("Total bases: " + std::to_string(roots.size()));

        std::optional<fs::path> found;
        // The break further down leaves only the inner loop; testing found here ends the outer
        // one.
        for (std::size_t i = 0; i < roots.size() && !found; ++i) {
            step = "checking a search root";
            const fs::path& root = roots[i];
            // This overload throws on a file system error, which ends the whole search through the
            // handlers.
            const bool root_exists = fs::exists(root);
            lines.push_back("Checking base " + std::to_string(i + 1) + ": " + native_path(root) +
                            ", exists: " + flag(root_exists));
            if (!root_exists) continue;
            const fs::path assets = root / "assets";
            const bool assets_exists = fs::exists(assets);
            lines.push_back("  assets dir: " + native_path(assets) + ", exists: " + flag(assets_exists));
            if (!assets_exists) continue;
            for (const char* name : {"icio.ico", "icio.png"}) {
                step = "checking an icon file";
                const fs::path file = assets / name;
                const bool file_exists = fs::exists(file);
                lines.push_back(std::string("    ") + name + ": exists=" + flag(file_exists) +
                                ", path=" + native_path(file));
                if (file_exists) {
                    lines.push_back("    FOUND icon: " + native_path(file));
                    found = file;
                    break;
                }
            }
        }

        if (found) {
            step = "loading the icon";
            lines.push_back("Attempting to load icon: " + native_path(*found));
            // fromStdString reads UTF-8, so the path goes through u8string to keep non-ASCII
            // folder names intact.
            const QIcon icon(QString::fromStdString(found->u8string()));
            lines.push_back(std::string("QIcon created, isNull: ") + flag(icon_is_null(icon)));
            QApplication::setWindowIcon(icon);
            lines.push_back("setWindowIcon called successfully");
        } else {
            lines.push_back("No icon path found");
        }
    } catch (const std::exception& e) {
        lines.push_back("EXCEPTION: " + exception_kind(e) + ": " + e.what());
        lines.push_back(std::string("Traceback: start-up icon search, while ") + step + "\n");
    } catch (...) {
        lines.push_back("EXCEPTION: unknown: unknown failure");
        lines.push_back(std::string("Traceback: start-up icon search, while ") + step + "\n");
    }
    return lines;
}

// QApplication keeps a reference to argc, hence the reference here: argc and argv must stay valid
// until this function returns.
int run_launcher(int& argc, char** argv, const std::function<void(QApplication&, LauncherWindow&)>& shown) {
    AppContext& context = app_context();
    establish_version_file_locations(context);

    // Must stay ahead of the next line, because Qt takes its high-DPI settings into account while
    // the application object is constructed.
    prepare_high_dpi();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Velmora Launcher"));
    try {
        prefetch_image(first_promotional_image_file());
    } catch (...) {
    }

    textlog::write_lines(icon_debug_log_path(), run_startup_icon_search(), textlog::Mode::Fresh);

    try {
        apply_font();
    } catch (...) {
    }

    fluent::setTheme(fluent::Theme::Auto);

    try {
        fluent::setThemeColor(QColor(QStringLiteral("#1F6FEB")));
    } catch (...) {
    }

    try {
        apply_style_sheet(resolved_launcher_dir(context));
    } catch (...) {
    }

    // Declared after app and so destroyed before it; a widget must not outlive the QApplication.
    LauncherWindow window;
    window.show();
    // The callback is optional and runs after show() but before the event loop starts.
    if (shown) shown(app, window);
    return app.exec();
}

}  // namespace velmora
