// Two launchers started together against one installation: one provisions,
// the other waits for it with a status text and then finds its work done. The
// installation ends whole, installed once, and no marker is left.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "install_layout.h"
#include "local_installation.h"
#include "provisioning/install_marker.h"

extern char** environ;

namespace velmora::test {
namespace {

using ::testing::HasSubstr;

class ConcurrentLaunchers : public ::testing::TestWithParam<bool>, protected LocalInstallation {
protected:
    std::string package;

    void SetUp() override {
        package = package_bytes(tmp / "scratch.zip", full_package_members());
        if (GetParam()) make_installation(install, 200, "1.0.0");
        server.on("GET", "/api/version/check",
                  [](const TestRequest&, TestResponse& w) { w.json(R"({"latest_version": "1.1.0"})"); });
        server.on("HEAD", "/api/version/download/1.1.0",
                  [this](const TestRequest&, TestResponse& w) { w.body = package; });
        server.on("GET", "/api/version/download/1.1.0", [this](const TestRequest& r, TestResponse& w) {
            w.bytes(r, package);
            w.stall_after(1000, std::chrono::milliseconds(400));  // long enough for the other to arrive
        });
        server.start();
    }

    pid_t spawn(const fs::path& output) {
        ScopedEnv origin("VELMORA_SERVER_URL", server.origin());
        std::string exe = VELMORA_PROVISIONING_CHILD;
        char* argv[] = {exe.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid_t pid = -1;
        EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        return pid;
    }
};

TEST_P(ConcurrentLaunchers, OneProvisionsTheOtherWaitsAndFindsItDone) {
    const fs::path out[2] = {tmp / "first.txt", tmp / "second.txt"};
    const pid_t first = spawn(out[0]);
    const pid_t second = spawn(out[1]);
    for (const pid_t pid : {first, second}) {
        int status = -1;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    const std::string both = read_file(out[0]) + read_file(out[1]);
    EXPECT_THAT(both, HasSubstr("[安装锁] 另一个启动器正在使用"));
    // Installed once: one size probe, and the one that waited found 1.1.0 in place.
    std::size_t probes = 0;
    for (const auto& r : server.requests_for("/api/version/download/1.1.0")) probes += r.method == "HEAD";
    EXPECT_EQ(probes, 1u);
    EXPECT_THAT(both, HasSubstr("需要更新: False"));

    const auto files = file_contents(install);
    const Members members = full_package_members();
    std::map<std::string, std::string> expected(members.begin(), members.end());
    expected["version.txt"] = "1.1.0";
    EXPECT_TRUE(files == expected) << files.size() << " files";
    EXPECT_FALSE(is_unfinished(install));
}

INSTANTIATE_TEST_SUITE_P(Installations, ConcurrentLaunchers, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "over_1_0_0" : "fresh"); });

}  // namespace
}  // namespace velmora::test
