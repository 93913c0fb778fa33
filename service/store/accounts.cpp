/*
 * Answers registration, login, token checks, logout and password changes with a status and a JSON
 * body, over a SQL store of accounts, token digests and failure counts. A login takes a hash slot,
 * looks the name up, checks the locks and verifies the password, then either counts the failure
 * under three keys or stores a new token. Calls that carry a bearer header go through account_for
 * first. Locks and known addresses live in the database, so instances sharing it act on the same
 * state, while the hash gate and the trim counter belong to one instance.
 */
#include "service/store/accounts.h"

#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <stdexcept>
#include <vector>

#include "core/crypto/sha256.h"
#include "core/text/ascii_text.h"
#include "service/store/account_schema.h"

namespace velmora::service {
namespace {

using json = nlohmann::json;

const char* const kMalformed = "请求格式错误";
// An unknown name and a wrong password get this same text, so the reply does not tell which it
// was.
const char* const kBadLogin = "用户名或密码错误";
const char* const kBadToken = "登录已失效，请重新登录";

ApiAnswer error(int status, const std::string& text) { return {status, json{{"error", text}}, std::nullopt}; }

// With 4 usable cores and default settings this gives 4 running hashes and 8 waiting. A waiting
// limit set to 0 is kept as 0, and then nobody waits.
HashGate hash_gate_for(const AccountSettings& s) {
    const std::size_t slots = s.max_concurrent_hashes > 0 ? s.max_concurrent_hashes : usable_cores();
    return HashGate(slots, s.max_waiting_hashes.value_or(2 * slots), s.max_hash_wait);
}

// No slot for a password hash came free in time.
ApiAnswer busy() {
    ApiAnswer a = error(503, "服务器繁忙，请稍后再试");
    a.retry_after = 1;
    return a;
}

// The wait in whole minutes, rounded up, for people; Retry-After keeps the seconds.
ApiAnswer too_many(const std::string& text_before, long long wait) {
    // Adding 59 before the division rounds up: 60 seconds give 1 minute, 61 give 2.
    ApiAnswer a = error(429, text_before + std::to_string((wait + 59) / 60) + "分钟后再试");
    a.retry_after = wait;
    return a;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so the length limits apply to
// characters, not bytes: "张三" is six bytes but counts 2, too short for a username.
std::size_t code_points(const std::string& s) {
    std::size_t n = 0;
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c & 0xC0) != 0x80) ++n;
    }
    return n;
}

bool has_control(const std::string& s) {
    for (const char ch : s) {
        // Without the cast, a UTF-8 byte such as 0xE5 would be negative where char is signed, and
        // would pass for a control character.
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) return true;
    }
    return false;
}

// The named members, when body is a JSON object holding them all as texts.
std::optional<std::vector<std::string>> text_members(const std::string& body,
                                                     std::initializer_list<const char*> names) {
    // With exceptions turned off, a body that is not JSON comes back as a discarded value instead
    // of throwing. The texts are returned in the order of names, which callers index by; other
    // members are ignored.
    json value = json::parse(body, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    std::vector<std::string> out;
    for (const char* name : names) {
        auto it = value.find(name);
        if (it == value.end() || !it->is_string()) return std::nullopt;
        out.push_back(it->get<std::string>());
    }
    return out;
}

// Login state is keyed by digests, so its size never depends on what a client sends.
std::string key_of(const char* kind, const std::string& a, const std::string& b = {}) {
    // The zero bytes mark where each part ends, so that "ab" with "c" and "a" with "bc" give
    // different digests. The kind keeps an account and an address of the same text apart.
    std::string text = kind;
    text += '\0';
    text += a;
    text += '\0';
    text += b;
    return sha256::of(text);
}

SqlValue blob(const std::string& s) { return SqlValue::bytes(s); }
SqlValue text(const std::string& s) { return SqlValue::text(s); }
SqlValue number(long long n) { return SqlValue::integer(n); }

}  // namespace

