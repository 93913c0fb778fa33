// Password hashes run a few at once, each with its whole Argon2id memory: calls
// beyond them wait a short while, or are answered 503 with Retry-After at once.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <vector>

#include "raw_tls_client.h"
#include "service_fixture.h"

using namespace std::chrono_literals;
using nlohmann::json;
using velmora::test::RawTlsClient;
using velmora::test::RunningService;

namespace {

struct HashingCase {
    const char* label;
    // Two limits on top of each other: `slots` logins hash at the same time, and `waiting` more
    // may queue for up to `wait`.
    std::size_t slots, waiting;
    std::chrono::milliseconds wait;
    bool all_signed_in;
};

void PrintTo(const HashingCase& c, std::ostream* out) { *out << c.label; }

class PasswordHashing : public ::testing::TestWithParam<HashingCase> {};

TEST_P(PasswordHashing, LoginsAtOnce) {
    velmora::service::Settings settings;
    // Enough work per hash that the logins below all arrive while the first runs.
    settings.accounts.pwhash_opslimit = 3;
    // In bytes, 32 MiB for one running hash.
    settings.accounts.pwhash_memlimit = 32 * 1024 * 1024;
    settings.accounts.max_concurrent_hashes = GetParam().slots;
    settings.accounts.max_waiting_hashes = GetParam().waiting;
    settings.accounts.max_hash_wait = GetParam().wait;
    settings.ops_port = 0;
    RunningService service(settings);

    constexpr int kLogins = 6;
    std::vector<std::string> requests;
    for (int i = 0; i < kLogins; ++i) {
        const std::string body = json{{"username", "user" + std::to_string(i)}, {"password", "secret1"}}.dump();
        // Registering waits for its answer before the next begins, so these calls never compete
        // for the single slot, even where nothing may wait.
        ASSERT_EQ(service.post_json("/api/auth/register", body).status, 201);
        requests.push_back(
            "POST /api/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            "Content-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body);
    }
    std::vector<std::unique_ptr<RawTlsClient>> clients;
    // All handshakes are done before the first login is sent; otherwise their time would spread
    // the logins out and the gate might never fill.
    for (int i = 0; i < kLogins; ++i) clients.push_back(std::make_unique<RawTlsClient>(service.port()));
    for (int i = 0; i < kLogins; ++i) clients[static_cast<std::size_t>(i)]->send(requests[static_cast<std::size_t>(i)]);

    std::map<int, int> statuses;
    for (auto& client : clients) {
        // Read one after another although they were sent together: an answer that is ready early
        // stays in its socket until its turn.
        const std::string answer = client->receive(30s);
        const int status = velmora::test::status_of(answer);
        ++statuses[status];
        if (status == 503) {
            EXPECT_NE(answer.find("\r\nRetry-After: 1\r\n"), std::string::npos) << answer;
            // The + 4 skips the blank line after the headers. With exceptions off, a body that is
            // not JSON parses to a discarded value, which fails the next check instead of
            // throwing.
            const json body = json::parse(answer.substr(answer.find("\r\n\r\n") + 4), nullptr, false);
            EXPECT_TRUE(body.is_object() && body.contains("error")) << answer;
        }
    }
    if (GetParam().all_signed_in) {
        EXPECT_EQ(statuses[200], kLogins);
    } else {
        // How many get through depends on timing, so only the bounds are fixed; the sum rules out
        // any third status.
        EXPECT_GE(statuses[200], 1);
        EXPECT_GE(statuses[503], 1);
        EXPECT_EQ(statuses[200] + statuses[503], kLogins);
        const std::string metrics = velmora::test::plain_get(service.ops_port(), "/metrics");
        // The line break after the number makes the match exact: a count of 1 must not be found in
        // 12.
        EXPECT_NE(metrics.find("velmora_logins_total{outcome=\"busy\"} " + std::to_string(statuses[503]) + "\n"),
                  std::string::npos)
            << metrics;
    }
}

// Six logins meet one place in the first case, so some are refused; in the second, 1 slot and 6
// waiting places make 7, enough for all.
INSTANTIATE_TEST_SUITE_P(Gate, PasswordHashing,
                         ::testing::Values(HashingCase{"one_slot_and_no_waiting", 1, 0, 2000ms, false},
                                           HashingCase{"one_slot_and_room_to_wait", 1, 6, 30000ms, true}),
                         [](const ::testing::TestParamInfo<HashingCase>& info) {
                             return std::string(info.param.label);
                         });

}  // namespace
