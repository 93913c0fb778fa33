#pragma once
// Where the launcher runs from and what kind of build it is. Filled once at
// program start; tests set it to a directory tree of their own.

#include <QIcon>
#include <QString>

class QWidget;
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "widgets/fluent.h"

namespace velmora {

struct AppContext {
    std::filesystem::path launcher_dir;  // directory of the running executable
    bool packaged = false;
    // In a packaged build the directory with the packaged data (its `assets`
    // folder among them); empty when unknown.
    std::optional<std::filesystem::path> resource_dir;
    // Where the main program's version file is looked for: the parent of
    // launcher_dir, then launcher_dir. Empty until established.
    std::vector<std::filesystem::path> version_file_locations;
};

AppContext& app_context();

// From the running executable and the build: packaged when built with
// VELMORA_PACKAGED, its resource directory then being launcher_dir.
AppContext default_app_context();

void establish_version_file_locations(AppContext& context);

// launcher_dir in absolute form with links resolved and no trailing separator.
std::filesystem::path resolved_launcher_dir(const AppContext& context);

// The icon debug log: "velmora_launcher_icon_debug.log" in TEMP, or in "."
// when TEMP is unset or empty.
std::filesystem::path icon_debug_log_path();

// A path as the platform writes it (backslashes on Windows), in UTF-8.
std::string native_path(const std::filesystem::path& path);

// The whole file as UTF-8 text; empty when it cannot be read or is not valid UTF-8.
std::optional<QString> read_utf8_file(const std::filesystem::path& file);

// Whether an icon holds no image. Qt 5 calls an icon made from a file that
// does not decode "not null"; it has no sizes, though.
bool icon_is_null(const QIcon& icon);

// The widget kit's modal box with the title and message; where no box can be
// shown (no QApplication) the line "{title}: {message}" on standard output.
void show_message(QWidget* parent, const QString& title, const QString& message,
                  fluent::MessageKind kind = fluent::MessageKind::Plain);

}  // namespace velmora