// The order matters: settings_ is declared before hashes_, which is built from it, and libsodium
// must be started before random bytes or hashes are asked for. The dummy hash comes from 32 random
// bytes at the configured cost, for logins whose name has no account.
AccountStore::AccountStore(const std::string& database, AccountSettings settings)
    : settings_(std::move(settings)), hashes_(hash_gate_for(settings_)) {
    if (sodium_init() < 0) throw std::runtime_error("libsodium cannot start");
    db_ = open_sql_database(database, settings_.database_timeout);
    migrate_account_schema(*db_);
    std::string random(32, '\0');
    randombytes_buf(random.data(), random.size());
    dummy_hash_ = hash_password(random);
}

AccountStore::~AccountStore() = default;

long long AccountStore::now() const {
    auto t = settings_.clock ? settings_.clock() : std::chrono::system_clock::now();
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The result is libsodium's text form, which holds the salt and the cost beside the hash.
// Verifying therefore needs no settings, and hashes stored under an earlier cost still verify
// after the cost is changed.
std::string AccountStore::hash_password(const std::string& password) const {
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str_alg(out, password.data(), password.size(), settings_.pwhash_opslimit,
                              settings_.pwhash_memlimit, crypto_pwhash_ALG_ARGON2ID13) != 0)
        throw std::runtime_error("password hashing failed (out of memory)");
    return out;
}

// Takes the longest of the locks that apply. With 120 seconds left on the pair and 600 on the
// address, an unknown address waits 600 and a known one 120, since the pair's own lock still holds
// there.
std::optional<long long> AccountStore::locked_for(const FailureKeys& keys, bool known_address) {
    long long t = now();
    auto rows = db_->query("SELECT key, locked_until FROM login_failures WHERE key IN (?, ?, ?) AND locked_until > ?",
                           {blob(keys.pair), blob(keys.address), blob(keys.account), number(t)});
    std::optional<long long> wait;
    for (const auto& row : rows) {
        // An address the account signed in from before is not refused the right password for that account because
        // of what others did: neither the account's lock nor the address's (a shared address, NAT) applies there.
        if (known_address && (row.text(0) == keys.account || row.text(0) == keys.address)) continue;
        long long left = std::max(1LL, row.integer(1) - t);
        if (!wait || left > *wait) wait = left;
    }
    return wait;
}

// Counts one failure under key; at limit within the window, the key is locked.
// Two statements, each safe when instances sharing the store count at once.
// touched_at ranks the entries for eviction: a count by its latest failure, a
// lock by its end, so that every lock in force outranks every count.
std::vector<SqlStatement> AccountStore::failure_statements(const std::string& key, int limit, long long t) const {
    const long long window = settings_.failure_window.count();
    const long long until = t + settings_.lockout.count();
    // With a window of 900 seconds, a first failure at 1000 stores count 1 and window_start 1000.
    // One at 1899 makes it 2, but one at 1900 finds window_start <= 1000 and starts again at 1.
    // The second statement sees the new count: with limit 5, the fifth failure sets the lock and
    // puts the count back to 0, so counting starts afresh after it. The parameters follow the
    // order of the placeholders.
    return {
        {"INSERT INTO login_failures (key, failures, window_start, locked_until, touched_at) VALUES (?, 1, ?, 0, ?)"
         " ON CONFLICT (key) DO UPDATE SET"
         "  failures = CASE WHEN login_failures.window_start <= ? THEN 1 ELSE login_failures.failures + 1 END,"
         "  window_start = CASE WHEN login_failures.window_start <= ? THEN ? ELSE login_failures.window_start END,"
         "  touched_at = ?",
         {blob(key), number(t), number(t), number(t - window), number(t - window), number(t), number(t)}},
        {"UPDATE login_failures SET locked_until = ?, failures = 0, window_start = ?, touched_at = ?"
         " WHERE key = ? AND failures >= ?",
         {number(until), number(t), number(until), blob(key), number(limit)}},
    };
}

