// The deployment on real engines: the accounts store in PostgreSQL shared by
// instances, and nginx in front of two instances serving the launcher's whole flow.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>
#include <map>
#include <memory>

#include "deploy_fixture.h"
#include "lockout_cases.h"
#include "provisioning/account/auth_service.h"
#include "provisioning/downloader.h"
#include "provisioning/settings/server_url.h"
#include "sample_installation.h"
#include "service_fixture.h"
#include "test_files.h"
#include "tools/release/release_tool.h"

namespace fs = std::filesystem;
using nlohmann::json;
using velmora::test::LockoutCase;

namespace {

velmora::test::PostgresCluster& cluster() {
    static velmora::test::PostgresCluster c;
    return c;
}

class PostgresLockout : public ::testing::TestWithParam<LockoutCase> {};

TEST_P(PostgresLockout, SameRulesAsTheDefaultStore) {
    cluster().clear();
    velmora::test::run_lockout_case(cluster().url(), GetParam());
}

INSTANTIATE_TEST_SUITE_P(Cases, PostgresLockout, ::testing::ValuesIn(velmora::test::lockout_cases()),
                         [](const ::testing::TestParamInfo<LockoutCase>& info) {
                             return std::string(info.param.label);
                         });

std::string credentials(const std::string& user, const std::string& password) {
    return json{{"username", user}, {"password", password}}.dump();
}

TEST(PostgresStore, InstancesShareAccountsTokensAndFailures) {
    cluster().clear();
    std::atomic<long long> offset{0};
    auto settings = velmora::test::lockout_settings(offset);
    // Two instances starting at once both bring the schema up to date.
    auto start = [&] { return std::make_unique<velmora::service::AccountStore>(cluster().url(), settings); };
    auto a_started = std::async(std::launch::async, start), b_started = std::async(std::launch::async, start);
    auto a = a_started.get(), b = b_started.get();

    EXPECT_EQ(a->register_account(credentials("alice", "secret1")).status, 201);
    EXPECT_EQ(b->register_account(credentials("alice", "other-secret")).status, 409);
    auto login = b->login(credentials("alice", "secret1"), "10.0.0.1");
    ASSERT_EQ(login.status, 200);
    std::string bearer = "Bearer " + login.body.at("token").get<std::string>();
    EXPECT_EQ(a->verify(bearer).status, 200);
    EXPECT_EQ(a->logout(bearer).status, 200);
    EXPECT_EQ(b->verify(bearer).status, 401);

    // Failures at either instance count together.
    EXPECT_EQ(a->login(credentials("alice", "wrong-password"), "10.0.0.66").status, 401);
    EXPECT_EQ(b->login(credentials("alice", "wrong-password"), "10.0.0.66").status, 401);
    EXPECT_EQ(a->login(credentials("alice", "wrong-password"), "10.0.0.66").status, 401);
    EXPECT_EQ(b->login(credentials("alice", "secret1"), "10.0.0.66").status, 429);
    EXPECT_EQ(a->login(credentials("alice", "secret1"), "10.0.0.2").status, 200);
}

// Two instances on one PostgreSQL store and one releases folder, nginx in front.
class BehindNginx : public velmora::test::SampleInstallation {
protected:
    static velmora::service::Settings instance_settings(const fs::path& releases) {
        velmora::service::Settings s;
        s.database_url = cluster().url();
        s.releases_dir = releases;
        s.behind_proxy = true;
        s.accel_redirect = "/_velmora_packages/";
        return s;
    }

    BehindNginx()
        : SampleInstallation(3 * 1024 * 1024),
          releases((cluster().clear(), work / "releases")),
          first((fs::create_directories(releases), instance_settings(releases))),
          second(instance_settings(releases)),
          nginx(releases, {first.port(), second.port()}),
          home("HOME", (work / "home").u8string()),
          data_home("XDG_DATA_HOME", (work / "home" / "data").u8string()) {
        fs::create_directories(work / "home");
        velmora::set_server_url(nginx.origin());
    }

