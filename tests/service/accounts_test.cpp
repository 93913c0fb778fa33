// Account calls of the reference service, over HTTPS with the launcher's client.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>

#include "service_fixture.h"

using nlohmann::json;
using velmora::test::RunningService;

namespace {

// Registers accounts, logs in and sends the resulting token back as a bearer header, checking
// status codes and JSON members on the way. Googletest builds a new fixture object, and with it a
// new RunningService, for each test, so a test has to register the accounts it uses. Derived
// fixtures differ in the Settings they hand to the base constructor: a shorter token life, lower
// failure limits or proxy mode. Tests about expiry and lockout call service.advance instead of
// sleeping, and the last test reads the database files and log lines directly.
json body_of(const velmora::http::Response& r) { return json::parse(r.body); }

// Building the body through the JSON library escapes quotes and backslashes in the values. The
// strings must be valid UTF-8, because dump() throws on anything else.
std::string credentials(const std::string& user, const std::string& password) {
    return json{{"username", user}, {"password", password}}.dump();
}

// An empty token still produces a header, "Bearer " with nothing after it. That is a different
// case from sending no Authorization header, and VerifyIsOkExactlyForAValidBearerToken covers
// both.
velmora::http::Headers bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

class Accounts : public ::testing::Test {
protected:
    // The service is built in this initializer, before a derived constructor body runs. A derived
    // fixture must therefore pass finished settings up and cannot adjust them in its own body.
    explicit Accounts(velmora::service::Settings settings = {}) : service(std::move(settings)) {}

    // ASSERT_EQ needs a function returning void and leaves just this helper when it fails. The
    // calling test carries on, so later failures may follow from a registration reported here.
    void register_ok(const std::string& user, const std::string& password) {
        auto r = service.post_json("/api/auth/register", credentials(user, password));
        ASSERT_EQ(r.status, 201) << r.body;
    }
    velmora::http::Response login(const std::string& user, const std::string& password) {
        return service.post_json("/api/auth/login", credentials(user, password));
    }
    // This returns a value, so it can use EXPECT but not ASSERT. If a JSON error object comes
    // back, the token falls back to an empty string and the test continues with a bearer header
    // that has no token.
    std::string token_of(const std::string& user, const std::string& password) {
        auto r = login(user, password);
        EXPECT_EQ(r.status, 200) << r.body;
        return body_of(r).value("token", "");
    }
    long verify(const std::string& token) {
        return service.request("POST", "/api/auth/verify", std::string(), bearer(token)).status;
    }
    // The body carries no username, so the token alone tells the service whose password to change.
    velmora::http::Response change(const std::string& token, const std::string& old_pw, const std::string& new_pw) {
        return service.post_json("/api/auth/change-password",
                                 json{{"old_password", old_pw}, {"new_password", new_pw}}.dump(), bearer(token));
    }

