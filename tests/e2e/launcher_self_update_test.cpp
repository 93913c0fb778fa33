// The built launcher updating itself over the local HTTPS test service, as a
// user runs it: a signed launcher 1.0.1 is published beside the main program;
// the installed launcher 1.0.0 unpacks it, hands over to it, and 1.0.1 confirms
// its start and provisions the main program. A launcher that cannot start is
// given up after two starts and never tried again.
#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <filesystem>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "provisioning/launcher_versions.h"
#include "provisioning/trust/release_trust.h"
#include "release/release_names.h"
#include "test_files.h"
#include "test_https_server.h"
#include "tools/release/release_tool.h"
#include "tools/release/signing.h"

namespace velmora::test {
namespace {

namespace fs = std::filesystem;

// Sets up a whole installation and a release service under one temporary folder; the constructor
// runs no launcher yet. A test calls publish() and then run(), since the version check answers
// from document, which publish() fills. The installation stays between the runs of one test, so a
// second run() starts from what the first left behind.
class SelfUpdate : public ::testing::Test {
protected:
    SelfUpdate() {
        fs::create_directories(releases);
        const auto key = release::generate_key_pair(work / "keys", "publisher");
        write_file(root_file, trust::root_text(release::make_root({key.public_key}, 1)));
        signing.keys = {key.private_key};
        fs::create_directories(installed.parent_path());
        fs::copy_file(VELMORA_LAUNCHER, installed);
        fs::copy_file(root_file, installed.parent_path() / trust::kRootFileName);

        // Stands in for the main program. Its marker is written under another name and then moved,
        // so the name run() waits for appears only once the content is complete.
        const std::string script =
            "#!/bin/sh\nprintf started > \"$VELMORA_TEST_MARKER.tmp\"\nmv \"$VELMORA_TEST_MARKER.tmp\" "
            "\"$VELMORA_TEST_MARKER\"\n";
        // Velmora.exe is a shell script here, so its zip entry carries execute bits: 0100755 is a
        // regular file with mode 755.
        make_zip(releases / "Velmora-2.0.0.zip",
                 {{"Velmora.exe", script, 0100755, false},
                  {"_internal/qt_app/version.py", "APP_VERSION = \"2.0.0\"\n", 0100644, false}});
        write_file(work / "home" / ".velmora" / "token.json", R"({"token": "tok-e2e", "username": "alice"})");
        nlohmann::json registry;
        registry["Software\\Velmora"]["MainProgramPath"] = main_install.u8string();
        write_file(work / "registry.json", registry.dump());

        server.on("POST", "/api/auth/verify", [](const TestRequest&, TestResponse& w) { w.json("{}"); });
        server.on("GET", "/api/version/check", [this](const TestRequest&, TestResponse& w) {
            // publish() replaces document under the same lock, so the body and the signatures in
            // the header come from one release.
            std::lock_guard<std::mutex> lock(mutex);
            w.json(document.bytes);
            w.set_header("Velmora-Signatures", trust::signatures_header(document.signatures));
        });
        server.on_any([this](const TestRequest& r, TestResponse& w) {
            std::string name;
            if (r.path == "/api/version/download/2.0.0") name = "Velmora-2.0.0.zip";
            if (r.path.rfind("/api/launcher/", 0) == 0) name = r.path.substr(std::string("/api/launcher/").size());
            // The rest of a /api/launcher/ path becomes a file name, so it must parse as a
            // launcher package name, or be the main program's zip, before it is read from
            // releases. A path that matches neither route leaves name empty and gets 404.
            const auto listed = release::parse_launcher_package_name(name);
            if (name.empty() || (name != "Velmora-2.0.0.zip" && !listed)) {
                w.json(R"({"error": "not found"})", 404);
                return;
            }
            const std::string bytes = read_file(releases / name);
            if (r.method == "HEAD")
                w.body = bytes;
            else
                w.bytes(r, bytes);
        });
        server.start();
    }

    // The launcher tree of a version: the built launcher (or the given program) and the trust root.
    void publish(const std::string& version, const std::optional<std::string>& program = std::nullopt) {
        const fs::path tree = work / ("launcher-" + version);
        if (program) {
            write_file(tree / launcher::executable_name(), *program);
        } else {
            fs::create_directories(tree);
            fs::copy_file(VELMORA_LAUNCHER, tree / launcher::executable_name());
        }
        fs::permissions(tree / launcher::executable_name(), fs::perms(0755));
        fs::copy_file(root_file, tree / trust::kRootFileName, fs::copy_options::overwrite_existing);
        release::make_launcher_package(tree, version, launcher::platform_name(), releases);
        // Comes after the package is in releases: signing works on that folder and leaves there
        // the signed release file that is read back below.
        release::sign_release(releases, signing);
        std::lock_guard<std::mutex> lock(mutex);
        document = trust::parse_envelope(nlohmann::json::parse(read_file(releases / release::kSignedReleaseName)));
    }

