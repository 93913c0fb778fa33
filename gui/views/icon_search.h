#pragma once
// The icon search that start-up and the window each record in the icon debug
// log: every root's "assets" folder in turn, "icio.ico" before "icio.png", and
// the first file found loaded and set, whatever it holds.

#include <QIcon>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "gui/views/app_context.h"

namespace velmora {

struct IconSearch {
    std::string tag;        // put before every line
    std::string traceback;  // what a trace calls the search
    bool file_lines_name_the_path = false;
    // The roots that come before the resource directory; records a line for each.
    std::function<std::vector<std::filesystem::path>(const AppContext&, std::vector<std::string>& lines)> roots;
    std::function<void(const QIcon&)> set_icon;
};

// The lines of the search; a failure ends them with the exception and a trace.
std::vector<std::string> run_icon_search(const IconSearch& search);

// The icon debug log: "velmora_launcher_icon_debug.log" in TEMP, or in "."
// when TEMP is unset or empty.
std::filesystem::path icon_debug_log_path();

// A path as the platform writes it (backslashes on Windows), in UTF-8.
std::string native_path(const std::filesystem::path& path);

// Whether an icon holds no image. Qt 5 calls an icon made from a file that
// does not decode "not null"; it has no sizes, though.
bool icon_is_null(const QIcon& icon);

}  // namespace velmora
