// However provisioning ends (here: SIGKILL at a chosen moment), the next run
// finds the earlier installation exactly as it was or repairs it, and never
// answers a half-written program. A real install, patch or full reinstall runs
// in a child process against the local service; the child is killed after a
// given number of body bytes, at a progress report, shortly after the
// installation is first touched, shortly after a report (inside the proving of
// the package before anything is touched, and the steps after it), or at a
// random moment. Then provisioning runs again here, first with the service
// unreachable and then with it back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "local_installation.h"
#include "provisioning/downloader.h"
#include "provisioning/install_marker.h"
#include "provisioning/settings/server_url.h"
#include "provisioning/settings/timing.h"
#include "test_files.h"
#include "test_https_server.h"

extern char** environ;

namespace velmora::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Tree = std::map<std::string, std::string>;  // relative path -> content

// Two versions of a main program: 1.1.0 changes a third of the files of 1.0.0
// and adds some, so that 1.0.0 with the patch equals 1.1.0 installed in full.
struct Releases {
    Tree old_files, new_files, patch_files;
    std::string package, patch;

    explicit Releases(const fs::path& scratch) {
        std::mt19937 generator(1234);
        old_files["Velmora.exe"] = "old exe " + random_bytes(generator, 40000);
        for (const char* critical : {"python310.dll", "base_library.zip", "_socket.pyd", "_ssl.pyd", "_hashlib.pyd",
                                     "_multiprocessing.pyd", "_queue.pyd", "_ctypes.pyd"}) {
            old_files[std::string("_internal/") + critical] = random_bytes(generator, 3000);
        }
        old_files["_internal/qt_app/version.py"] = "APP_VERSION = \"1.0.0\"\n";
        for (int i = 0; i < 240; ++i) {
            old_files["_internal/lib" + std::to_string(i % 6) + "/f" + std::to_string(i) + ".bin"] =
                random_bytes(generator, 1000 + generator() % 24000);
        }
        new_files = old_files;
        int n = 0;
        for (auto& [name, content] : new_files) {
            if (n++ % 3 == 0 || name == "Velmora.exe") {
                content = (name == "Velmora.exe" ? "new exe " : "") + random_bytes(generator, content.size() + 77);
                patch_files[name] = content;
            }
        }
        new_files["_internal/qt_app/version.py"] = patch_files["_internal/qt_app/version.py"] =
            "APP_VERSION = \"1.1.0\"\n";
        for (int i = 0; i < 20; ++i) {
            const std::string name = "_internal/added/g" + std::to_string(i) + ".bin";
            new_files[name] = patch_files[name] = random_bytes(generator, 5000);
        }
        package = archive(scratch, new_files);
        patch = archive(scratch, patch_files);
    }

    // "Velmora.exe" first, as a packer that sorts by name would not put it, but as the launcher must survive.
    static std::string archive(const fs::path& scratch, const Tree& files) {
        std::vector<ZipEntry> entries;
        entries.push_back({"Velmora.exe", files.at("Velmora.exe"), std::nullopt, false});
        for (const auto& [name, content] : files) {
            if (name != "Velmora.exe") entries.push_back({name, content, std::nullopt, false});
        }
        return zip_bytes(scratch, entries);
    }
};

const Releases& releases() {
    static TempDir scratch;
    static const Releases value(scratch / "scratch.zip");
    return value;
}

enum class Scenario { FreshInstall, Patch, FullReinstall };
enum class Moment { AfterBodyBytes, AtReport, AfterReport, AfterMarker, Random };

struct KillCase {
    const char* label;
    Scenario scenario;
    Moment moment;
    double share = 0;         // AfterBodyBytes: share of the body, plus
    long long offset = 0;     //   these bytes; AfterMarker, AfterReport: microseconds; Random: seed
    const char* report = "";  // AtReport, AfterReport
};

void PrintTo(const KillCase& c, std::ostream* os) { *os << c.label; }

Tree tree_of(const fs::path& root, bool skip_packages) {
    Tree tree;
    if (!fs::exists(root)) return tree;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        const std::string name = fs::relative(entry.path(), root).generic_u8string();
        // A package being downloaded lies beside the program without being part of it.
        if (skip_packages && name.rfind("Velmora-", 0) == 0 && name.size() > 4 &&
            name.substr(name.size() - 4) == ".zip")
            continue;
        tree[name] = read_file(entry.path());
    }
    return tree;
}

