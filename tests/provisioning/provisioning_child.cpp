// Runs provisioning once, as the launcher's worker does, with the origin from
// VELMORA_SERVER_URL. With an argument, the process kills itself at the first
// progress report whose text starts with it; with a second one, that many
// microseconds after that report, while provisioning goes on. Exit status: 0
// installed, 2 failed.
#include <chrono>
#include <csignal>
#include <iostream>
#include <string>
#include <thread>

#include "provisioning/downloader.h"

int main(int argc, char** argv) {
    const std::string kill_at = argc > 1 ? argv[1] : "";
    const long long delay = argc > 2 ? std::stoll(argv[2]) : -1;
    bool armed = false;
    const velmora::ProgressCallback callback = [&](int, int, const std::string& status) {
        if (kill_at.empty() || armed || status.rfind(kill_at, 0) != 0) return;
        if (delay < 0) std::raise(SIGKILL);
        armed = true;
        std::thread([delay] {
            std::this_thread::sleep_for(std::chrono::microseconds(delay));
            std::raise(SIGKILL);
        }).detach();
    };
    try {
        const auto result = velmora::check_and_download_main_program(callback);
        // Ended before the kill came: wait for it, so that the case still sees a killed child.
        if (armed) std::this_thread::sleep_for(std::chrono::seconds(5));
        return result.first ? 0 : 2;
    } catch (const std::exception& e) {
        std::cerr << "provisioning failed: " << e.what() << std::endl;
        return 2;
    }
}