void AccountStore::record_failures(const FailureKeys& keys) {
    long long t = now();
    std::vector<SqlStatement> all;
    for (auto [key, limit] : {std::pair{&keys.pair, settings_.max_failures_per_pair},
                              {&keys.address, settings_.max_failures_per_address},
                              {&keys.account, settings_.max_failures_per_account}}) {
        for (auto& s : failure_statements(*key, limit, t)) all.push_back(std::move(s));
    }
    // One transaction for all three keys, so a failure is counted under each of them or under
    // none.
    db_->transaction(all);
    // The size is looked at every so many failures, so that a full store costs a failure no scan: the cap
    // may be passed by at most that many failures' entries meanwhile.
    const long long every = std::clamp(settings_.max_failure_entries / 1000, 1LL, 100LL);
    // With the default cap of 100000, every is 100; a cap of 5000 gives 5, and one below 2000
    // gives 1, a look at each failure. The counter is atomic because calls may fail at the same
    // time.
    if (++failures_since_trim_ % static_cast<unsigned long long>(every) != 0) return;
    // What no longer counts goes first: no failure for a whole window, and no lock in force.
    db_->query("DELETE FROM login_failures WHERE touched_at <= ? AND locked_until <= ?",
               {number(t - settings_.failure_window.count()), number(t)});
    const long long count = db_->query("SELECT count(*) FROM login_failures").at(0).integer(0);
    // Only the surplus is removed: 100120 entries under a cap of 100000 lose the 120 with the
    // lowest touched_at.
    if (count <= settings_.max_failure_entries) return;
    // Then the lowest ranked, by the index: counts by their latest failure, and locks only when no count is left.
    db_->query("DELETE FROM login_failures WHERE key IN (SELECT key FROM login_failures ORDER BY touched_at LIMIT ?)",
               {number(count - settings_.max_failure_entries)});
}

// The address is looked up by its digest, built with the same key_of call as in sign_in. The two
// must stay alike, or no address would be recognised again.
bool AccountStore::is_known_address(long long account_id, const std::string& address) {
    return !db_->query("SELECT 1 FROM known_addresses WHERE account_id = ? AND address = ?",
                       {number(account_id), blob(key_of("address", address))})
                .empty();
}

// The token is 32 random bytes written as 64 lowercase hex digits, the exact form account_for
// accepts. The store gets only its digest, so the token cannot be read back later and is known
// from this answer alone. Only the pair's failures are cleared: one good login does not wipe the
// counts of the whole address or of the account.
std::string AccountStore::sign_in(long long account_id, const FailureKeys& keys, const std::string& address) {
    unsigned char raw[32];
    randombytes_buf(raw, sizeof raw);
    char hex[sizeof raw * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, raw, sizeof raw);
    // The stack copies are wiped once used; sodium_memzero is not optimised away as a plain memset
    // may be.
    sodium_memzero(raw, sizeof raw);
    std::string token(hex, sizeof raw * 2);
    sodium_memzero(hex, sizeof hex);
    long long t = now();
    // One transaction: the count of this address cleared, the address remembered
    // (the most recent ones only), expired tokens dropped and the new one stored.
    db_->transaction({
        {"DELETE FROM login_failures WHERE key = ?", {blob(keys.pair)}},
        {"INSERT INTO known_addresses (account_id, address, last_seen) VALUES (?, ?, ?)"
         " ON CONFLICT (account_id, address) DO UPDATE SET last_seen = excluded.last_seen",
         {number(account_id), blob(key_of("address", address)), number(t)}},
        {"DELETE FROM known_addresses WHERE account_id = ? AND address NOT IN (SELECT address FROM known_addresses"
         " WHERE account_id = ? ORDER BY last_seen DESC LIMIT ?)",
         {number(account_id), number(account_id), number(settings_.known_addresses_per_account)}},
        {"DELETE FROM tokens WHERE expires_at <= ?", {number(t)}},
        {"INSERT INTO tokens (digest, account_id, expires_at) VALUES (?, ?, ?)",
         {blob(sha256::of(token)), number(account_id), number(t + settings_.token_lifetime.count())}},
    });
    return token;
}

