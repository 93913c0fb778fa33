#pragma once
// A launcher window in a sandbox: its own home, TEMP, registry file and
// installation folder, the local test service as origin, shortened pauses and
// message boxes answered at once. The main program, where one is installed,
// is a script that records how it was started.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QStackedWidget>
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "gui/views/app_context.h"
#include "gui/views/download_worker.h"
#include "gui/views/launcher_window.h"
#include "gui/widgets/fluent.h"
#include "provisioning/account/auth_service.h"
#include "provisioning/settings/server_url.h"
#include "provisioning/settings/timing.h"
#include "test_files.h"
#include "test_https_server.h"

namespace velmora::test {

namespace fs = std::filesystem;

inline QApplication& gui_app() {
    static int argc = 1;
    static char name[] = "pages_test";
    static char* argv[] = {name, nullptr};
    static QApplication* app = [] {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        return new QApplication(argc, argv);
    }();
    return *app;
}

// Holds answers of the service back until the test lets them go.
class Gate {
public:
    ~Gate() { open(); }
    void pass() {
        std::unique_lock<std::mutex> lock(mutex_);
        ++arrived_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
    }
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    int arrived() {
        std::lock_guard<std::mutex> lock(mutex_);
        return arrived_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    int arrived_ = 0;
};

// Records its argument count, working directory and process id, then exits.
inline const char* const kMainProgramScript =
    "#!/bin/sh\n"
    "printf '%s\\n%s\\n%s\\n' \"$#\" \"$PWD\" \"$$\" > \"$VELMORA_TEST_MARKER.tmp\"\n"
    "mv \"$VELMORA_TEST_MARKER.tmp\" \"$VELMORA_TEST_MARKER\"\n";

class WindowFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() { gui_app(); }

    void SetUp() override {
        Timing& t = timing();
        t.version_retry_pause = Timing::ms(20);
        t.pass_retry_pause = Timing::ms(20);
        t.failed_pass_pause = Timing::ms(20);
        t.report_interval = Timing::ms(20);
        t.close_wait = Timing::ms(30000);

        fs::create_directories(install_dir());
        nlohmann::json registry;
        registry["Software\\Velmora"]["MainProgramPath"] = install_dir().u8string();
        write_file(root / "registry.json", registry.dump());
        app_context().launcher_dir = root / "app" / "bin" / "launcher";
        fs::create_directories(app_context().launcher_dir);

        server.start();
        set_server_url(server.origin());
        AuthService& auth = get_auth_service();
        auth.server_url = server.origin();
        // The one service may have been made for an earlier test's home.
        auth.token_file = root / "home" / ".velmora" / "token.json";
        fs::create_directories(auth.token_file.parent_path());
        auth.token.reset();
        auth.username.reset();
        auth.password.reset();

        fluent::MessageBox::history().clear();
        for (int i = 0; i < 8; ++i) fluent::MessageBox::setNextAnswer();
    }

    void TearDown() override { gate.open(); }

    fs::path install_dir() const { return root / "install"; }
    fs::path main_exe() const { return install_dir() / "Velmora.exe"; }
    fs::path marker() const { return root / "started.txt"; }

    void install_main_program(const std::string& version = "2.0.0") {
        write_file(main_exe(), kMainProgramScript);
        fs::permissions(main_exe(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
        write_file(install_dir() / "version.txt", version);
    }

    // The version check answers "2.0.0" once the gate is open.
    void serve_manifest(bool gated) {
        server.on("GET", "/api/version/check", [this, gated](const TestRequest&, TestResponse& w) {
            if (gated) gate.pass();
            w.json(R"({"latest_version": "2.0.0", "version": "2.0.0", "patches": []})");
        });
    }

    QVector<fluent::MessageBox::Shown> boxes() const { return fluent::MessageBox::history(); }

    static QString box_text(const QVector<fluent::MessageBox::Shown>& shown) {
        return shown.isEmpty() ? QString() : shown.back().content;
    }

    static bool wait_for(const std::function<bool()>& done, int timeout_ms = 60000) {
        return QTest::qWaitFor(done, timeout_ms);
    }

    static std::string made(const fs::path& dir) {
        fs::create_directories(dir);
        return dir.u8string();
    }

    TempDir root_dir;
    const fs::path root = root_dir.path();
    TrustTestCa trust;
    ScopedEnv home_env{"HOME", (root / "home").u8string()};
    ScopedEnv xdg_env{"XDG_DATA_HOME", (root / "home" / "data").u8string()};
    ScopedEnv temp_env{"TEMP", made(root / "temp")};
    ScopedEnv registry_env{"VELMORA_REGISTRY_FILE", (root / "registry.json").u8string()};
    ScopedEnv marker_env{"VELMORA_TEST_MARKER", (root / "started.txt").u8string()};
    Gate gate;  // outlives the service, so no answer stays held when it stops
    TestHttpsServer server;

private:
    ScopedTiming saved_timing_;
};

}  // namespace velmora::test
