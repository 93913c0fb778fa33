// Many launchers at once against one service with few connection threads.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "core/crypto/sha256.h"
#include "core/text/base64.h"
#include "service_fixture.h"
#include "test_files.h"
#include "tools/release/release_tool.h"

namespace fs = std::filesystem;
using nlohmann::json;
using velmora::test::RunningService;

namespace {

std::string credentials(const std::string& user, const std::string& password) {
    return json{{"username", user}, {"password", password}}.dump();
}

// Each client registers, logs in, checks its token and resumes a download while
// the others do the same and the service still works out its packages' digests:
// every client gets exactly its own answers, and the service counts every request.
TEST(ConcurrentClients, EachGetsItsOwnAnswersWhileOthersWaitForAThread) {
    velmora::test::TempDir dir;
    const fs::path releases = dir / "releases";
    fs::create_directories(releases);
    // The main executable of both sample versions is this tiny shell script.
    std::ofstream(dir / "sample-main") << "#!/bin/sh\necho sample\n";
    velmora::release::SampleOptions options;
    options.main_exe = dir / "sample-main";
    options.blob_bytes = 2 * 1000 * 1000;
    for (const char* v : {"1.0.0", "1.1.0"}) {
        velmora::release::write_sample_tree(dir / v, v, options);
        velmora::release::make_full_package(dir / v, v, releases);
    }
    velmora::release::make_patch_package(dir / "1.0.0", dir / "1.1.0", "1.0.0", "1.1.0", releases);
    // The whole archive stays in memory, because the clients compare what they receive with its
    // tail from their own offset.
    const std::string full = velmora::test::read_file(releases / "Velmora-1.1.0.zip");
    // The digest covers the complete package, so the clients expect this one value on a partial
    // answer too, whatever range they asked for.
    const std::string digest = "sha-256=:" + velmora::base64::encode(velmora::sha256::of(full)) + ":";

    velmora::service::Settings settings;
    settings.releases_dir = releases;
    // Fewer connections than the eight clients below, so that some have to wait while others are
    // served.
    settings.limits.max_connections = 3;
    RunningService service(settings);

    constexpr int kClients = 8;
    std::mutex tokens_mutex;
    std::set<std::string> tokens;
    // A failed ASSERT_ in here returns from this lambda alone: that client sends nothing more, the
    // others go on, and the request counts at the end fall short as well.
    auto run_client = [&](int c) {
        const std::string user = "client" + std::to_string(c), password = "secret-" + std::to_string(c);
        auto r = service.post_json("/api/auth/register", credentials(user, password));
        EXPECT_EQ(r.status, 201) << user << ": " << r.body;
        r = service.post_json("/api/auth/login", credentials(user, password));
        ASSERT_EQ(r.status, 200) << user << ": " << r.body;
        const json login = json::parse(r.body);
        EXPECT_EQ(login.at("username"), user);
        const std::string token = login.at("token");
        r = service.request("POST", "/api/auth/verify", std::string(), {{"Authorization", "Bearer " + token}});
        EXPECT_EQ(r.status, 200) << user << ": " << r.body;
        {
            std::lock_guard<std::mutex> lock(tokens_mutex);
            tokens.insert(token);
        }

        r = service.request("GET", "/api/version/check");
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(json::parse(r.body).at("latest_version"), "1.1.0");
        // Dividing before multiplying keeps the offset inside the file: for 2,000,005 bytes the
        // step is 250,000, so client 0 asks for everything and client 7 starts at 1,750,000 and
        // gets the last 250,005 bytes.
        const std::size_t from = full.size() / kClients * static_cast<std::size_t>(c);
        r = service.request("GET", "/api/version/download/1.1.0", std::nullopt,
                            {{"Range", "bytes=" + std::to_string(from) + "-"}});
        EXPECT_EQ(r.status, 206) << user;
        EXPECT_EQ(r.header("repr-digest"), digest) << user;
        // Compared inside EXPECT_TRUE so that a mismatch prints a size and an offset, not
        // megabytes of binary data.
        EXPECT_TRUE(r.body == full.substr(from)) << user << ": " << r.body.size() << " bytes from " << from;
    };
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            // An exception leaving the thread function would end the whole test program through
            // std::terminate; a missing token or an answer that is not JSON throws in run_client.
            try {
                run_client(c);
            } catch (const std::exception& e) {
                ADD_FAILURE() << "client " << c << ": " << e.what();
            }
        });
    }
    for (std::thread& client : clients) client.join();

    // The set drops duplicates, so eight entries mean eight different tokens. All threads are
    // joined by now, so reading it needs no lock.
    EXPECT_EQ(tokens.size(), static_cast<std::size_t>(kClients));
    for (const char* request : {"POST /api/auth/register", "POST /api/auth/login", "POST /api/auth/verify",
                                "GET /api/version/check", "GET /api/version/download/1.1.0"}) {
        EXPECT_EQ(service.requests_for(request), static_cast<std::size_t>(kClients)) << request;
    }
}

}  // namespace
