// Runs the launcher's update of itself once, as the installed launcher 1.0.0
// does, with the origin from VELMORA_SERVER_URL and the trust root of the file
// ROOT_FILE. With a step name, the process kills itself as that step begins;
// with "pause-" before it, it waits 2 s there instead.
// Exit status: 0 a version was put on trial, 3 none.
#include <csignal>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "provisioning/launcher_update.h"

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    std::ifstream in(argv[2], std::ios::binary);
    velmora::trust::set_configured_root(
        velmora::trust::parse_root(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>())));
    const std::string kill_at = argc > 3 ? argv[3] : "";
    const auto staged =
        velmora::launcher::update_launcher({argv[1], std::nullopt}, "1.0.0", [&](const std::string& step) {
            if (step == kill_at) std::raise(SIGKILL);
            if ("pause-" + step == kill_at) std::this_thread::sleep_for(std::chrono::seconds(2));
        });
    return staged ? 0 : 3;
}
