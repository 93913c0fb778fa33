#pragma once
// Accounts, passwords and tokens of the reference service, independent of HTTP.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

struct sqlite3;

namespace velmora::service {

using Clock = std::function<std::chrono::system_clock::time_point()>;

struct AccountSettings {
    std::chrono::seconds token_lifetime{std::chrono::hours(24 * 30)};
    // Argon2id cost; tests use libsodium's minimum (1 and 8192).
    unsigned long long pwhash_opslimit = 2;             // crypto_pwhash_OPSLIMIT_INTERACTIVE
    std::size_t pwhash_memlimit = 64u * 1024u * 1024u;  // crypto_pwhash_MEMLIMIT_INTERACTIVE
    // Failed logins within failure_window that lock an account or an address for lockout.
    int max_failures_per_account = 5;
    int max_failures_per_address = 20;
    std::chrono::seconds failure_window{15 * 60};
    std::chrono::seconds lockout{15 * 60};
    Clock clock;  // empty: the system clock
};

// An answer ready to be sent: status, JSON body, and for 429 the seconds to wait.
struct ApiAnswer {
    int status = 500;
    nlohmann::json body;
    std::optional<long long> retry_after;
};

class AccountStore {
public:
    // Opens or creates the SQLite file. Throws std::runtime_error.
    AccountStore(const std::filesystem::path& database, AccountSettings settings);
    ~AccountStore();
    AccountStore(const AccountStore&) = delete;
    AccountStore& operator=(const AccountStore&) = delete;

    ApiAnswer register_account(const std::string& body);
    ApiAnswer login(const std::string& body, const std::string& address);
    ApiAnswer verify(const std::optional<std::string>& authorization);
    ApiAnswer change_password(const std::optional<std::string>& authorization, const std::string& body,
                              const std::string& address);

private:
    struct Failures {
        int count = 0;
        std::chrono::system_clock::time_point window_start;
        std::chrono::system_clock::time_point locked_until;
    };

    std::chrono::system_clock::time_point now() const;
    std::optional<long long> locked_for(const std::string& key);
    void record_failure(const std::string& key, int limit);
    void forget_failures(const std::string& key);
    std::string hash_password(const std::string& password) const;
    // Account id and name for a valid bearer header.
    std::optional<std::pair<long long, std::string>> account_for(const std::optional<std::string>& authorization,
                                                                 std::string* digest_out);
    std::string issue_token(long long account_id);

    AccountSettings settings_;
    sqlite3* db_ = nullptr;
    std::mutex db_mutex_;
    std::mutex failures_mutex_;
    std::map<std::string, Failures> failures_;
    std::string dummy_hash_;  // verified against when the account does not exist
};

}  // namespace velmora::service