// Checks the form of the header before the store is asked, so a malformed one costs no query. The
// digest is written to digest_out only on success; callers that need no digest pass null.
std::optional<AccountStore::Account> AccountStore::account_for(const std::optional<std::string>& authorization,
                                                               std::string* digest_out) {
    if (!authorization) return std::nullopt;
    const std::string& h = *authorization;
    // "Bearer " is 7 characters: six for the scheme, in any case, and the space checked at index
    // 6.
    if (h.size() < 7) return std::nullopt;
    std::string scheme = h.substr(0, 6);
    for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme != "bearer" || h[6] != ' ') return std::nullopt;
    std::string token = trim(h.substr(7), kAsciiSpace);
    if (token.size() != 64) return std::nullopt;
    for (char c : token)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    std::string digest = sha256::of(token);

    auto rows = db_->query(
        "SELECT t.digest, t.expires_at, a.id, a.username FROM tokens t JOIN accounts a ON a.id = t.account_id"
        " WHERE t.digest = ?",
        {blob(digest)});
    if (rows.empty()) return std::nullopt;
    const std::string& stored = rows[0].text(0);
    // Compared again in constant time, whatever comparison the store used to find the row.
    if (stored.size() != digest.size() || sodium_memcmp(stored.data(), digest.data(), digest.size()) != 0)
        return std::nullopt;
    // A token is no longer valid in the second it expires. sign_in deletes by the same rule, but
    // only at the next login, so this check cannot be left out.
    if (rows[0].integer(1) <= now()) return std::nullopt;
    if (digest_out) *digest_out = digest;
    return Account{rows[0].integer(2), rows[0].text(3)};
}

ApiAnswer AccountStore::register_account(const std::string& body) {
    auto members = text_members(body, {"username", "password"});
    if (!members) return error(400, kMalformed);
    // The name is trimmed here and in login alike, so that spaces around it do not matter. The
    // password is taken as sent.
    std::string username = trim((*members)[0], kAsciiSpace);
    const std::string& password = (*members)[1];
    if (has_control(username)) return error(400, "用户名包含无效字符");
    if (code_points(username) < 3) return error(400, "用户名至少需要3个字符");
    if (code_points(username) > 64) return error(400, "用户名不能超过64个字符");
    if (code_points(password) < 6) return error(400, "密码至少需要6个字符");

    // Taken after the checks on the input, so a request refused for its form uses no slot.
    const auto slot = hashes_.enter();
    if (!slot) return busy();
    std::string hash = hash_password(password);
    auto rows = db_->query(
        "INSERT INTO accounts (username, password_hash, created_at) VALUES (?, ?, ?) ON CONFLICT DO NOTHING"
        " RETURNING id",
        {text(username), text(hash), number(now())});
    // The insert itself decides whether the name is free: on a conflict it returns no id. Of two
    // calls registering one name at once, one gets 201 and the other 409, with no separate lookup
    // to race with.
    if (rows.empty()) return error(409, "用户名已存在");
    return {201, json{{"message", "注册成功"}}, std::nullopt};
}

