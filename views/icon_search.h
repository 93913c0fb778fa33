#pragma once
// The icon search that start-up and the window each record in the icon debug
// log: every root's "assets" folder in turn, "icio.ico" before "icio.png", and
// the first file found loaded and set, whatever it holds.

#include <QIcon>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "views/app_context.h"

namespace velmora {

struct IconSearch {
    std::string tag;         // put before every line
    std::string traceback;   // what a trace calls the search
    bool file_lines_name_the_path = false;
    // The roots that come before the resource directory; records a line for each.
    std::function<std::vector<std::filesystem::path>(const AppContext&, std::vector<std::string>& lines)> roots;
    std::function<void(const QIcon&)> set_icon;
};

// The lines of the search; a failure ends them with the exception and a trace.
std::vector<std::string> run_icon_search(const IconSearch& search);

}  // namespace velmora
