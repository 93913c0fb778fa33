#pragma once
// A launcher installation and a service that offers a newer launcher: the
// installed launcher at the top of its folder, a launcher tree of 1.0.1 packed
// and signed into the release document, both served by the local HTTPS test
// service. Tests change what is served (bytes, the document) under `mutex`.
#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "core/text/base64.h"
#include "provisioning/launcher_versions.h"
#include "provisioning/settings/server_url.h"
#include "provisioning/trust/release_trust.h"
#include "test_env.h"
#include "test_files.h"
#include "test_https_server.h"
#include "tools/release/release_tool.h"
#include "tools/release/signing.h"
#include "trust/trust_keys.h"

namespace velmora::test {

class LauncherPublication : public ::testing::Test {
public:
    LauncherPublication() {
        write_file(root / launcher::executable_name(), "#!/bin/sh\nexit 0\n");
        write_file(tree / launcher::executable_name(), "#!/bin/sh\necho 1.0.1\n");
        std::filesystem::permissions(tree / launcher::executable_name(), std::filesystem::perms(0755));
        write_file(tree / "lib" / "libVelmoraQt.so", random_bytes(300 * 1000, 7));
        write_file(tree / "assets" / "logo.png", "png");
        write_file(releases / "Velmora-1.0.0.zip", "the main program's package");
        publish_launcher("1.0.1", tree);

        server.on("GET", "/api/version/check", [this](const TestRequest&, TestResponse& w) {
            std::lock_guard<std::mutex> lock(mutex);
            w.json(document.bytes);
            if (!document.signatures.empty())
                w.set_header("Velmora-Signatures", trust::signatures_header(document.signatures));
        });
        server.on_any([this](const TestRequest& r, TestResponse& w) {
            std::lock_guard<std::mutex> lock(mutex);
            if (r.method != "GET" || r.path != "/api/launcher/" + package_name) {
                w.json(R"({"error": "not found"})", 404);
                return;
            }
            w.bytes(r, package);
            // Only an answer that would run past the cut is cut: one that ends before it ends as usual.
            if (drop_after && w.body.size() > *drop_after) w.drop_after(*drop_after);
            if (stall_after) w.stall_after(*stall_after, std::chrono::seconds(30));
            if (drip) w.drip(*drip);
        });
        server.start();
        set_server_url(server.origin());
        trust::set_configured_root(root_of({0}, 1));
    }
    ~LauncherPublication() override {
        // Its answers read the members below, which go before it does.
        server.stop();
        trust::set_configured_root(std::nullopt);
        set_server_url(previous_origin);
    }

    // Packs the tree as the version, signs the folder and serves both.
    void publish_launcher(const std::string& version, const std::filesystem::path& from) {
        const auto made = release::make_launcher_package(from, version, launcher::platform_name(), releases);
        std::lock_guard<std::mutex> lock(mutex);
        package_name = made.file.filename().u8string();
        package = read_file(made.file);
        document = signed_by(release::release_document(releases, ++serial, "2099-01-01T00:00:00Z"), {0});
    }
    std::size_t package_requests() const { return server.requests_for("/api/launcher/" + package_name).size(); }

    TempDir work;
    std::filesystem::path root = work / "Velmora Launcher";
    std::filesystem::path tree = work / "tree-1.0.1";
    std::filesystem::path releases = work / "releases";
    TrustTestCa trust_ca;
    ScopedEnv home{home_variable(), (work / "home").u8string()};
    TestHttpsServer server;
    std::mutex mutex;
    std::string package_name, package;
    trust::SignedDocument document;
    std::uint64_t serial = 0;
    std::optional<std::size_t> drop_after, stall_after;
    std::optional<std::chrono::milliseconds> drip;
    std::string previous_origin = server_url();
};

}  // namespace velmora::test