std::string describe(const Tree& tree, const Tree& old_tree, const Tree& new_tree) {
    std::size_t as_old = 0, as_new = 0, other = 0;
    for (const auto& [name, content] : tree) {
        const auto o = old_tree.find(name);
        const auto n = new_tree.find(name);
        if (n != new_tree.end() && n->second == content)
            ++as_new;
        else if (o != old_tree.end() && o->second == content)
            ++as_old;
        else
            ++other;
    }
    return std::to_string(tree.size()) + " files: " + std::to_string(as_new) + " as in 1.1.0, " +
           std::to_string(as_old) + " as in 1.0.0 only, " + std::to_string(other) + " neither" +
           (tree.count(kUnfinishedMarkerName) ? ", marker present" : "");
}

class InterruptedProvisioning : public ::testing::TestWithParam<KillCase>, protected LocalInstallation {
protected:
    std::atomic<bool> stall_armed{false};
    std::size_t stall_at = 0;
    Tree old_tree, new_tree;

    void SetUp() override {
        const Releases& r = releases();
        old_tree = r.old_files;
        old_tree["version.txt"] = "1.0.0";
        new_tree = r.new_files;
        new_tree["version.txt"] = "1.1.0";

        json manifest = {{"latest_version", "1.1.0"}};
        if (GetParam().scenario == Scenario::Patch) {
            manifest["patches"] = json::array({{{"from_version", "1.0.0"},
                                                {"to_version", "1.1.0"},
                                                {"url", "/patches/1.0.0-1.1.0.zip"},
                                                {"size", r.patch.size()}}});
        }
        server.on("GET", "/api/version/check",
                  [manifest](const TestRequest&, TestResponse& w) { w.json(manifest.dump()); });
        server.on("HEAD", "/api/version/download/1.1.0",
                  [](const TestRequest&, TestResponse& w) { w.body = releases().package; });
        server.on("GET", "/api/version/download/1.1.0", [this](const TestRequest& req, TestResponse& w) {
            w.bytes(req, releases().package);
            if (GetParam().scenario != Scenario::Patch && stall_armed.exchange(false))
                w.stall_after(stall_at, std::chrono::seconds(60));
        });
        server.on("GET", "/patches/1.0.0-1.1.0.zip", [this](const TestRequest&, TestResponse& w) {
            w.body = releases().patch;
            if (GetParam().scenario == Scenario::Patch && stall_armed.exchange(false))
                w.stall_after(stall_at, std::chrono::seconds(60));
        });
        server.start();

        if (GetParam().scenario != Scenario::FreshInstall) {
            for (const auto& [name, content] : old_tree) write_file(install / fs::u8path(name), content);
        }
    }

    // The file the child streams the body into, and the body's size.
    std::pair<fs::path, std::size_t> body_file() const {
        if (GetParam().scenario == Scenario::Patch) {
            return {tmp / "programs" / "patch-1.0.0-to-1.1.0.zip", releases().patch.size()};
        }
        return {install / "Velmora-1.1.0.zip", releases().package.size()};
    }

    pid_t spawn_child(const std::string& kill_at, long long delay = -1) {
        ScopedEnv origin("VELMORA_SERVER_URL", server.origin());
        std::vector<std::string> args = {VELMORA_PROVISIONING_CHILD};
        if (!kill_at.empty()) args.push_back(kill_at);
        if (delay >= 0) args.push_back(std::to_string(delay));
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        const int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (error != 0) ADD_FAILURE() << "cannot start " << argv[0] << ": " << error;
        return pid;
    }

