/*
 * Runs the built launcher as a process of its own against a local HTTPS server and follows it from
 * a saved token to the started main program. The test lays out a home folder, a registry file and
 * a package in a temporary folder and passes their places on in environment variables. It then
 * judges from outside: by the exit status, the requests and connections the server saw, the
 * installed files and a marker written by the started program. The server has to run before the
 * launcher, whose environment carries the server's origin.
 */
#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "test_files.h"
#include "test_https_server.h"

namespace velmora::test {
namespace {

namespace fs = std::filesystem;

// A full package: an executable "Velmora.exe" that records how it was started.
std::string make_package(const fs::path& file) {
    // Records the number of arguments and the working folder. The text goes to a temporary name
    // first and is then renamed, so the marker appears complete: the test polls for it and must
    // not read half a file.
    const std::string script =
        "#!/bin/sh\n"
        "printf '%s\\n%s\\n' \"$#\" \"$PWD\" > \"$VELMORA_TEST_MARKER.tmp\"\n"
        "mv \"$VELMORA_TEST_MARKER.tmp\" \"$VELMORA_TEST_MARKER\"\n";
    const std::string version_py = "APP_NAME = \"Velmora\"\nAPP_VERSION = \"2.0.0\"\n";
    make_zip(file,
             {{"Velmora.exe", script, 0100755, false}, {"_internal/qt_app/version.py", version_py, 0100644, false}});
    return read_file(file);
}

// A token saved by an earlier run that the service still accepts: the
// launcher goes straight to provisioning, installs the main program from the
// full package, starts it and ends with status 0.
TEST(Launcher, FromASavedTokenToTheStartedMainProgram) {
    TempDir root;
    const fs::path home = root / "home";
    const fs::path install = root / "Velmora" / "MainProgram";
    const fs::path cwd = root / "cwd";
    const fs::path marker = root / "started.txt";
    fs::create_directories(cwd);
    fs::create_directories(root / "temp");
    write_file(home / ".velmora" / "token.json", "{\n  \"token\": \"tok-e2e\",\n  \"username\": \"alice\"\n}");
    nlohmann::json registry;
    // Tells the launcher where to install. The folder does not exist yet.
    registry["Software\\Velmora"]["MainProgramPath"] = install.u8string();
    write_file(root / "registry.json", registry.dump());
    const std::string package = make_package(root / "package.zip");

    TestHttpsServer server;
    // A token other than the saved one gets 401, so status 200 shows that the launcher read
    // token.json and sent its content.
    server.on("POST", "/api/auth/verify", [](const TestRequest& r, TestResponse& w) {
        w.json("{}", r.header("authorization") == std::optional<std::string>("Bearer tok-e2e") ? 200 : 401);
    });
    // With no patches on offer, the full package is the way to 2.0.0.
    server.on("GET", "/api/version/check",
              [](const TestRequest&, TestResponse& w) { w.json(R"({"latest_version": "2.0.0", "patches": []})"); });
    // The download handlers hold package by reference. It is declared before the server and
    // therefore outlives it.
    server.on("HEAD", "/api/version/download/2.0.0", [&](const TestRequest&, TestResponse& w) { w.body = package; });
    server.on("GET", "/api/version/download/2.0.0",
              [&](const TestRequest& r, TestResponse& w) { w.bytes(r, package); });
    server.start();

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    auto set = [&](const char* name, const std::string& value) { env.insert(name, QString::fromStdString(value)); };
    set("HOME", home.u8string());
    set("XDG_DATA_HOME", (home / "data").u8string());
    set("TEMP", (root / "temp").u8string());
    set("VELMORA_SERVER_URL", server.origin());
    set("SSL_CERT_FILE", test_ca_file().u8string());
    set("VELMORA_REGISTRY_FILE", (root / "registry.json").u8string());
    set("VELMORA_TEST_MARKER", marker.u8string());
    set("QT_QPA_PLATFORM", "offscreen");

    QProcess launcher;
    launcher.setProcessEnvironment(env);
    launcher.setWorkingDirectory(QString::fromStdString(cwd.u8string()));
    launcher.setProcessChannelMode(QProcess::MergedChannels);
    launcher.start(QStringLiteral(VELMORA_LAUNCHER), QStringList());
    ASSERT_TRUE(launcher.waitForStarted());
    // Waits two minutes at most. The result is asserted after the output has been read, so that a
    // timeout also shows what the launcher printed.
    const bool ended = launcher.waitForFinished(120000);
    const std::string output = launcher.readAll().toStdString();
    ASSERT_TRUE(ended) << output;
    EXPECT_EQ(launcher.exitStatus(), QProcess::NormalExit) << output;
    EXPECT_EQ(launcher.exitCode(), 0) << output;

    EXPECT_EQ(server.requests_for("/api/auth/verify").size(), 1u);
    EXPECT_FALSE(server.requests_for("/api/version/download/2.0.0").empty());
    // The verify call on the window's thread and the worker's calls: one connection.
    EXPECT_EQ(server.connections(), 1u);
    EXPECT_EQ(read_file(install / "version.txt"), "2.0.0");
    EXPECT_FALSE(fs::exists(install / "Velmora-2.0.0.zip"));
    // The launcher does not wait for the program it starts, so the marker may appear after the
    // launcher has ended.
    ASSERT_TRUE(eventually([&] { return fs::exists(marker); })) << output;
    // No arguments, and the launcher's own working folder, not the install folder.
    EXPECT_EQ(read_file(marker), "0\n" + cwd.u8string() + "\n");
    EXPECT_TRUE(fs::exists(root / "temp" / "velmora_launcher_icon_debug.log"));
}

}  // namespace
}  // namespace velmora::test