ApiAnswer AccountStore::login(const std::string& body, const std::string& address) {
    auto members = text_members(body, {"username", "password"});
    if (!members) return error(400, kMalformed);
    std::string username = trim((*members)[0], kAsciiSpace);
    const std::string& password = (*members)[1];
    const FailureKeys keys{key_of("pair", username, address), key_of("account", username), key_of("address", address)};
    // The slot for the hash first: a call that gets none is answered before it costs the store anything.
    std::optional<HashGate::Slot> slot(hashes_.enter());
    if (!*slot) return busy();

    std::optional<Account> account;
    // Stays in place when no account is found, so that an unknown name goes through a password
    // verification as well and does not stand out by a quick answer.
    std::string hash = dummy_hash_;
    // No stored name holds a control character, and some stores refuse NUL in a text.
    if (!has_control(username)) {
        auto rows = db_->query("SELECT id, username, password_hash FROM accounts WHERE username = ?", {text(username)});
        if (!rows.empty()) {
            account = Account{rows[0].integer(0), rows[0].text(1)};
            hash = rows[0].text(2);
        }
    }
    bool known = account && is_known_address(account->id, address);
    // Checked before the password is verified, so a locked caller costs no hash and gets 429 even
    // with the right password.
    if (auto wait = locked_for(keys, known)) return too_many("登录失败次数过多，请", *wait);

    const bool ok = crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
    // The slot is given back before the store is written to, so that a slow database does not keep
    // other logins from hashing.
    slot.reset();
    // The account is checked too: a match against the dummy hash must not sign anyone in.
    if (!ok || !account) {
        record_failures(keys);
        return error(401, kBadLogin);
    }
    std::string token = sign_in(account->id, keys, address);
    return {200, json{{"token", token}, {"username", account->name}, {"message", "登录成功"}}, std::nullopt};
}

ApiAnswer AccountStore::verify(const std::optional<std::string>& authorization) {
    auto account = account_for(authorization, nullptr);
    if (!account) return error(401, kBadToken);
    return {200, json{{"valid", true}, {"username", account->name}}, std::nullopt};
}

// Ends this one token; others of the same account stay valid.
ApiAnswer AccountStore::logout(const std::optional<std::string>& authorization) {
    std::string digest;
    auto account = account_for(authorization, &digest);
    if (!account) return error(401, kBadToken);
    db_->query("DELETE FROM tokens WHERE digest = ?", {blob(digest)});
    return {200, json{{"message", "已退出登录"}}, std::nullopt};
}

// A wrong old password is counted under the same kinds of keys as a failed login, so a stolen
// token does not allow unlimited guesses at the password.
ApiAnswer AccountStore::change_password(const std::optional<std::string>& authorization, const std::string& body,
                                        const std::string& address) {
    std::string digest;
    auto account = account_for(authorization, &digest);
    if (!account) return error(401, kBadToken);
    auto members = text_members(body, {"old_password", "new_password"});
    if (!members) return error(400, kMalformed);
    const std::string &old_password = (*members)[0], &new_password = (*members)[1];
    const FailureKeys keys{key_of("pair", account->name, address), key_of("account", account->name),
                           key_of("address", address)};
    if (auto wait = locked_for(keys, is_known_address(account->id, address)))
        return too_many("尝试次数过多，请", *wait);

    auto rows = db_->query("SELECT password_hash FROM accounts WHERE id = ?", {number(account->id)});
    // The account may be deleted between the token check and this query.
    if (rows.empty()) return error(401, kBadToken);
    // One slot covers both hashes below, as they run one after the other. It is held until the
    // method returns.
    const auto slot = hashes_.enter();
    if (!slot) return busy();
    if (crypto_pwhash_str_verify(rows[0].text(0).c_str(), old_password.data(), old_password.size()) != 0) {
        record_failures(keys);
        return error(403, "原密码错误");
    }
    if (code_points(new_password) < 6) return error(400, "新密码至少需要6个字符");

    std::string new_hash = hash_password(new_password);
    // Changed together, so the new password is never stored while the account's other tokens stay
    // valid. The token used for this call is kept.
    db_->transaction({
        {"UPDATE accounts SET password_hash = ? WHERE id = ?", {text(new_hash), number(account->id)}},
        {"DELETE FROM tokens WHERE account_id = ? AND digest <> ?", {number(account->id), blob(digest)}},
    });
    return {200, json{{"message", "密码修改成功"}}, std::nullopt};
}

}  // namespace velmora::service
