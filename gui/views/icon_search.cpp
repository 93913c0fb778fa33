/*
 * Looks through a list of root folders for an icon file, loads the first one that exists and hands
 * it to the caller's setter, collecting log lines along the way. The caller supplies the line
 * prefix, the leading roots and the setter in an IconSearch; the resource directory joins them in
 * a packaged build. Loading goes through a one-entry cache held in properties of the application
 * object, so two searches that find the same unchanged file share one decode. The lines are
 * returned, not written, which leaves the log file to the caller.
 */
#include "gui/views/icon_search.h"

#include <QCoreApplication>
#include <QString>
#include <QVariant>
#include <QtGlobal>
#include <exception>
#include <optional>
#include <string>
#include <system_error>

#include "core/text/type_name.h"
#include "gui/views/image_file.h"

namespace fs = std::filesystem;

namespace velmora {
namespace {

const char* flag(bool value) { return value ? "True" : "False"; }

// The file an icon was last loaded from, as the application keeps it.
const char* const kIconFileProperty = "_velmora_icon_file";
// The decoded icon that belongs to the stamp in the property above; load_icon sets both together.
const char* const kIconProperty = "_velmora_icon";

// Joins path, write time and size, so a change in one of them gives another stamp. If the time or
// the size cannot be read the stamp is empty, which load_icon takes as "do not cache".
QString icon_stamp(const fs::path& file) {
    std::error_code ec;
    const auto written = fs::last_write_time(file, ec).time_since_epoch().count();
    if (ec) return {};
    const auto size = fs::file_size(file, ec);
    if (ec) return {};
    return QString::fromStdString(file.u8string() + '\n' + std::to_string(written) + '\n' + std::to_string(size));
}

// Start-up and the window both find the same file one after the other: the
// second search takes the icon the first decoded, unless the file has changed.
QIcon load_icon(const fs::path& file) {
    QCoreApplication* app = QCoreApplication::instance();
    const QString stamp = icon_stamp(file);
    // The empty stamp has to be ruled out first: a property not yet set also reads as an empty
    // string and would match it.
    if (app && !stamp.isEmpty() && app->property(kIconFileProperty).toString() == stamp)
        return app->property(kIconProperty).value<QIcon>();
    QIcon icon = read_icon_file(file);
    if (app && !stamp.isEmpty()) {
        app->setProperty(kIconFileProperty, stamp);
        app->setProperty(kIconProperty, QVariant::fromValue(icon));
    }
    return icon;
}

}  // namespace

std::vector<std::string> run_icon_search(const IconSearch& search) {
    const std::string& tag = search.tag;
    std::vector<std::string> lines;
    // Moved on before each stage, so that the handlers can say in the trace line what was under
    // way when the exception came.
    const char* step = "reading the build flags";
    try {
        const AppContext& context = app_context();
        const bool packaged = context.packaged;
        const bool resource_known = context.resource_dir.has_value() && !context.resource_dir->empty();
        lines.push_back(tag + "Packaged build: " + flag(packaged));
        lines.push_back(tag + "Resource dir known: " + flag(resource_known));

        step = "forming the search roots";
        std::vector<fs::path> roots = search.roots(context, lines);
        // Added last, so an icon under one of the caller's roots wins over the packaged one.
        if (packaged && resource_known) {
            roots.push_back(*context.resource_dir);
            lines.push_back(tag + "Added resource dir base: " + native_path(roots.back()));
        }
        lines.push_back(tag + "Total bases: " + std::to_string(roots.size()));

        std::optional<fs::path> found;
        // The break further down leaves just the loop over the names; the test of found ends this
        // one, so later roots are neither checked nor logged.
        for (std::size_t i = 0; i < roots.size() && !found; ++i) {
            step = "checking a search root";
            const fs::path& root = roots[i];
            // This overload throws when the state of the path cannot be determined, which ends the
            // whole search in the handlers below. A missing folder is a plain false.
            const bool root_exists = fs::exists(root);
            lines.push_back(tag + "Checking base " + std::to_string(i + 1) + ": " + native_path(root) +
                            ", exists: " + flag(root_exists));
            if (!root_exists) continue;
            const fs::path assets = root / "assets";
            const bool assets_exists = fs::exists(assets);
            lines.push_back(tag + "  assets dir: " + native_path(assets) + ", exists: " + flag(assets_exists));
            if (!assets_exists) continue;
            for (const char* name : {"icio.ico", "icio.png"}) {
                step = "checking an icon file";
                const fs::path file = assets / name;
                const bool file_exists = fs::exists(file);
                lines.push_back(tag + "    " + name + ": exists=" + flag(file_exists) +
                                (search.file_lines_name_the_path ? ", path=" + native_path(file) : std::string()));
                if (file_exists) {
                    lines.push_back(tag + "    FOUND icon: " + native_path(file));
                    found = file;
                    break;
                }
            }
        }

        if (found) {
            step = "loading the icon";
            lines.push_back(tag + "Attempting to load icon: " + native_path(*found));
            const QIcon icon = load_icon(*found);
            lines.push_back(tag + "QIcon created, isNull: " + flag(icon_is_null(icon)));
            search.set_icon(icon);
            lines.push_back(tag + "setWindowIcon called successfully");
        } else {
            lines.push_back(tag + "No icon path found");
        }
    } catch (const std::exception& e) {
        lines.push_back(tag + "EXCEPTION: " + exception_kind(e) + ": " + e.what());
        lines.push_back(tag + "Traceback: " + search.traceback + ", while " + step + "\n");
    } catch (...) {
        lines.push_back(tag + "EXCEPTION: unknown: unknown failure");
        lines.push_back(tag + "Traceback: " + search.traceback + ", while " + step + "\n");
    }
    return lines;
}

fs::path icon_debug_log_path() {
    const QString temp = qEnvironmentVariable("TEMP");
    // toStdString gives UTF-8, so u8path is needed to keep non-ASCII folder names intact on
    // Windows.
    const fs::path dir = temp.isEmpty() ? fs::path(".") : fs::u8path(temp.toStdString());
    return dir / "velmora_launcher_icon_debug.log";
}

std::string native_path(const fs::path& path) {
    // make_preferred changes the path in place, hence the copy.
    fs::path copy = path;
    return copy.make_preferred().u8string();
}

bool icon_is_null(const QIcon& icon) { return icon.isNull() || icon.availableSizes().isEmpty(); }

}  // namespace velmora
