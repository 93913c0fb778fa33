// Runs provisioning once, as the launcher's worker does, with the origin from
// VELMORA_SERVER_URL. With an argument, the process kills itself at the first
// progress report whose text starts with it. Exit status: 0 installed, 2 failed.
#include <csignal>
#include <iostream>
#include <string>

#include "provisioning/downloader.h"

int main(int argc, char** argv) {
    const std::string kill_at = argc > 1 ? argv[1] : "";
    const velmora::ProgressCallback callback = [&](int, int, const std::string& status) {
        if (!kill_at.empty() && status.rfind(kill_at, 0) == 0) std::raise(SIGKILL);
    };
    try {
        const auto result = velmora::check_and_download_main_program(callback);
        return result.first ? 0 : 2;
    } catch (const std::exception& e) {
        std::cerr << "provisioning failed: " << e.what() << std::endl;
        return 2;
    }
}
