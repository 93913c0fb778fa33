// The deployment on real engines: the accounts store in PostgreSQL shared by
// instances, and nginx in front of two instances serving the launcher's whole flow.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "deploy_fixture.h"
#include "lockout_cases.h"
#include "provisioning/account/auth_service.h"
#include "provisioning/downloader.h"
#include "provisioning/settings/server_url.h"
#include "raw_tls_client.h"
#include "sample_installation.h"
#include "service_fixture.h"
#include "test_files.h"
#include "tools/release/release_tool.h"

namespace fs = std::filesystem;
using nlohmann::json;
using velmora::test::LockoutCase;

namespace {

// The cluster starts at the first call and is shared by all tests of this program until it exits.
// Data would carry over from one test to the next, so each test that uses it starts with clear().
velmora::test::PostgresCluster& cluster() {
    static velmora::test::PostgresCluster c;
    return c;
}

// Runs the shared lockout cases against PostgreSQL, one test per case.
class PostgresLockout : public ::testing::TestWithParam<LockoutCase> {};

TEST_P(PostgresLockout, SameRulesAsTheDefaultStore) {
    cluster().clear();
    velmora::test::run_lockout_case(cluster().url(), GetParam());
}

INSTANTIATE_TEST_SUITE_P(Cases, PostgresLockout, ::testing::ValuesIn(velmora::test::lockout_cases()),
                         [](const ::testing::TestParamInfo<LockoutCase>& info) {
                             // The label becomes part of the test's name, so labels have to be
                             // unique and made of characters that GoogleTest accepts in names.
                             return std::string(info.param.label);
                         });

std::string credentials(const std::string& user, const std::string& password) {
    return json{{"username", user}, {"password", password}}.dump();
}

TEST(PostgresStore, InstancesShareAccountsTokensAndFailures) {
    cluster().clear();
    // Declared before the stores, so that it outlives both of them.
    std::atomic<long long> offset{0};
    auto settings = velmora::test::lockout_settings(offset);
    // Two instances starting at once both bring the schema up to date.
    auto start = [&] { return std::make_unique<velmora::service::AccountStore>(cluster().url(), settings); };
    // std::launch::async gives each constructor a thread of its own, so the two really overlap;
    // get() passes on an exception from either.
    auto a_started = std::async(std::launch::async, start), b_started = std::async(std::launch::async, start);
    auto a = a_started.get(), b = b_started.get();

    EXPECT_EQ(a->register_account(credentials("alice", "secret1")).status, 201);
    // The conflict shows that b sees the account that was registered through a.
    EXPECT_EQ(b->register_account(credentials("alice", "other-secret")).status, 409);
    auto login = b->login(credentials("alice", "secret1"), "10.0.0.1");
    ASSERT_EQ(login.status, 200);
    // The token is issued by b, accepted and then ended by a, and after that refused by b, so
    // neither instance may rely on a private copy of it.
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

// After the database restarts, every connection an instance had pooled is gone:
// each request is still answered as if nothing had happened.
TEST(PostgresStore, AfterTheDatabaseRestartsEveryRequestIsAnswered) {
    cluster().clear();
    velmora::service::Settings settings;
    settings.database_url = cluster().url();
    velmora::test::RunningService service(settings);
    ASSERT_EQ(service.post_json("/api/auth/register", credentials("alice", "secret1")).status, 201);
    auto login = service.post_json("/api/auth/login", credentials("alice", "secret1"));
    ASSERT_EQ(login.status, 200);
    const velmora::http::Headers bearer = {
        {"Authorization", "Bearer " + json::parse(login.body).at("token").get<std::string>()}};

    // Enough at once that the instance holds several connections.
    auto verify_all = [&] {
        std::vector<std::future<long>> answers;
        for (int i = 0; i < 16; ++i)
            answers.push_back(std::async(std::launch::async, [&] {
                return service.request("POST", "/api/auth/verify", std::string(), bearer).status;
            }));
        std::map<long, int> statuses;
        for (auto& a : answers) ++statuses[a.get()];
        return statuses;
    };
    EXPECT_EQ(verify_all(), (std::map<long, int>{{200, 16}}));
    // The round before has made the instance open its connections, and the restart ends them, so
    // the next round begins with connections that no longer work.
    cluster().restart();
    EXPECT_EQ(verify_all(), (std::map<long, int>{{200, 16}}));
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
        // The frozen-database test relies on this limit: its 503 answers have to arrive well
        // within the bounds it measures.
        s.accounts.database_timeout = std::chrono::seconds(2);  // for the frozen database
        // With 0 the instances do not compete for one fixed port; tests read the port in use from
        // ops_port().
        s.ops_port = 0;
        return s;
    }

    // Some initialisers do more than set their member: the cluster is cleared before an instance
    // opens its store, and the releases folder is created before the first instance gets it. The
    // instances have to run before nginx, which is given their ports, and the two rate variables
    // have to be set before its start script inherits them.
    BehindNginx()
        : SampleInstallation(3 * 1024 * 1024),
          releases((cluster().clear(), work / "releases")),
          auth_rate("VELMORA_AUTH_RATE", "100000r/s"),
          auth_burst("VELMORA_AUTH_BURST", "100000"),
          first((fs::create_directories(releases), instance_settings(releases))),
          second(instance_settings(releases)),
          nginx(releases, {first.port(), second.port()}),
          home("HOME", (work / "home").u8string()),
          data_home("XDG_DATA_HOME", (work / "home" / "data").u8string()) {
        fs::create_directories(work / "home");
        // Comes last, because the address is known only once nginx has started.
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
        // Redirects are returned as they are, so that a test sees the answer nginx itself gave.
        r.follow_redirects = false;
        return velmora::http::perform(r);
    }

    // Members are initialised in the order of declaration, whatever the constructor's list says,
    // so this order carries the dependencies described there. Destruction runs the other way:
    // nginx stops before the instances behind it.
    fs::path releases;
    // Every client of these tests is 127.0.0.1: nginx's limit of the account calls per address is lifted.
    velmora::test::ScopedEnv auth_rate, auth_burst;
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

    // Starts a third of the way in: for 3,000,000 bytes the request is "bytes=1000000-" and the
    // expected answer "bytes 1000000-2999999/3000000", since the last position is inclusive.
    const std::size_t from = bytes.size() / 3;
    auto resumed = request("GET", path, {{"Range", "bytes=" + std::to_string(from) + "-"}});
    EXPECT_EQ(resumed.status, 206);
    EXPECT_EQ(
        resumed.header("content-range"),
        "bytes " + std::to_string(from) + "-" + std::to_string(bytes.size() - 1) + "/" + std::to_string(bytes.size()));
    // The digest describes the whole package, so the partial answer has to carry the same value as
    // the HEAD answer.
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
    // Asked without nginx in between, the instance shows the hand-over: the internal path and the
    // digest in headers, and no body.
    auto direct = first.request("GET", path);
    EXPECT_EQ(direct.header("x-accel-redirect"), "/_velmora_packages/Velmora-1.0.0.zip");
    EXPECT_EQ(direct.header("repr-digest"), digest);
    EXPECT_TRUE(direct.body.empty());
    // For HEAD the instance still has to give the package's real length, although it does not send
    // the bytes itself.
    EXPECT_EQ(first.request("HEAD", path).header("content-length"), std::to_string(bytes.size()));

    // The launcher's own package goes the same way.
    velmora::test::write_file(work / "launcher" / "velmora-launcher", bytes.substr(0, 100000));
    velmora::release::make_launcher_package(work / "launcher", "1.0.1", "linux", releases);
    const std::string launcher = velmora::test::read_file(releases / "velmora-launcher-1.0.1-linux.zip");
    const std::string launcher_path = "/api/launcher/velmora-launcher-1.0.1-linux.zip";
    auto part = request("GET", launcher_path, {{"Range", "bytes=10-"}});
    EXPECT_EQ(part.status, 206);
    EXPECT_TRUE(part.body == launcher.substr(10)) << part.body.size();
    EXPECT_EQ(first.request("GET", launcher_path).header("x-accel-redirect"),
              "/_velmora_packages/velmora-launcher-1.0.1-linux.zip");
}

TEST_F(BehindNginx, TheLaunchersWholeFlow) {
    velmora::release::make_full_package(work / "1.0.0", "1.0.0", releases);

    velmora::AuthService auth(nginx.origin());
    EXPECT_TRUE(auth.register_("alice", "secret1").success);
    auto login = auth.login("alice", "secret1", true);
    ASSERT_TRUE(login.success) << login.message;
    // A new object that has not logged in itself, so verify_token() has to find the token that the
    // login above stored. HOME and XDG_DATA_HOME point into the test's work folder, away from the
    // user's own files.
    EXPECT_TRUE(velmora::AuthService(nginx.origin()).verify_token());

    auto first_run = velmora::check_and_download_main_program([](int, int, const std::string&) {});
    ASSERT_TRUE(first_run.first);
    auto expected = velmora::test::file_contents(work / "1.0.0");
    // The release tree has no version.txt; provisioning adds it, so it has to be added to the
    // expected files too.
    expected["version.txt"] = "1.0.0";
    EXPECT_EQ(velmora::test::file_contents(install), expected);

    // Published only now, so that the first run had 1.0.0 as the newest version to install.
    velmora::release::make_full_package(work / "1.1.0", "1.1.0", releases);
    velmora::release::make_patch_package(work / "1.0.0", work / "1.1.0", "1.0.0", "1.1.0", releases);
    velmora::test::CaptureStdout out;
    auto second_run = velmora::check_and_download_main_program([](int, int, const std::string&) {});
    ASSERT_TRUE(second_run.first);
    // A full install would leave the same files, so this message is what shows that the patch was
    // used.
    EXPECT_NE(out.text().find("[增量更新成功] 从 1.0.0 更新到 1.1.0"), std::string::npos) << out.text();
    expected = velmora::test::file_contents(work / "1.1.0");
    expected["version.txt"] = "1.1.0";
    EXPECT_EQ(velmora::test::file_contents(install), expected);
}

// An attacker's requests that nginx passes on, each carrying a whole second
// request the instance might read as the next on that upstream connection,
// while victims sign in at the same time: nobody gets an answer meant for
// someone else, and no instance ever answers the hidden requests.
TEST_F(BehindNginx, NoRequestIsSmuggledPastARefusedOne) {
    const int victims = 32;
    for (int i = 0; i < victims; ++i)
        ASSERT_EQ(first.post_json("/api/auth/register", credentials("victim" + std::to_string(i), "secret1")).status,
                  201);
    ASSERT_EQ(first.post_json("/api/auth/register", credentials("mallory", "secret1")).status, 201);

    const std::string mallory = credentials("mallory", "secret1");
    // Two complete requests in one string: a valid login for mallory and a GET for /smuggled. If
    // an instance read them as requests, the first would produce a token and the second a line in
    // its log, and both are checked at the end.
    const std::string hidden =
        "POST /api/auth/login HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
        "Content-Length: " +
        std::to_string(mallory.size()) + "\r\n\r\n" + mallory + "GET /smuggled HTTP/1.1\r\nHost: localhost\r\n\r\n";
    // The outer Content-Length matches the hidden text exactly, so the hidden requests are
    // properly the body of the outer one. They become requests only for a reader that answers
    // without consuming that body and goes on reading the connection.
    auto carrying = [&](const std::string& line, const std::string& header) {
        return line + "\r\nHost: localhost\r\n" + header + "Content-Length: " + std::to_string(hidden.size()) +
               "\r\n\r\n" + hidden;
    };
    // Each shape gives a different occasion to answer without using the body: a query or a header
    // of 10,240 bytes, a GET that has a body, an odd Range, a Content-Encoding, and a registration
    // whose body is not JSON.
    const std::vector<std::string> shapes = {
        carrying("GET /api/version/check?" + std::string(10 * 1024, 'a') + " HTTP/1.1", ""),
        carrying("GET /api/version/check HTTP/1.1", "X-Big: " + std::string(10 * 1024, 'a') + "\r\n"),
        carrying("GET /api/version/check HTTP/1.1", ""),
        carrying("POST /api/auth/verify HTTP/1.1", "Range: pages=1\r\n"),
        carrying("POST /api/auth/verify HTTP/1.1", "Content-Encoding: gzip\r\n"),
        carrying("POST /api/auth/register HTTP/1.1", "Content-Type: application/json\r\n"),
    };
    // Takes what follows the last colon of the origin, so an origin ending in ":8443" gives 8443.
    const int nginx_port = std::stoi(nginx.origin().substr(nginx.origin().rfind(':') + 1));

    std::atomic<bool> stop{false};
    std::atomic<int> victim_logins{0}, misdirected{0}, refused{0}, attacker_tokens{0};
    std::vector<std::string> wrong;
    // Guards wrong, which all victim threads may append to; the counters are atomic and need no
    // lock.
    std::mutex wrong_mutex;
    std::vector<std::thread> threads;
    for (int i = 0; i < victims; ++i) {
        threads.emplace_back([&, i] {
            const std::string name = "victim" + std::to_string(i);
            // stop is looked at between requests only, so a login under way is finished and
            // counted, which the comparison with the logs relies on.
            while (!stop) {
                velmora::http::Request r;
                r.method = "POST";
                r.url = nginx.origin() + "/api/auth/login";
                r.headers = {{"Content-Type", "application/json"}};
                r.body = credentials(name, "secret1");
                auto answer = velmora::http::perform(r);
                // With false as the third argument, text that is not JSON gives a discarded value
                // instead of an exception, which would end the program from this thread. It is no
                // object, so it is counted as misdirected.
                json body = json::parse(answer.body, nullptr, false);
                // A 200 is not enough: the answer has to carry the name of the victim who asked.
                if (answer.status == 200 && body.is_object() && body.value("username", "") == name) {
                    ++victim_logins;
                } else if (answer.status == 503 && body.is_object() &&
                           (body.value("error", "") == "服务器繁忙，请稍后再试" ||
                            body.value("error", "") == "服务暂时不可用，请稍后再试")) {
                    // The instance's own answer to load (no hash slot or store in time), which a
                    // slow disk under the throwaway cluster brings about; it is no misdirection.
                    ++refused;
                } else {
                    ++misdirected;
                    std::lock_guard<std::mutex> lock(wrong_mutex);
                    wrong.push_back(name + ": " + std::to_string(answer.status) + " " + answer.body.substr(0, 200));
                }
            }
        });
    }
    for (int a = 0; a < 3; ++a) {
        threads.emplace_back([&, a] {
            // The threads start at different shapes and step through all six, thread 2 for example
            // with 2, 3, 4, 5, 0, 1. A new connection is opened for each round.
            for (std::size_t n = static_cast<std::size_t>(a); !stop; ++n) {
                velmora::test::RawTlsClient attacker(nginx_port);
                attacker.send(shapes[n % shapes.size()]);
                // An ordinary request follows on the same connection, so that an answer left over
                // from the hidden login would have a request to be matched with.
                attacker.send("GET /api/version/check HTTP/1.1\r\nHost: localhost\r\n\r\n");
                // Neither request on this connection is a login, so a token in the replies could
                // only come from the hidden one.
                if (attacker.receive_all(std::chrono::milliseconds(500)).find("\"token\"") != std::string::npos)
                    ++attacker_tokens;
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::seconds(4));
    stop = true;
    for (auto& t : threads) t.join();

    // More successes than victims means that the logins went on alongside the other traffic and
    // did not stop after one round.
    EXPECT_GT(victim_logins.load(), victims);
    EXPECT_EQ(misdirected.load(), 0) << (wrong.empty() ? std::string() : wrong.front());
    EXPECT_EQ(attacker_tokens.load(), 0);
    // Each victim's login reached an instance once, and nothing else was read as a login.
    std::size_t logins = 0;
    for (auto* instance : {&first, &second}) {
        const auto lines = instance->log_lines();
        EXPECT_TRUE(std::none_of(lines.begin(), lines.end(),
                                 [](const std::string& l) { return l.find("/smuggled") != std::string::npos; }));
        logins += instance->requests_for("POST /api/auth/login");
    }
    // Every attempt of a victim ended in one of the three counters, so with 200 successes and 3
    // refusals the two logs together have to show 203 logins. A hidden login read by an instance
    // would make the logs show more.
    EXPECT_EQ(logins, static_cast<std::size_t>(victim_logins + misdirected + refused));
}

// A database that stops answering: the instances answer 503 within their time
// for the store, well before nginx gives up on them, so nginx keeps both in its
// pool; what needs no database is served all the while, and once the database
// answers again so is everything else.
TEST_F(BehindNginx, AFrozenDatabaseIsAnsweredAtOnceAndEmptiesNoPool) {
    // Ten bytes are enough: the version check needs a package with this name, and nothing here
    // unpacks it.
    std::ofstream(releases / "Velmora-1.0.0.zip", std::ios::binary) << "0123456789";
    ASSERT_EQ(first.post_json("/api/auth/register", credentials("alice", "secret1")).status, 201);
    auto login = [&] {
        velmora::http::Request r;
        r.method = "POST";
        r.url = nginx.origin() + "/api/auth/login";
        r.headers = {{"Content-Type", "application/json"}};
        r.body = credentials("alice", "secret1");
        return velmora::http::perform(r);
    };
    // Shows that a login works from end to end before the freeze, so that the 503 answers below
    // come from the freeze.
    ASSERT_EQ(login().status, 200);

    // The cluster is shared, so it must not stay frozen when this test ends early through a failed
    // ASSERT_ or an exception. The second thaw after a normal run has no effect, because SIGCONT
    // does nothing to a running process.
    struct Thaw {
        ~Thaw() { cluster().thaw(); }
    } thaw_at_the_end;
    cluster().freeze();
    const auto frozen = std::chrono::steady_clock::now();
    std::vector<std::future<velmora::http::Response>> logins;
    // Sent at once, so that several logins are waiting for the database at the same time.
    for (int i = 0; i < 6; ++i) logins.push_back(std::async(std::launch::async, login));
    for (auto& l : logins) {
        auto answer = l.get();
        EXPECT_EQ(answer.status, 503) << answer.body.substr(0, 200);
        EXPECT_EQ(answer.header("retry-after"), "5");
    }
    // The instances give up on the store after 2 seconds; 10 leaves room for logins that queue
    // behind others.
    EXPECT_LT(std::chrono::steady_clock::now() - frozen, std::chrono::seconds(10));
    for (int i = 0; i < 10; ++i) EXPECT_EQ(request("GET", "/api/version/check").status, 200);
    const auto asked = std::chrono::steady_clock::now();
    // The health call asks the store too, so it reports 503 during the freeze, and within 3
    // seconds because the same 2-second limit applies.
    EXPECT_EQ(velmora::test::status_of(velmora::test::plain_get(first.ops_port(), "/healthz")), 503);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(3));

    cluster().thaw();
    for (int i = 0; i < 10; ++i) EXPECT_EQ(login().status, 200) << i;
    const std::string errors = velmora::test::read_file(nginx.error_log());
    // nginx writes this message when it considers all servers of a group unavailable, so its
    // absence shows that the 503 answers did not count against the instances.
    EXPECT_EQ(errors.find("no live upstreams"), std::string::npos) << errors;
}

// Each instance answers its operators on a port of its own, on loopback: whether
// it and its store answer, and its counters. nginx passes neither call on.
TEST_F(BehindNginx, OperatorsReadHealthAndMetricsOnTheInstancesOwnPort) {
    ASSERT_EQ(first.post_json("/api/auth/register", credentials("alice", "secret1")).status, 201);
    // One good and one failed login go through nginx, which may send them to either instance.
    velmora::AuthService auth(nginx.origin());
    ASSERT_TRUE(auth.login("alice", "secret1", false).success);
    EXPECT_FALSE(auth.login("alice", "wrong-password", false).success);

    // The sum over both instances, because a single instance's counters depend on where nginx sent
    // each login.
    std::map<std::string, int> logins;
    for (auto* instance : {&first, &second}) {
        ASSERT_GT(instance->ops_port(), 0);
        const std::string health = velmora::test::plain_get(instance->ops_port(), "/healthz");
        EXPECT_EQ(velmora::test::status_of(health), 200) << health;
        EXPECT_EQ(json::parse(velmora::test::body_of(health)).at("status"), "ok");

        const std::string metrics = velmora::test::plain_get(instance->ops_port(), "/metrics");
        EXPECT_EQ(velmora::test::status_of(metrics), 200);
        EXPECT_NE(metrics.find("Content-Type: text/plain; version=0.0.4"), std::string::npos);
        // Entries that end in a space check only that the series exists, since its value varies;
        // those that end in 0 also check the value.
        for (const char* line :
             {"# TYPE velmora_requests_total counter", "# TYPE velmora_request_duration_seconds histogram",
              "velmora_request_duration_seconds_bucket{le=\"+Inf\"} ", "velmora_open_connections ",
              "velmora_password_hash_queue_depth 0", "velmora_refusals_total{reason=\"per_address_cap\"} 0",
              "velmora_refusals_total{reason=\"deadline\"} "})
            EXPECT_NE(metrics.find(line), std::string::npos) << line;
        for (const char* outcome : {"ok", "wrong", "locked"}) {
            // The name includes the space before the value, so std::stoi starts at the number and
            // stops at the end of the line: a line ending in "} 1" adds 1.
            const std::string name = std::string("velmora_logins_total{outcome=\"") + outcome + "\"} ";
            const auto at = metrics.find(name);
            ASSERT_NE(at, std::string::npos) << name;
            logins[outcome] += std::stoi(metrics.substr(at + name.size()));
        }
        EXPECT_EQ(instance->request("GET", "/metrics").status, 404);  // not on the service's own port
    }
    // The whole map is compared, so a login counted twice or under a second outcome fails as well.
    EXPECT_EQ(logins, (std::map<std::string, int>{{"locked", 0}, {"ok", 1}, {"wrong", 1}}));

    EXPECT_EQ(request("GET", "/healthz").status, 404);
    EXPECT_EQ(request("GET", "/metrics").status, 404);
}

}  // namespace
