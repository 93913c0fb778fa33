#pragma once
// Accounts, passwords and tokens of the reference service, independent of HTTP.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/store/hash_gate.h"
#include "service/store/sql_database.h"

namespace velmora::service {

using Clock = std::function<std::chrono::system_clock::time_point()>;

struct AccountSettings {
    std::chrono::seconds token_lifetime{std::chrono::hours(24 * 30)};
    // Argon2id cost; tests use libsodium's minimum (1 and 8192).
    unsigned long long pwhash_opslimit = 2;             // crypto_pwhash_OPSLIMIT_INTERACTIVE
    std::size_t pwhash_memlimit = 64u * 1024u * 1024u;  // crypto_pwhash_MEMLIMIT_INTERACTIVE
    // Password hashes at once, each taking pwhash_memlimit (0: one per core this
    // process may run on); how many calls more may wait for one (absent: twice
    // as many), and for how long. Beyond that a call is answered 503.
    std::size_t max_concurrent_hashes = 0;
    std::optional<std::size_t> max_waiting_hashes;
    std::chrono::milliseconds max_hash_wait{2000};
    // Failed logins within failure_window that lock for lockout: one account from
    // one address (that pair only), any accounts from one address (that address),
    // and one account from anywhere (except from addresses it signed in from before).
    int max_failures_per_pair = 5;
    int max_failures_per_address = 20;
    int max_failures_per_account = 50;
    std::chrono::seconds failure_window{15 * 60};
    std::chrono::seconds lockout{15 * 60};
    // The longest one call to the store may take, a wait for a connection or a
    // lock included, before the request is answered 503: below nginx's 30 s for
    // an answer, so that a slow database never looks like a dead instance.
    std::chrono::milliseconds database_timeout{5000};
    // Bounds of the stored login state.
    long long max_failure_entries = 100000;
    long long known_addresses_per_account = 32;
    Clock clock;  // empty: the system clock
};

// An answer ready to be sent: status, JSON body, and for 429 and 503 the seconds to wait.
struct ApiAnswer {
    int status = 500;
    nlohmann::json body;
    std::optional<long long> retry_after;
};

class AccountStore {
public:
    // Opens the store (a SQLite file, or a PostgreSQL URL) and brings its schema
    // up to date. Throws std::runtime_error.
    AccountStore(const std::string& database, AccountSettings settings);
    ~AccountStore();
    AccountStore(const AccountStore&) = delete;
    AccountStore& operator=(const AccountStore&) = delete;

    ApiAnswer register_account(const std::string& body);
    ApiAnswer login(const std::string& body, const std::string& address);
    ApiAnswer verify(const std::optional<std::string>& authorization);
    ApiAnswer change_password(const std::optional<std::string>& authorization, const std::string& body,
                              const std::string& address);
    ApiAnswer logout(const std::optional<std::string>& authorization);
    // Whether the store answers within the time given.
    bool reachable(std::chrono::milliseconds within) { return db_->ping(within); }

    // Password hashes running, and calls waiting for one.
    std::size_t hashes_running() const { return hashes_.running(); }
    std::size_t hashes_waiting() const { return hashes_.waiting(); }

private:
    struct Account {
        long long id = 0;
        std::string name;
    };
    struct FailureKeys {
        std::string pair, account, address;
    };

    long long now() const;
    // Seconds left of the longest lock that holds this name at this address.
    std::optional<long long> locked_for(const FailureKeys& keys, bool known_address);
    void record_failures(const FailureKeys& keys);
    std::vector<SqlStatement> failure_statements(const std::string& key, int limit, long long t) const;
    bool is_known_address(long long account_id, const std::string& address);
    std::string hash_password(const std::string& password) const;
    // The account of a valid bearer header, and the token's digest.
    std::optional<Account> account_for(const std::optional<std::string>& authorization, std::string* digest_out);
    // Stores a new token after a successful login and answers it.
    std::string sign_in(long long account_id, const FailureKeys& keys, const std::string& address);

    AccountSettings settings_;
    HashGate hashes_;
    std::unique_ptr<SqlDatabase> db_;
    std::string dummy_hash_;  // verified against when the account does not exist
    std::atomic<unsigned long long> failures_since_trim_{0};
};

}  // namespace velmora::service
