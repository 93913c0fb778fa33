/*
 * Keeps the process-wide AppContext and derives the launcher's folder and the version file's
 * locations. default_app_context returns a fresh value without storing it in app_context.
 */
#include "gui/views/app_context.h"

#include <system_error>

#include "core/fs/executable_path.h"

namespace fs = std::filesystem;

namespace velmora {

AppContext& app_context() {
    static AppContext context;
    return context;
}

AppContext default_app_context() {
    AppContext context;
    fs::path exe = executable_path();
    std::error_code ec;
    context.launcher_dir = exe.empty() ? fs::current_path(ec) : exe.parent_path();
#if defined(VELMORA_PACKAGED) && VELMORA_PACKAGED
    context.packaged = true;
    if (!context.launcher_dir.empty() && fs::is_directory(context.launcher_dir, ec))
        context.resource_dir = context.launcher_dir;
#endif
    return context;
}

fs::path resolved_launcher_dir(const AppContext& context) {
    std::error_code ec;
    fs::path dir = fs::absolute(context.launcher_dir, ec);
    if (ec) dir = context.launcher_dir;
    fs::path resolved = fs::weakly_canonical(dir, ec);
    if (!ec) dir = resolved;
    // "/opt/app/" has no filename, and its parent_path is "/opt/app"; without this step
    // establish_version_file_locations would take the folder itself for its parent. A bare root
    // stays as it is.
    if (dir.has_relative_path() && !dir.has_filename()) dir = dir.parent_path();
    return dir;
}

void establish_version_file_locations(AppContext& context) {
    const fs::path dir = resolved_launcher_dir(context);
    context.version_file_locations = {dir.parent_path(), dir};
}

}  // namespace velmora