    // Runs the child to the case's moment and kills it there (unless it ended first).
    void interrupt() {
        const KillCase& c = GetParam();
        const auto [file, size] = body_file();
        if (c.moment == Moment::AfterBodyBytes) {
            stall_at = static_cast<std::size_t>(static_cast<long long>(c.share * static_cast<double>(size)) + c.offset);
            stall_armed = true;
        }
        const bool at_report = c.moment == Moment::AtReport || c.moment == Moment::AfterReport;
        const pid_t pid = spawn_child(at_report ? c.report : "", c.moment == Moment::AfterReport ? c.offset : -1);
        ASSERT_GT(pid, 0);
        auto exited = [pid](int& status) { return waitpid(pid, &status, WNOHANG) == pid; };
        int status = 0;
        bool ended = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        switch (c.moment) {
            case Moment::AfterBodyBytes: {
                // The child writes in chunks of 8192 (the patch through a buffer): once that close, it sits in the
                // stall.
                const std::uint64_t near = stall_at > 16384 ? stall_at - 16384 : 0;
                while (!(ended = exited(status)) && std::chrono::steady_clock::now() < deadline) {
                    std::error_code ignored;
                    if (fs::exists(file) && fs::file_size(file, ignored) >= near && fs::file_size(file, ignored) > 0)
                        break;
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
                break;
            }
            case Moment::AtReport:
            case Moment::AfterReport:
                break;
            case Moment::AfterMarker:
                while (!(ended = exited(status)) && !is_unfinished(install) &&
                       std::chrono::steady_clock::now() < deadline) {
                    std::this_thread::sleep_for(std::chrono::microseconds(20));
                }
                std::this_thread::sleep_for(std::chrono::microseconds(c.offset));
                break;
            case Moment::Random: {
                std::mt19937 generator(static_cast<unsigned>(c.offset));
                std::this_thread::sleep_for(std::chrono::microseconds(generator() % 400000));
                break;
            }
        }
        if (!ended) {
            if (!at_report) kill(pid, SIGKILL);
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
        }
        RecordProperty("child", WIFSIGNALED(status) ? "killed" : "ended");
    }

    std::pair<bool, std::optional<fs::path>> provision_quietly() {
        CaptureStdout quiet;
        return check_and_download_main_program(nullptr);
    }
};

TEST_P(InterruptedProvisioning, NextRunFindsTheOldInstallationOrRepairsIt) {
    ASSERT_NO_FATAL_FAILURE(interrupt());
    const Tree before = tree_of(install, false);

    // Offline, a program may be answered only when it is one of the two versions whole.
    set_server_url("https://127.0.0.1:" + std::to_string(closed_port()));
    try {
        const auto result = provision_quietly();
        ASSERT_TRUE(result.first);
        const Tree tree = tree_of(install, true);
        const bool as_before = GetParam().scenario != Scenario::FreshInstall && tree == old_tree;
        EXPECT_TRUE(as_before || tree == new_tree) << "offline run answered " << describe(tree, old_tree, new_tree)
                                                   << "; after the kill: " << describe(before, old_tree, new_tree);
    } catch (const DownloadError&) {
        // Nothing to start: the launcher shows the failure.
    }

    // With the service back, the new version is installed whole.
    set_server_url(server.origin());
    const auto result = provision_quietly();
    ASSERT_TRUE(result.first);
    EXPECT_EQ(result.second, install / "Velmora.exe");
    const Tree tree = tree_of(install, false);
    EXPECT_TRUE(tree == new_tree) << "online run left " << describe(tree, old_tree, new_tree)
                                  << "; after the kill: " << describe(before, old_tree, new_tree);
}

std::vector<KillCase> cases() {
    std::vector<KillCase> all;
    const std::pair<Scenario, const char*> scenarios[] = {
        {Scenario::FreshInstall, "fresh"}, {Scenario::Patch, "patch"}, {Scenario::FullReinstall, "reinstall"}};
    static std::vector<std::string> labels;  // KillCase keeps pointers
    labels.reserve(200);
    auto add = [&](Scenario s, const std::string& label, Moment m, double share, long long offset, const char* report) {
        labels.push_back(label);
        all.push_back(KillCase{labels.back().c_str(), s, m, share, offset, report});
    };
    for (const auto& [s, name] : scenarios) {
        const std::string n = name;
        // Chunk boundaries of the body being downloaded.
        add(s, n + "_after_1_chunk", Moment::AfterBodyBytes, 0, 8192, "");
        add(s, n + "_after_3_chunks", Moment::AfterBodyBytes, 0, 3 * 8192 + 100, "");
        add(s, n + "_after_half", Moment::AfterBodyBytes, 0.5, 0, "");
        add(s, n + "_one_byte_short", Moment::AfterBodyBytes, 1.0, -1, "");
        // The moments between steps, where the progress reports are made.
        const bool patch = s == Scenario::Patch;
        for (const char* report :
             patch ? std::vector<const char*>{"下载增量包", "正在应用增量更新...", "增量更新完成"}
                   : std::vector<const char*>{"开始下载主程序...", "正在解压文件...", "正在完成安装...", "安装完成"}) {
            add(s, n + "_at_report_" + std::to_string(all.size()), Moment::AtReport, 0, 0, report);
        }
        // Shortly after the step that proves the package or patch begins: inside the proving (nothing touched
        // yet), and the marker, removal and extraction after it.
        for (long long micros : {0LL, 100LL, 400LL, 1500LL, 5000LL}) {
            add(s, n + "_" + std::to_string(micros) + "us_into_proving", Moment::AfterReport, 0, micros,
                patch ? "正在应用增量更新..." : "正在解压文件...");
        }
        // Inside extraction (and, for a reinstall, the removal before it): shortly after the marker appears.
        for (long long micros : {0LL, 300LL, 1000LL, 3000LL, 8000LL, 20000LL}) {
            add(s, n + "_" + std::to_string(micros) + "us_after_marker", Moment::AfterMarker, 0, micros, "");
        }
        for (long long seed : {1LL, 2LL, 3LL, 4LL, 5LL}) {
            add(s, n + "_random_" + std::to_string(seed), Moment::Random, 0, seed, "");
        }
    }
    return all;
}

INSTANTIATE_TEST_SUITE_P(Moments, InterruptedProvisioning, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<KillCase>& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace velmora::test
