/*
 * Answers account requests from an SQLite database: registration, login, token checks and password
 * changes. Login trades a name and password for a random token; the database keeps only the
 * token's digest, which account_for looks up when a bearer header comes in. Failed passwords are
 * counted in memory per account and per address, so the counts and locks end with the process. One
 * mutex guards the database handle and another the failure map. Neither is recursive, so helpers
 * that lock must be called without that mutex held, and the slow password hashing is done outside
 * both.
 */
#include "server/accounts.h"

#include <sodium.h>
#include <sqlite3.h>

#include <cctype>
#include <initializer_list>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "platform/sha256.h"
#include "platform/ascii_text.h"

namespace velmora::service {
namespace {

using json = nlohmann::json;

const char* const kMalformed = "请求格式错误";
const char* const kBadLogin = "用户名或密码错误";
const char* const kBadToken = "登录已失效，请重新登录";

ApiAnswer error(int status, const std::string& text) { return {status, json{{"error", text}}, std::nullopt}; }

// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx), so "用户名" is 3 although it
// takes 9 bytes.
std::size_t code_points(const std::string& s) {
    std::size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

bool has_control(const std::string& s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

// The named members, when body is a JSON object holding them all as texts.
std::optional<std::vector<std::string>> text_members(const std::string& body, std::initializer_list<const char*> names) {
    // With exceptions off, bad JSON yields a discarded value instead of a throw.
    json value = json::parse(body, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    std::vector<std::string> out;
    // The results follow the order of names, which callers rely on when they index them.
    for (const char* name : names) {
        auto it = value.find(name);
        if (it == value.end() || !it->is_string()) return std::nullopt;
        out.push_back(it->get<std::string>());
    }
    return out;
}

// Owns one prepared statement and finalizes it on destruction. The bind methods return the object,
// so a temporary can be prepared, bound and run in one expression. Parameters count from 1, result
// columns from 0.
class Statement {
public:
    Statement(sqlite3* db, const char* sql) : db_(db) {
        // A throw here skips the destructor, but nothing leaks: SQLite leaves the statement null
        // when preparing fails.
        if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK)
            throw std::runtime_error(std::string("database: ") + sqlite3_errmsg(db));
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(int i, const std::string& text) {
        // SQLITE_TRANSIENT makes SQLite take its own copy, so the caller's text need not outlive
        // the call.
        sqlite3_bind_text(stmt_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Statement& bind_blob(int i, const std::string& bytes) {
        sqlite3_bind_blob(stmt_, i, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Statement& bind(int i, long long v) {
        sqlite3_bind_int64(stmt_, i, v);
        return *this;
    }
    // True while a row is available.
    bool step() {
        int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        throw std::runtime_error(std::string("database: ") + sqlite3_errmsg(db_));
    }
    // Runs to the end; false when a constraint refused it.
    bool run() {
        // A single step is enough for the writes used here, which return no rows.
        int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_DONE || rc == SQLITE_ROW) return true;
        // The low byte is the primary code, so extended codes match too: a UNIQUE violation, 2067,
        // gives 2067 & 0xFF = 19, SQLITE_CONSTRAINT.
        if ((rc & 0xFF) == SQLITE_CONSTRAINT) return false;
        throw std::runtime_error(std::string("database: ") + sqlite3_errmsg(db_));
    }
    long long integer(int col) { return sqlite3_column_int64(stmt_, col); }
    std::string text(int col) {
        // The pointer is fetched before the byte count, as SQLite may convert the value on
        // fetching. A NULL column gives an empty string.
        auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
        return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col))) : std::string();
    }
    std::string blob(int col) {
        auto p = static_cast<const char*>(sqlite3_column_blob(stmt_, col));
        return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col))) : std::string();
    }

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

void exec(sqlite3* db, const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        // The message belongs to SQLite's allocator, so it is copied before being freed.
        std::string text = message ? message : "unknown error";
        sqlite3_free(message);
        throw std::runtime_error("database: " + text);
    }
}

long long seconds_of(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

AccountStore::AccountStore(const std::filesystem::path& database, AccountSettings settings)
    : settings_(std::move(settings)) {
    // Only a negative result is a failure; 1 means the library was already initialized.
    if (sodium_init() < 0) throw std::runtime_error("libsodium cannot start");
    if (sqlite3_open_v2(database.u8string().c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
        // A failed open can still hand back a handle, which carries the error text and must be
        // closed. The destructor does not run when a constructor throws, so this is done here, and
        // again in the catch below.
        std::string text = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        db_ = nullptr;
        throw std::runtime_error("cannot open the accounts database " + database.u8string() + ": " + text);
    }
    std::error_code ec;
    // With ec passed, a refusal does not throw and start-up goes on.
    std::filesystem::permissions(database, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace, ec);
    try {
        // Waits up to 5 seconds for a lock held by another connection before reporting the
        // database as busy.
        sqlite3_busy_timeout(db_, 5000);
        // SQLite applies this per connection, so it must be set at each open; without it, the
        // reference from tokens to accounts may go unenforced.
        exec(db_, "PRAGMA foreign_keys = ON");
        exec(db_,
             "CREATE TABLE IF NOT EXISTS accounts ("
             " id INTEGER PRIMARY KEY,"
             " username TEXT NOT NULL UNIQUE,"
             " password_hash TEXT NOT NULL,"
             " created_at INTEGER NOT NULL)");
        exec(db_,
             "CREATE TABLE IF NOT EXISTS tokens ("
             " digest BLOB PRIMARY KEY,"
             " account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,"
             " expires_at INTEGER NOT NULL)");
        exec(db_, "CREATE INDEX IF NOT EXISTS tokens_by_account ON tokens(account_id)");
    } catch (...) {
        sqlite3_close(db_);
        db_ = nullptr;
        throw;
    }
    // The hash of a random password nobody knows, made with the same cost settings as new
    // accounts, so that login has something to verify for an unknown name.
    std::string random(32, '\0');
    randombytes_buf(random.data(), random.size());
    dummy_hash_ = hash_password(random);
}

AccountStore::~AccountStore() { sqlite3_close(db_); }

std::chrono::system_clock::time_point AccountStore::now() const {
    return settings_.clock ? settings_.clock() : std::chrono::system_clock::now();
}

// The returned text carries algorithm, cost and a fresh random salt, so no salt column is needed
// and hashing one password twice gives different texts. Verifying reads the cost from the text, so
// older hashes keep working after a settings change.
std::string AccountStore::hash_password(const std::string& password) const {
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str_alg(out, password.data(), password.size(), settings_.pwhash_opslimit,
                              settings_.pwhash_memlimit, crypto_pwhash_ALG_ARGON2ID13) != 0)
        throw std::runtime_error("password hashing failed (out of memory)");
    return out;
}

std::optional<long long> AccountStore::locked_for(const std::string& key) {
    std::lock_guard<std::mutex> lock(failures_mutex_);
    auto it = failures_.find(key);
    if (it == failures_.end()) return std::nullopt;
    auto t = now();
    if (it->second.locked_until <= t) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::seconds>(it->second.locked_until - t).count();
    // Less than a second left is cut to 0 by the cast, so 1 is reported instead of telling the
    // client to wait no time.
    return left > 0 ? left : 1;
}

// Counts within a window that starts at the first failure and does not slide. With limit 5, four
// failures only count; the fifth sets the lock and resets the count, so the next failure opens a
// new window.
void AccountStore::record_failure(const std::string& key, int limit) {
    std::lock_guard<std::mutex> lock(failures_mutex_);
    auto t = now();
    if (failures_.size() > 100000) {  // forget what no longer matters
        for (auto it = failures_.begin(); it != failures_.end();) {
            // An entry may go only when it is neither locked nor inside its window; dropping it
            // earlier would lift a lock or lose a count.
            bool stale = it->second.locked_until <= t && t - it->second.window_start > settings_.failure_window;
            it = stale ? failures_.erase(it) : std::next(it);
        }
    }
    Failures& f = failures_[key];
    if (f.count == 0 || t - f.window_start > settings_.failure_window) {
        f.count = 0;
        f.window_start = t;
    }
    if (++f.count >= limit) {
        f.locked_until = t + settings_.lockout;
        f.count = 0;
    }
}

// Keeps an entry that is locked, so a lock set by parallel attempts while this login was being
// verified survives its success.
void AccountStore::forget_failures(const std::string& key) {
    std::lock_guard<std::mutex> lock(failures_mutex_);
    auto it = failures_.find(key);
    if (it != failures_.end() && it->second.locked_until <= now()) failures_.erase(it);
}

// Makes 32 random bytes into 64 lower-case hex digits, the form account_for insists on. Takes
// db_mutex_ itself, so the caller must have released it.
std::string AccountStore::issue_token(long long account_id) {
    unsigned char raw[32];
    randombytes_buf(raw, sizeof raw);
    char hex[sizeof raw * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, raw, sizeof raw);
    sodium_memzero(raw, sizeof raw);
    std::string token(hex, sizeof raw * 2);
    sodium_memzero(hex, sizeof hex);
    long long t = seconds_of(now());
    std::lock_guard<std::mutex> lock(db_mutex_);
    // Expired tokens of every account are cleared here, at each new login.
    Statement(db_, "DELETE FROM tokens WHERE expires_at <= ?").bind(1, t).run();
    Statement(db_, "INSERT INTO tokens (digest, account_id, expires_at) VALUES (?, ?, ?)")
        .bind_blob(1, sha256::of(token))
        .bind(2, account_id)
        .bind(3, t + settings_.token_lifetime.count())
        .run();
    return token;
}

// Checks the header's shape before touching the database, then looks the token up by digest.
// digest_out is written only on success.
std::optional<std::pair<long long, std::string>> AccountStore::account_for(
    const std::optional<std::string>& authorization, std::string* digest_out) {
    if (!authorization) return std::nullopt;
    const std::string& h = *authorization;
    // Covers "bearer" plus a space, so h[6] and substr(7) below stay in range.
    if (h.size() < 7) return std::nullopt;
    std::string scheme = h.substr(0, 6);
    for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme != "bearer" || h[6] != ' ') return std::nullopt;
    std::string token = trim(h.substr(7), kAsciiSpace);
    if (token.size() != 64) return std::nullopt;
    for (char c : token)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    std::string digest = sha256::of(token);

    // Declared before q, so the statement is finalized before the mutex is released.
    std::lock_guard<std::mutex> lock(db_mutex_);
    Statement q(db_,
                "SELECT t.digest, t.expires_at, a.id, a.username FROM tokens t JOIN accounts a ON a.id = t.account_id"
                " WHERE t.digest = ?");
    q.bind_blob(1, digest);
    if (!q.step()) return std::nullopt;
    std::string stored = q.blob(0);
    // sodium_memcmp takes the same time wherever the bytes differ.
    if (stored.size() != digest.size() || sodium_memcmp(stored.data(), digest.data(), digest.size()) != 0)
        return std::nullopt;
    // A token is already invalid in the second it expires.
    if (q.integer(1) <= seconds_of(now())) return std::nullopt;
    if (digest_out) *digest_out = digest;
    return std::make_pair(q.integer(2), q.text(3));
}

ApiAnswer AccountStore::register_account(const std::string& body) {
    auto members = text_members(body, {"username", "password"});
    if (!members) return error(400, kMalformed);
    // The name is trimmed here and in login alike, so both use the same key; the password is taken
    // as sent.
    std::string username = trim((*members)[0], kAsciiSpace);
    const std::string& password = (*members)[1];
    if (has_control(username)) return error(400, "用户名包含无效字符");
    if (code_points(username) < 3) return error(400, "用户名至少需要3个字符");
    if (code_points(username) > 64) return error(400, "用户名不能超过64个字符");
    if (code_points(password) < 6) return error(400, "密码至少需要6个字符");

    // Hashed before taking the mutex, as this is slow by design and would hold up other database
    // work.
    std::string hash = hash_password(password);
    std::lock_guard<std::mutex> lock(db_mutex_);
    bool inserted = Statement(db_, "INSERT INTO accounts (username, password_hash, created_at) VALUES (?, ?, ?)")
                        .bind(1, username)
                        .bind(2, hash)
                        .bind(3, seconds_of(now()))
                        .run();
    // The UNIQUE column decides, not a lookup beforehand, so two simultaneous registrations of one
    // name cannot both succeed.
    if (!inserted) return error(409, "用户名已存在");
    return {201, json{{"message", "注册成功"}}, std::nullopt};
}

ApiAnswer AccountStore::login(const std::string& body, const std::string& address) {
    auto members = text_members(body, {"username", "password"});
    if (!members) return error(400, kMalformed);
    std::string username = trim((*members)[0], kAsciiSpace);
    const std::string& password = (*members)[1];
    // The prefixes keep a username that looks like an address from sharing its counter.
    const std::string account_key = "account:" + username, address_key = "address:" + address;

    auto wait = locked_for(account_key);
    // The longer wait wins: 30 seconds for the account and 200 for the address answer 200. Refused
    // attempts are neither hashed nor counted.
    if (auto w = locked_for(address_key); w && (!wait || *w > *wait)) wait = w;
    if (wait) {
        ApiAnswer a = error(429, "登录失败次数过多，请" + std::to_string(*wait) + "秒后再试");
        a.retry_after = *wait;
        return a;
    }

    std::optional<long long> id;
    std::string name, hash = dummy_hash_;
    {
        // The scope ends the lock before the slow verification and before issue_token locks the
        // same mutex.
        std::lock_guard<std::mutex> lock(db_mutex_);
        Statement q(db_, "SELECT id, username, password_hash FROM accounts WHERE username = ?");
        q.bind(1, username);
        if (q.step()) {
            id = q.integer(0);
            name = q.text(1);
            hash = q.text(2);
        }
    }
    // Runs for unknown names too, against dummy_hash_, so that response time gives little hint
    // whether an account exists. Both cases get the same 401.
    bool ok = crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
    if (!ok || !id) {
        record_failure(account_key, settings_.max_failures_per_account);
        record_failure(address_key, settings_.max_failures_per_address);
        return error(401, kBadLogin);
    }
    // The address count stays, so one good login does not wipe out failures against other accounts
    // from there.
    forget_failures(account_key);
    std::string token = issue_token(*id);
    return {200, json{{"token", token}, {"username", name}, {"message", "登录成功"}}, std::nullopt};
}

ApiAnswer AccountStore::verify(const std::optional<std::string>& authorization) {
    auto account = account_for(authorization, nullptr);
    if (!account) return error(401, kBadToken);
    return {200, json{{"valid", true}, {"username", account->second}}, std::nullopt};
}

ApiAnswer AccountStore::change_password(const std::optional<std::string>& authorization, const std::string& body,
                                        const std::string& address) {
    std::string digest;
    auto account = account_for(authorization, &digest);
    if (!account) return error(401, kBadToken);
    auto members = text_members(body, {"old_password", "new_password"});
    if (!members) return error(400, kMalformed);
    const std::string &old_password = (*members)[0], &new_password = (*members)[1];
    // The same keys as in login, so wrong old passwords and failed logins add up to one limit.
    const std::string account_key = "account:" + account->second, address_key = "address:" + address;
    if (auto w = locked_for(account_key)) {
        ApiAnswer a = error(429, "尝试次数过多，请" + std::to_string(*w) + "秒后再试");
        a.retry_after = *w;
        return a;
    }

    std::string hash;
    {
        std::lock_guard<std::mutex> lock(db_mutex_);
        Statement q(db_, "SELECT password_hash FROM accounts WHERE id = ?");
        q.bind(1, account->first);
        // The account may have gone since the token was checked.
        if (!q.step()) return error(401, kBadToken);
        hash = q.text(0);
    }
    if (crypto_pwhash_str_verify(hash.c_str(), old_password.data(), old_password.size()) != 0) {
        record_failure(account_key, settings_.max_failures_per_account);
        record_failure(address_key, settings_.max_failures_per_address);
        return error(403, "原密码错误");
    }
    if (code_points(new_password) < 6) return error(400, "新密码至少需要6个字符");

    std::string new_hash = hash_password(new_password);
    std::lock_guard<std::mutex> lock(db_mutex_);
    // Takes the write lock at once. It stands outside the try because a failed BEGIN leaves
    // nothing to roll back.
    exec(db_, "BEGIN IMMEDIATE");
    try {
        Statement(db_, "UPDATE accounts SET password_hash = ? WHERE id = ?").bind(1, new_hash).bind(2, account->first).run();
        // Signs out the account's other sessions but keeps the token used for this request.
        Statement(db_, "DELETE FROM tokens WHERE account_id = ? AND digest <> ?")
            .bind(1, account->first)
            .bind_blob(2, digest)
            .run();
        exec(db_, "COMMIT");
    } catch (...) {
        // Called directly because exec could throw and replace the original error.
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
    return {200, json{{"message", "密码修改成功"}}, std::nullopt};
}

}  // namespace velmora::service
