#include "gui/views/app_context.h"
#include "gui/views/startup.h"
#include "provisioning/trust/release_trust.h"
#include "velmora_trust_root.h"

int main(int argc, char* argv[]) {
    velmora::app_context() = velmora::default_app_context();
    velmora::trust::load_launcher_root(velmora_built_in_trust_root, velmora::app_context().launcher_dir);
    return velmora::run_launcher(argc, argv);
}