    // Runs the installed launcher to its end; answers its output.
    std::string run() {
        // A marker left by an earlier run() would satisfy the wait at the end at once.
        fs::remove(marker);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        auto set = [&](const char* name, const fs::path& value) {
            env.insert(name, QString::fromStdString(value.u8string()));
        };
        set("HOME", work / "home");
        set("XDG_DATA_HOME", work / "home" / "data");
        set("TEMP", work / "temp");
        set("SSL_CERT_FILE", test_ca_file());
        set("VELMORA_REGISTRY_FILE", work / "registry.json");
        set("VELMORA_TEST_MARKER", marker);
        env.insert("VELMORA_SERVER_URL", QString::fromStdString(server.origin()));
        env.insert("QT_QPA_PLATFORM", "offscreen");
        fs::create_directories(work / "temp");
        QProcess process;
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(QString::fromStdString(installed.u8string()), QStringList{});
        EXPECT_TRUE(process.waitForStarted());
        // Waits up to 180000 ms, three minutes. On a timeout the EXPECT checks record failures
        // without leaving the function, so the caller still gets the output read so far.
        const bool ended = process.waitForFinished(180000);
        const std::string output = process.readAll().toStdString();
        EXPECT_TRUE(ended) << output;
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit) << output;
        EXPECT_EQ(process.exitCode(), 0) << output;
        // The main program may still be starting when the launcher has ended, so the marker is
        // waited for rather than checked once.
        EXPECT_TRUE(eventually([&] { return fs::exists(marker); })) << output;
        return output;
    }

    // Must stay ahead of the paths below: they are initialized from it in declaration order,
    // before the constructor body uses them.
    TempDir work;
    fs::path releases = work / "releases";
    fs::path root_file = work / "release_root.json";
    fs::path launcher_root = work / "Velmora Launcher";
    fs::path installed = launcher_root / launcher::executable_name();
    fs::path main_install = work / "Velmora";
    fs::path marker = work / "started.txt";
    release::SignOptions signing;
    TestHttpsServer server;
    std::mutex mutex;
    trust::SignedDocument document;
};

TEST_F(SelfUpdate, TheInstalledLauncherUpdatesItselfAndTheNewVersionProvisions) {
    publish("1.0.1");
    const std::string output = run();
    EXPECT_NE(output.find("[启动器更新] 版本 1.0.1 已正常启动"), std::string::npos) << output;
    const auto state = launcher::read_state(launcher_root);
    EXPECT_EQ(state.current, "1.0.1") << output;
    EXPECT_TRUE(launcher::is_complete(launcher_root, "1.0.1"));
    EXPECT_EQ(read_file(main_install / "version.txt"), "2.0.0");
    EXPECT_EQ(read_file(installed), read_file(VELMORA_LAUNCHER));

    // The next start goes straight to 1.0.1, which finds nothing newer.
    server.clear_requests();
    run();
    // The requests of the first run were cleared, so a count of 0 means that this run did not
    // download the package again.
    EXPECT_EQ(
        server.requests_for("/api/launcher/velmora-launcher-1.0.1-" + std::string(launcher::platform_name()) + ".zip")
            .size(),
        0u);
}

TEST_F(SelfUpdate, ALauncherThatCannotStartIsGivenUpAfterTwoStartsAndNotTriedAgain) {
    // This program exits with 3 at once and so never confirms its start. run() still expects exit
    // code 0 and the marker, so the installed launcher has to carry on and get the main program
    // started without the update.
    publish("1.0.2", "#!/bin/sh\nexit 3\n");
    std::string output = run();
    EXPECT_NE(output.find("版本 1.0.2 启动 2 次均未成功"), std::string::npos) << output;
    EXPECT_TRUE(launcher::read_state(launcher_root).is_bad("1.0.2"));
    EXPECT_FALSE(fs::exists(launcher::version_dir(launcher_root, "1.0.2")));
    EXPECT_EQ(read_file(main_install / "version.txt"), "2.0.0");

    // The service still offers 1.0.2, as nothing was published since. The bad mark kept under
    // launcher_root has to stop another try, and the text looked for says that 1.0.2 failed to
    // start before and is no longer tried.
    output = run();
    EXPECT_NE(output.find("版本 1.0.2 曾未能启动，不再尝试"), std::string::npos) << output;
}

}  // namespace
}  // namespace velmora::test
