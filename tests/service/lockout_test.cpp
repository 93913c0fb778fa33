// The login-failure policy on the default store, and the bound on its size.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "lockout_cases.h"
#include "test_https_server.h"

namespace {

using velmora::test::LockoutCase;

class Lockout : public ::testing::TestWithParam<LockoutCase> {};

TEST_P(Lockout, Sqlite) {
    velmora::test::TempDir dir;
    velmora::test::run_lockout_case((dir / "accounts.db").u8string(), GetParam());
}

INSTANTIATE_TEST_SUITE_P(Cases, Lockout, ::testing::ValuesIn(velmora::test::lockout_cases()),
                         [](const ::testing::TestParamInfo<LockoutCase>& info) {
                             return std::string(info.param.label);
                         });

long long failure_rows(const std::filesystem::path& db) {
    sqlite3* h = nullptr;
    sqlite3_open(db.u8string().c_str(), &h);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(h, "SELECT count(*), coalesce(max(length(key)), 0) FROM login_failures", -1, &s, nullptr);
    sqlite3_step(s);
    long long n = sqlite3_column_int64(s, 0), longest = sqlite3_column_int64(s, 1);
    sqlite3_finalize(s);
    sqlite3_close(h);
    EXPECT_LE(longest, 32);
    return n;
}

TEST(LockoutState, LongNamesAndManyFailuresStayWithinTheCap) {
    velmora::test::TempDir dir;
    std::atomic<long long> offset{0};
    auto settings = velmora::test::lockout_settings(offset);
    settings.max_failures_per_address = 1000000;
    settings.max_failure_entries = 40;
    velmora::service::AccountStore store((dir / "accounts.db").u8string(), settings);
    for (int i = 0; i < 30; ++i) {
        std::string name = std::to_string(i) + std::string(60 * 1024, 'n');
        auto answer = store.login(nlohmann::json{{"username", name}, {"password", "wrong-password"}}.dump(),
                                  "10.0.0." + std::to_string(i % 3));
        EXPECT_EQ(answer.status, 401);
    }
    EXPECT_LE(failure_rows(dir / "accounts.db"), 40);

    // A lock is what goes last when the state is full.
    settings.max_failures_per_pair = 1;
    velmora::service::AccountStore strict((dir / "accounts.db").u8string(), settings);
    ASSERT_EQ(strict.register_account(R"({"username":"alice","password":"secret1"})").status, 201);
    EXPECT_EQ(strict.login(R"({"username":"alice","password":"wrong-password"})", "10.0.0.66").status, 401);
    for (int i = 0; i < 30; ++i)
        strict.login(nlohmann::json{{"username", "n" + std::to_string(i)}, {"password", "x"}}.dump(), "10.0.0.7");
    EXPECT_EQ(strict.login(R"({"username":"alice","password":"secret1"})", "10.0.0.66").status, 429);
    EXPECT_LE(failure_rows(dir / "accounts.db"), 40);
}

// The store at its cap while others' failures flood in: the entries that go are
// those whose latest failure is oldest, so a guesser who keeps guessing keeps his
// count, and once locked stays locked.
TEST(LockoutState, AGuesserKeepsHisCountAndHisLockWhileAFloodFillsTheCap) {
    velmora::test::TempDir dir;
    std::atomic<long long> offset{0};
    auto settings = velmora::test::lockout_settings(offset);  // 3 failures per account and address
    settings.max_failures_per_address = 1000000;
    settings.max_failure_entries = 40;
    velmora::service::AccountStore store((dir / "accounts.db").u8string(), settings);
    ASSERT_EQ(store.register_account(R"({"username":"alice","password":"secret1"})").status, 201);

    int flooded = 0;
    std::vector<int> guesses;
    for (int round = 0; round < 6; ++round) {
        offset += 1;
        guesses.push_back(store.login(R"({"username":"alice","password":"wrong-password"})", "10.0.0.66").status);
        // Ten failures of others, thirty entries, each a second later than the one before.
        for (int i = 0; i < 10; ++i, ++flooded) {
            offset += 1;
            const std::string name = "flood-" + std::to_string(flooded);
            store.login(nlohmann::json{{"username", name}, {"password", "x"}}.dump(),
                        "10.1." + std::to_string(flooded / 250) + "." + std::to_string(flooded % 250));
        }
        EXPECT_LE(failure_rows(dir / "accounts.db"), 40);
    }
    EXPECT_EQ(guesses, (std::vector<int>{401, 401, 401, 429, 429, 429}));
    EXPECT_EQ(store.login(R"({"username":"alice","password":"secret1"})", "10.0.0.66").status, 429);
    EXPECT_EQ(store.login(R"({"username":"alice","password":"secret1"})", "10.0.0.1").status, 200);
}

// SQLite's write-ahead log keeps its largest size after a checkpoint unless it
// is cut back: the store cuts it once it has grown past 1,000 pages.
TEST(LockoutState, TheWriteAheadLogIsCutBackOnceItHasGrown) {
    velmora::test::TempDir dir;
    std::atomic<long long> offset{0};
    auto settings = velmora::test::lockout_settings(offset);
    settings.max_failures_per_pair = settings.max_failures_per_address = settings.max_failures_per_account = 1000000;
    const auto db = dir / "accounts.db";
    velmora::service::AccountStore store(db.u8string(), settings);
    const auto wal = std::filesystem::path(db.u8string() + "-wal");
    std::uintmax_t largest = 0, last = 0;
    bool cut = false;
    for (int i = 0; i < 5000 && !cut; ++i) {
        store.login(nlohmann::json{{"username", "n" + std::to_string(i)}, {"password", "x"}}.dump(), "10.0.0.7");
        std::error_code ec;
        const std::uintmax_t size = std::filesystem::file_size(wal, ec);
        if (ec) continue;
        cut = size < last;
        largest = std::max(largest, size);
        last = size;
    }
    EXPECT_TRUE(cut) << "the log stayed at " << last << " bytes";
    EXPECT_LT(largest, std::uintmax_t{1100} * 4096 + 32 * 1024);
}

}  // namespace
