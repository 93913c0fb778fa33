/*
 * Starts the launcher: it works out whether it runs from a version's folder or as the installed
 * launcher, loads the trust root, may hand over to another version or update itself, and otherwise
 * opens the window.
 */
#include "core/os/child_process.h"
#include "gui/views/app_context.h"
#include "gui/views/startup.h"
#include "provisioning/launcher_start.h"
#include "provisioning/launcher_update.h"
#include "provisioning/trust/release_trust.h"
#include "velmora_trust_root.h"

int main(int argc, char* argv[]) {
    using namespace velmora;
    app_context() = default_app_context();
    // Copied before launcher_dir may be redirected below; the trust root is still loaded with this
    // folder.
    const std::filesystem::path own_dir = app_context().launcher_dir;
    const launcher::Placement here = launcher::placement_of(own_dir);
    if (here.version) {
        // An updated version runs from its folder, but looks for the main program's
        // files where the installed launcher does; its own art comes with it.
        app_context().launcher_dir = here.root;
        if (app_context().packaged) app_context().resource_dir = own_dir;
    }
    trust::load_launcher_root(velmora_built_in_trust_root, own_dir);

    const auto arguments = process::own_arguments(argc, argv);
    if (!here.version) {
        // A returned status ends this process with it; without one, this launcher carries on
        // itself.
        if (auto status = launcher::hand_over(here.root, VELMORA_LAUNCHER_VERSION, arguments)) return *status;
    }
    if (launcher::update_launcher(here, here.version.value_or(VELMORA_LAUNCHER_VERSION))) {
        // A version's folder never hands over itself; it ends with this status instead.
        if (here.version) return launcher::kRestartStatus;
        if (auto status = launcher::hand_over(here.root, VELMORA_LAUNCHER_VERSION, arguments)) return *status;
    }
    return run_launcher(argc, argv, [&](QApplication&, LauncherWindow&) {
        if (here.version) launcher::confirm_version(here.root, *here.version);
    });
}