    velmora::http::Response request(const std::string& method, const std::string& path,
                                    const velmora::http::Headers& headers = {}) {
        velmora::http::Request r;
        r.method = method;
        r.url = nginx.origin() + path;
        r.headers = headers;
        r.connect_timeout = std::chrono::seconds(30);
        r.read_timeout = std::chrono::seconds(60);
        r.follow_redirects = false;
        return velmora::http::perform(r);
    }

    fs::path releases;
    velmora::test::RunningService first, second;
    velmora::test::LocalNginx nginx;
    velmora::test::ScopedEnv home, data_home;
};

TEST_F(BehindNginx, PackageBytesComeFromNginxWithTheDigestAndResumedRange) {
    velmora::release::make_full_package(work / "1.0.0", "1.0.0", releases);
    const fs::path package = releases / "Velmora-1.0.0.zip";
    const std::string bytes = velmora::test::read_file(package);
    const std::string path = "/api/version/download/1.0.0";

    auto head = request("HEAD", path);
    ASSERT_EQ(head.status, 200);
    EXPECT_EQ(head.header("content-length"), std::to_string(bytes.size()));
    auto digest = head.header("repr-digest");
    ASSERT_TRUE(digest.has_value());
    EXPECT_EQ(digest->rfind("sha-256=:", 0), 0u);

    const std::size_t from = bytes.size() / 3;
    auto resumed = request("GET", path, {{"Range", "bytes=" + std::to_string(from) + "-"}});
    EXPECT_EQ(resumed.status, 206);
    EXPECT_EQ(
        resumed.header("content-range"),
        "bytes " + std::to_string(from) + "-" + std::to_string(bytes.size() - 1) + "/" + std::to_string(bytes.size()));
    EXPECT_EQ(resumed.header("repr-digest"), digest);
    EXPECT_TRUE(resumed.body == bytes.substr(from)) << resumed.body.size();

    auto whole = request("GET", path);
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.header("repr-digest"), digest);
    EXPECT_TRUE(whole.body == bytes);

    EXPECT_EQ(request("GET", "/api/version/download/9.9.9").status, 404);
    EXPECT_EQ(request("GET", "/_velmora_packages/Velmora-1.0.0.zip").status, 404);  // internal only

    // An instance hands the body to nginx, which keeps the hand-over to itself.
    EXPECT_FALSE(whole.header("x-accel-redirect").has_value());
    auto direct = first.request("GET", path);
    EXPECT_EQ(direct.header("x-accel-redirect"), "/_velmora_packages/Velmora-1.0.0.zip");
    EXPECT_EQ(direct.header("repr-digest"), digest);
    EXPECT_TRUE(direct.body.empty());
    EXPECT_EQ(first.request("HEAD", path).header("content-length"), std::to_string(bytes.size()));
}

TEST_F(BehindNginx, TheLaunchersWholeFlow) {
    velmora::release::make_full_package(work / "1.0.0", "1.0.0", releases);

    velmora::AuthService auth(nginx.origin());
    EXPECT_TRUE(auth.register_("alice", "secret1").success);
    auto login = auth.login("alice", "secret1", true);
    ASSERT_TRUE(login.success) << login.message;
    EXPECT_TRUE(velmora::AuthService(nginx.origin()).verify_token());

    auto first_run = velmora::check_and_download_main_program([](int, int, const std::string&) {});
    ASSERT_TRUE(first_run.first);
    auto expected = velmora::test::file_contents(work / "1.0.0");
    expected["version.txt"] = "1.0.0";
    EXPECT_EQ(velmora::test::file_contents(install), expected);

    velmora::release::make_full_package(work / "1.1.0", "1.1.0", releases);
    velmora::release::make_patch_package(work / "1.0.0", work / "1.1.0", "1.0.0", "1.1.0", releases);
    velmora::test::CaptureStdout out;
    auto second_run = velmora::check_and_download_main_program([](int, int, const std::string&) {});
    ASSERT_TRUE(second_run.first);
    EXPECT_NE(out.text().find("[增量更新成功] 从 1.0.0 更新到 1.1.0"), std::string::npos) << out.text();
    expected = velmora::test::file_contents(work / "1.1.0");
    expected["version.txt"] = "1.1.0";
    EXPECT_EQ(velmora::test::file_contents(install), expected);
}

}  // namespace
