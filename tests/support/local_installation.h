#pragma once
// Where provisioning against the scripted local service runs: a temporary folder
// with a home and the registry naming the installation folder in it, the local
// service's certificate trusted, and the pauses between attempts cut to 10 ms.
#include <chrono>
#include <filesystem>

#include "provisioning/settings/timing.h"
#include "test_env.h"
#include "test_files.h"
#include "test_https_server.h"
#include "test_registry.h"

namespace velmora::test {

struct LocalInstallation {
    LocalInstallation() {
        Timing& t = timing();
        t.version_retry_pause = std::chrono::milliseconds(10);
        t.pass_retry_pause = std::chrono::milliseconds(10);
        t.failed_pass_pause = std::chrono::milliseconds(10);
        std::filesystem::create_directories(home);
        set_registry(install);
    }

    // The registry names dir as the main program's folder.
    void set_registry(const std::filesystem::path& dir) const { registry.set(dir); }

    TrustTestCa trust;
    TempDir tmp;
    std::filesystem::path home = tmp / "home";
    std::filesystem::path install = tmp / "programs" / "Velmora";
    ScopedEnv home_env{home_variable(), home.u8string()};
    ScopedInstallPath registry{tmp.path()};
    TestHttpsServer server;  // started by the test once it has its answers
};

}  // namespace velmora::test
