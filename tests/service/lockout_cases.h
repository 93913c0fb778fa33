#pragma once
// Who may try a password when, after which failures: each case a script of
// logins against an AccountStore, run on each kind of store.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <string>
#include <vector>

#include "service/store/accounts.h"

namespace velmora::test {

struct LoginStep {
    const char* user;
    const char* password;  // "secret1" is the right one for every account
    const char* address;
    int status;  // expected answer
    int repeat = 1;
    int advance = 0;  // seconds the clock moves first
};

struct LockoutCase {
    const char* label;
    std::vector<LoginStep> steps;
};

inline void PrintTo(const LockoutCase& c, std::ostream* out) { *out << c.label; }

// Limits of the cases: 3 per account and address, 6 per address, 8 per account;
// failures count for 15 minutes, a lock lasts 10.
inline service::AccountSettings lockout_settings(std::atomic<long long>& offset) {
    service::AccountSettings s;
    s.pwhash_opslimit = 1;
    s.pwhash_memlimit = 8192;
    s.max_failures_per_pair = 3;
    s.max_failures_per_address = 6;
    s.max_failures_per_account = 8;
    s.failure_window = std::chrono::minutes(15);
    s.lockout = std::chrono::minutes(10);
    s.clock = [&offset] { return std::chrono::system_clock::now() + std::chrono::seconds(offset.load()); };
    return s;
}

inline const std::vector<LockoutCase>& lockout_cases() {
    const char* bad = "wrong-password";
    static const std::vector<LockoutCase> cases = {
        {"an_attacker_locks_only_his_own_address",
         {{"alice", bad, "10.0.0.66", 401, 3},
          {"alice", "secret1", "10.0.0.66", 429},
          {"alice", "secret1", "10.0.0.1", 200}}},
        {"many_addresses_lock_the_account_except_where_it_signed_in_before",
         {{"alice", "secret1", "10.0.0.1", 200},
          {"alice", bad, "10.1.0.1", 401, 2},
          {"alice", bad, "10.1.0.2", 401, 2},
          {"alice", bad, "10.1.0.3", 401, 2},
          {"alice", bad, "10.1.0.4", 401, 2},
          {"alice", "secret1", "10.9.9.9", 429},
          {"alice", bad, "10.9.9.9", 429},
          {"alice", "secret1", "10.0.0.1", 200},
          {"bob", "secret1", "10.9.9.9", 200}}},
        // One address (a NAT, say) locked by someone guessing across accounts: whoever signed in there before
        // still gets in with the right password, and is still counted for wrong ones.
        {"a_locked_address_still_lets_in_accounts_that_signed_in_there",
         {{"alice", "secret1", "10.0.0.5", 200},
          {"nobody-1", bad, "10.0.0.5", 401, 3},
          {"nobody-2", bad, "10.0.0.5", 401, 3},
          {"bob", "secret1", "10.0.0.5", 429},
          {"alice", "secret1", "10.0.0.5", 200},
          {"alice", bad, "10.0.0.5", 401, 3},
          {"alice", "secret1", "10.0.0.5", 429}}},
        {"one_address_guessing_across_accounts_is_locked",
         {{"alice", bad, "10.0.0.66", 401, 2},
          {"bob", bad, "10.0.0.66", 401, 2},
          {"nobody-1", bad, "10.0.0.66", 401},
          {"nobody-2", bad, "10.0.0.66", 401},
          {"bob", "secret1", "10.0.0.66", 429},
          {"bob", "secret1", "10.0.0.2", 200}}},
        {"locks_expire",
         {{"alice", bad, "10.0.0.66", 401, 3},
          {"alice", "secret1", "10.0.0.66", 429, 1, 9 * 60},
          {"alice", "secret1", "10.0.0.66", 200, 1, 61}}},
        {"a_success_clears_the_count_of_its_address",
         {{"alice", bad, "10.0.0.1", 401, 2},
          {"alice", "secret1", "10.0.0.1", 200},
          {"alice", bad, "10.0.0.1", 401, 2},
          {"alice", "secret1", "10.0.0.1", 200}}},
        {"failures_outside_the_window_do_not_add_up",
         {{"alice", bad, "10.0.0.66", 401, 2},
          {"alice", bad, "10.0.0.66", 401, 2, 16 * 60},
          {"alice", "secret1", "10.0.0.66", 200}}},
        {"unknown_and_odd_names_are_counted_too",
         {{"no\\u0000body", bad, "10.0.0.66", 401, 3}, {"no\\u0000body", bad, "10.0.0.66", 429}}},
    };
    return cases;
}

// Runs one case against a store at `database` (emptied beforehand by the caller).
inline void run_lockout_case(const std::string& database, const LockoutCase& c) {
    std::atomic<long long> offset{0};
    service::AccountStore store(database, lockout_settings(offset));
    for (const char* user : {"alice", "bob"})
        ASSERT_EQ(store.register_account(nlohmann::json{{"username", user}, {"password", "secret1"}}.dump()).status,
                  201);
    int n = 0;
    for (const auto& step : c.steps) {
        offset += step.advance;
        for (int i = 0; i < step.repeat; ++i) {
            ++n;
            std::string body =
                std::string(R"({"username":")") + step.user + R"(","password":")" + step.password + "\"}";
            auto answer = store.login(body, step.address);
            EXPECT_EQ(answer.status, step.status) << "login " << n << ": " << step.user << " from " << step.address;
            if (answer.status == 429) {
                EXPECT_TRUE(answer.retry_after && *answer.retry_after > 0);
                const std::string text = answer.body.value("error", "");
                EXPECT_NE(text.find("分钟后再试"), std::string::npos) << text;
            }
        }
    }
}

}  // namespace velmora::test