    RunningService service;
};

TEST_F(Accounts, RegisterCreatesOnceAndRefusesATakenName) {
    auto r = service.post_json("/api/auth/register", credentials("alice", "secret1"));
    EXPECT_EQ(r.status, 201);
    EXPECT_TRUE(body_of(r).at("message").is_string());

    // The second password differs from the first and is long enough to be accepted, so the taken
    // name is the sole reason for refusal. The two logins below then show whether the refused call
    // overwrote the stored password.
    r = service.post_json("/api/auth/register", credentials("alice", "another1"));
    EXPECT_EQ(r.status, 409);
    EXPECT_TRUE(body_of(r).at("error").is_string());
    EXPECT_FALSE(body_of(r).contains("message"));
    // The first password still holds.
    EXPECT_EQ(login("alice", "secret1").status, 200);
    EXPECT_EQ(login("alice", "another1").status, 401);
}

// The label becomes part of the test name, so it must be unique in the list and hold just letters,
// digits and underscores. The body is kept as raw text so that cases can send things that are not
// JSON.
struct RegisterCase {
    const char* label;
    std::string body;
    long status;
};

// Googletest finds this by argument-dependent lookup, so it must stay in the same namespace as
// RegisterCase. Without it, failure messages would show the struct as raw bytes.
void PrintTo(const RegisterCase& c, std::ostream* os) { *os << c.label; }

class RegisterValidation : public Accounts, public ::testing::WithParamInterface<RegisterCase> {};

// The cases fix the limits from both sides: names of two characters fail and three pass, passwords
// of five fail and six pass. The five-character Chinese password is 15 bytes long, so a byte count
// would wrongly let it through.
TEST_P(RegisterValidation, AnswersTheStatusAndTheRightMember) {
    auto r = service.post_json("/api/auth/register", GetParam().body);
    EXPECT_EQ(r.status, GetParam().status) << r.body;
    json b = body_of(r);
    // The branch follows the expected status, not the received one. If the member is absent, at()
    // throws, which googletest reports as a failure.
    if (GetParam().status == 201)
        EXPECT_TRUE(b.at("message").is_string());
    else
        EXPECT_TRUE(b.at("error").is_string()) << r.body;
}

// Lengths count code points, not bytes: "张三" is 6 bytes but 2 characters.
INSTANTIATE_TEST_SUITE_P(
    Cases, RegisterValidation,
    ::testing::Values(RegisterCase{"name_of_two", credentials("ab", "secret1"), 400},
                      RegisterCase{"name_of_three", credentials("abc", "secret1"), 201},
                      RegisterCase{"cjk_name_of_two", credentials("张三", "secret1"), 400},
                      RegisterCase{"cjk_name_of_three", credentials("张三丰", "secret1"), 201},
                      RegisterCase{"password_of_five", credentials("carol", "12345"), 400},
                      RegisterCase{"cjk_password_of_five", credentials("carol", "密码五个字"), 400},
                      RegisterCase{"cjk_password_of_six", credentials("carol", "六个字的密码"), 201},
                      RegisterCase{"not_json", "username=bob&password=secret1", 400},
                      RegisterCase{"array", "[\"bob\", \"secret1\"]", 400},
                      RegisterCase{"number_name", R"({"username": 12345, "password": "secret1"})", 400},
                      RegisterCase{"missing_password", R"({"username": "bob"})", 400},
                      RegisterCase{"empty_body", "", 400}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(Accounts, LoginAnswersTokenUsernameAndMessage) {
    register_ok("dave", "secret1");
    auto r = login("dave", "secret1");
    ASSERT_EQ(r.status, 200);
    json b = body_of(r);
    EXPECT_EQ(b.at("username"), "dave");
    EXPECT_TRUE(b.at("message").is_string());
    std::string token = b.at("token");
    EXPECT_EQ(token.size(), 64u);                   // 256 bits, hex
    EXPECT_NE(token, token_of("dave", "secret1"));  // each login its own token

    // A wrong password and an unknown name must give the same status, so the status does not tell
    // whether an account exists. The first element fixes the pair type that the second, a bare
    // brace list, is converted to.
    for (auto [user, pw] : {std::pair{"dave", "wrong-password"}, {"nobody", "secret1"}}) {
        r = login(user, pw);
        EXPECT_EQ(r.status, 401) << user;
        EXPECT_TRUE(body_of(r).at("error").is_string());
        EXPECT_FALSE(body_of(r).contains("token"));
    }
    // A missing member is a malformed request and gives 400, unlike wrong credentials, which give
    // 401.
    r = service.post_json("/api/auth/login", "{\"username\": \"dave\"}");
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(body_of(r).at("error").is_string());
}

TEST_F(Accounts, VerifyIsOkExactlyForAValidBearerToken) {
    register_ok("erin", "secret1");
    std::string token = token_of("erin", "secret1");
    EXPECT_EQ(verify(token), 200);

    std::string altered = token;
    // The replacement always differs from the original character: 'a' becomes 'b', anything else
    // becomes 'a'. Both are hex digits and the length stays the same, so the refusal must come
    // from the token's value and not its shape.
    altered[10] = altered[10] == 'a' ? 'b' : 'a';
    EXPECT_EQ(verify(altered), 401);
    EXPECT_EQ(verify(""), 401);
    EXPECT_EQ(verify("not-a-token"), 401);
    EXPECT_EQ(service.request("POST", "/api/auth/verify", std::string()).status, 401);
    // The token itself is valid here, so the refusal rests on the scheme name alone.
    EXPECT_EQ(service.request("POST", "/api/auth/verify", std::string(), {{"Authorization", "Basic " + token}}).status,
              401);
}

TEST_F(Accounts, LogoutEndsOnlyThatToken) {
    register_ok("gina", "secret1");
    std::string ended = token_of("gina", "secret1"), other = token_of("gina", "secret1");
    auto r = service.request("POST", "/api/auth/logout", std::string(), bearer(ended));
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(body_of(r).at("message").is_string());
    EXPECT_EQ(verify(ended), 401);
    EXPECT_EQ(verify(other), 200);
    // The old password is right, so 401 can only come from the ended token.
    EXPECT_EQ(change(ended, "secret1", "secret2").status, 401);

    // Logging out twice is an error, not a silent success: an ended token gets the same 401 as one
    // that was never issued.
    for (const std::string& token : {ended, std::string("not-a-token")}) {
        r = service.request("POST", "/api/auth/logout", std::string(), bearer(token));
        EXPECT_EQ(r.status, 401) << token;
        EXPECT_TRUE(body_of(r).at("error").is_string());
    }
    EXPECT_EQ(service.request("POST", "/api/auth/logout", std::string()).status, 401);
}

// Three tokens separate the outcomes: the one making the change survives, a second login of the
// same account is revoked, and a token of another account stays valid.
TEST_F(Accounts, ChangePasswordKeepsThisTokenAndRevokesTheOthers) {
    register_ok("frank", "secret1");
    std::string current = token_of("frank", "secret1");
    std::string other = token_of("frank", "secret1");
    register_ok("grace", "secret1");
    std::string stranger = token_of("grace", "secret1");

    auto r = change(current, "secret1", "secret2");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(body_of(r).at("message").is_string());

    EXPECT_EQ(verify(current), 200);
    EXPECT_EQ(verify(other), 401);
    EXPECT_EQ(verify(stranger), 200);  // other accounts are untouched
    EXPECT_EQ(login("frank", "secret1").status, 401);
    EXPECT_EQ(login("frank", "secret2").status, 200);
}

TEST_F(Accounts, ChangePasswordRefusals) {
    register_ok("heidi", "secret1");
    std::string token = token_of("heidi", "secret1");

    auto wrong_old = change(token, "not-it", "secret2");
    // The old password is right and the new one has five characters, one short of the minimum, so
    // length is the one fault. The call above is the reverse: an acceptable new password with a
    // wrong old one.
    auto short_new = change(token, "secret1", "12345");
    auto no_token = change("", "secret1", "secret2");
    auto malformed = service.post_json("/api/auth/change-password", "{}", bearer(token));
    // Taking addresses avoids copying the responses. The loop requires just a refusal with an
    // error text; the exact status is pinned for the missing token alone.
    for (const auto* r : {&wrong_old, &short_new, &no_token, &malformed}) {
        EXPECT_NE(r->status, 200) << r->body;
        EXPECT_TRUE(body_of(*r).at("error").is_string()) << r->body;
    }
    EXPECT_EQ(no_token.status, 401);
    EXPECT_EQ(login("heidi", "secret1").status, 200);  // nothing changed
}

class ShortTokens : public Accounts {
protected:
    // Static because it runs to produce the base constructor's argument, before the object exists.
    static velmora::service::Settings settings() {
        velmora::service::Settings s;
        s.accounts.token_lifetime = std::chrono::hours(1);
        return s;
    }
    ShortTokens() : Accounts(settings()) {}
};

TEST_F(ShortTokens, ATokenExpiresAfterItsLifetime) {
    register_ok("ivan", "secret1");
    std::string token = token_of("ivan", "secret1");
    service.advance(std::chrono::minutes(59));
    EXPECT_EQ(verify(token), 200);
    // 59 + 2 = 61 minutes, just past the one-hour lifetime. The successful verify at 59 minutes
    // must not have renewed the token, or it would still be accepted here.
    service.advance(std::chrono::minutes(2));
    EXPECT_EQ(verify(token), 401);
    EXPECT_EQ(change(token, "secret1", "secret2").status, 401);
    EXPECT_EQ(verify(token_of("ivan", "secret1")), 200);  // a new login gives a fresh one
}

class Throttled : public Accounts {
protected:
    // The two failure limits are separate so that a test can set one low and the other out of
    // reach, and know which one caused a refusal.
    static velmora::service::Settings settings(int per_account, int per_address) {
        velmora::service::Settings s;
        s.accounts.max_failures_per_account = per_account;
        s.accounts.max_failures_per_address = per_address;
        s.accounts.lockout = std::chrono::minutes(10);
        return s;
    }
    // Both parameters need defaults because TEST_F default-constructs the fixture. The address
    // limit of 1000 stays clear of the few failures a test makes.
    Throttled(int per_account = 3, int per_address = 1000) : Accounts(settings(per_account, per_address)) {}
};

TEST_F(Throttled, RepeatedFailuresLockTheAccountForAWhile) {
    register_ok("judy", "secret1");
    register_ok("mallory", "secret1");
    // The third failure reaches the limit but is itself still answered with 401. The lock shows
    // from the next attempt on.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(login("judy", "wrong-password").status, 401);

    auto r = login("judy", "secret1");  // even the right password waits
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(body_of(r).at("error"), "登录失败次数过多，请10分钟后再试");
    ASSERT_TRUE(r.header("retry-after").has_value());
    // The lockout is 600 seconds, so this leaves up to about ten seconds for the requests
    // themselves to take.
    EXPECT_GT(std::stol(*r.header("retry-after")), 590);
    EXPECT_EQ(login("mallory", "secret1").status, 200);  // another account is not locked

    // The minutes are rounded up: 30 s left is one minute to the reader.
    service.advance(std::chrono::seconds(9 * 60 + 30));
    // 570 of the 600 seconds have been skipped, leaving at most 30. The text rounds that up to one
    // minute, while the header keeps the seconds.
    r = login("judy", "secret1");
    EXPECT_EQ(body_of(r).at("error"), "登录失败次数过多，请1分钟后再试");
    EXPECT_LE(std::stol(*r.header("retry-after")), 30);

    // 630 seconds have now been skipped in total. The attempts refused during the lock must not
    // have restarted it, or this login would still be turned away.
    service.advance(std::chrono::minutes(1));
    EXPECT_EQ(login("judy", "secret1").status, 200);
}

// Reverses the limits of its base: 1000 failures per account and 4 per address, so that the
// address is what locks.
class ThrottledByAddress : public Throttled {
protected:
    ThrottledByAddress() : Throttled(1000, 4) {}
};

class BehindProxy : public Accounts {
protected:
    static velmora::service::Settings settings() {
        velmora::service::Settings s;
        s.behind_proxy = true;
        s.accounts.max_failures_per_pair = 2;
        return s;
    }
    BehindProxy() : Accounts(settings()) {}
    // The account is fixed to "ivan", which the test must register first. The client address
    // travels in the X-Real-IP header, since the real connections all come from the test itself.
    velmora::http::Response login_from(const std::string& address, const std::string& password) {
        return service.post_json("/api/auth/login", credentials("ivan", password), {{"X-Real-IP", address}});
    }
};

TEST_F(BehindProxy, EachClientAddressIsCountedOnItsOwn) {
    register_ok("ivan", "secret1");
    for (int i = 0; i < 2; ++i) EXPECT_EQ(login_from("203.0.113.9", "wrong-password").status, 401);
    // Two failures reach the per-pair limit, so even the right password is refused from this
    // address. The same account then logs in from another address, which shows that the count
    // belongs to the pair and not to the account.
    EXPECT_EQ(login_from("203.0.113.9", "secret1").status, 429);
    EXPECT_EQ(login_from("198.51.100.7", "secret1").status, 200);  // the proxy itself is not locked
    bool logged = false;
    // rfind with position 0 tests for a prefix. The line must start with the address from the
    // header, not that of the connecting peer.
    for (const auto& line : service.log_lines())
        logged = logged || line.rfind("198.51.100.7 POST /api/auth/login 200", 0) == 0;
    EXPECT_TRUE(logged);
}

TEST_F(ThrottledByAddress, FailuresAcrossAccountsLockTheAddress) {
    register_ok("oscar", "secret1");
    // Four names with one failure apiece leave every account far below its limit, so the shared
    // address is the one count that reaches 4. The account "oscar" has no failures and is still
    // refused.
    for (const char* user : {"a-1", "a-2", "a-3", "a-4"}) EXPECT_EQ(login(user, "wrong-password").status, 401);
    EXPECT_EQ(login("oscar", "secret1").status, 429);
    service.advance(std::chrono::minutes(11));
    EXPECT_EQ(login("oscar", "secret1").status, 200);
}

TEST_F(Accounts, NoPasswordOrTokenIsStoredOrLoggedInTheClear) {
    const std::string password = "Correct-Horse-42", new_password = "Battery-Staple-43";
    register_ok("peggy", password);
    std::string token = token_of("peggy", password);
    // The change must succeed, otherwise the new password would never have been stored and finding
    // no trace of it would prove nothing.
    ASSERT_EQ(change(token, password, new_password).status, 200);
    ASSERT_EQ(verify(token), 200);

    // The store and its write-ahead log.
    std::string bytes;
    // Recent commits may sit in the write-ahead log and not yet in the main file, so both are
    // searched as one byte string. A file that cannot be opened adds nothing.
    for (const auto& file : {service.database(), std::filesystem::path(service.database().u8string() + "-wal")}) {
        std::ifstream db(file, std::ios::binary);
        bytes.append(std::istreambuf_iterator<char>(db), std::istreambuf_iterator<char>());
    }
    // Shows that the bytes read do contain a stored password hash. Without this, an empty or wrong
    // file would pass the searches below.
    EXPECT_NE(bytes.find("$argon2id$"), std::string::npos);
    for (const auto& secret : {password, new_password, token}) {
        EXPECT_EQ(bytes.find(secret), std::string::npos) << secret;
        for (const auto& line : service.log_lines()) EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
    // Guards the log search in the same way: with no lines, the inner loop would have checked
    // nothing.
    EXPECT_FALSE(service.log_lines().empty());
}

}  // namespace
