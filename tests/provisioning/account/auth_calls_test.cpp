/*
 * Runs AuthService against a local HTTPS server and checks what is sent, what is returned and what
 * is left behind. A test registers a handler, makes a service for the server's origin, makes an
 * account call, then compares the result with the service's public fields, the recorded requests
 * and the token file. A service loads that file when it is constructed, so a second service over
 * the same home stands for the next program start. Handlers must be in place before the call they
 * answer, and CaptureStdout before the code whose output counts.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "auth_test_support.h"
#include "core/os/data_protection.h"
#include "core/text/base64.h"

namespace velmora::test {
namespace {
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The parameter is the run of slashes appended to the origin before the service gets it.
class TrailingSlashes : public AuthFixture, public ::testing::WithParamInterface<std::string> {};

// The constructor has to strip the slashes, because the endpoint paths begin with one of their
// own. With "///" left in place the target would be "////api/auth/login", which is not the path
// the handler is registered for. The 401 keeps login from saving anything, so just the address is
// tested.
TEST_P(TrailingSlashes, GiveTheSameEndpoints) {
    server.on("POST", "/api/auth/login", [](const TestRequest&, TestResponse& w) { w.json(R"({"error":"no"})", 401); });
    AuthService service(server.origin() + GetParam());
    EXPECT_EQ(service.server_url, server.origin());
    EXPECT_EQ(service.login("alice", "pw").message, "no");
    // Fatal on purpose: the next line indexes the first request, which must exist.
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].target, "/api/auth/login");
}

// GoogleTest allows only letters, digits and underscores in these names, so a case is named by the
// number of slashes: "///" becomes 3_slashes. Two values of equal length would clash.
INSTANTIATE_TEST_SUITE_P(Origins, TrailingSlashes, ::testing::Values("", "/", "///"),
                         [](const auto& info) { return std::to_string(info.param.size()) + "_slashes"; });

class AuthCalls : public AuthFixture {};

TEST_F(AuthCalls, ConstructionMakesTheFolderAndLoadsNothingFromAMissingFile) {
    // Starts before the service is made, since the load that must stay silent happens in the
    // constructor.
    CaptureStdout out;
    AuthService service = make_service();
    EXPECT_TRUE(std::filesystem::is_directory(home / ".velmora"));
    EXPECT_EQ(service.token_file, token_file());
    // This tests the optionals for having a value, so a field holding an empty string would fail
    // here too.
    EXPECT_FALSE(service.token || service.username || service.password);
    EXPECT_EQ(out.text(), "");
}

TEST_F(AuthCalls, LoginSendsTheJsonBodyInOrder) {
    server.on("POST", "/api/auth/login", [](const TestRequest&, TestResponse& w) { w.json(R"({"error":"x"})", 401); });
    make_service().login("用户 \"a\"", "p\\w");
    ASSERT_EQ(server.requests().size(), 1u);
    const TestRequest r = server.requests()[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.body, R"({"username":"用户 \"a\"","password":"p\\w"})");
    // header gives nullopt for a header that is absent. Login must not send a bearer, as there is
    // no token yet.
    EXPECT_EQ(r.header("authorization"), std::nullopt);
}

// One successful login: the body the server sends, and the message, fields and file that must come
// of it.
struct LoginAnswer {
    std::string name;
    std::string body;
    std::string message;
    // Expected both in the returned result and in the service; nullopt when the answer has no
    // usable value.
    std::optional<std::string> token;
    std::optional<std::string> username;
    // The complete text of the token file, indented by two spaces and without a line break at the
    // end.
    std::string file;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// type. Without it a failing case would be printed as raw bytes.
void PrintTo(const LoginAnswer& a, std::ostream* os) { *os << a.name; }

class LoginSuccess : public AuthFixture, public ::testing::WithParamInterface<LoginAnswer> {};

TEST_P(LoginSuccess, SavesAndReturnsTheAnswer) {
    const LoginAnswer& a = GetParam();
    server.on("POST", "/api/auth/login", [&](const TestRequest&, TestResponse& w) { w.json(a.body); });
    AuthService service = make_service();
    CaptureStdout out;
    // The name sent differs from the username in the answers, so the checks below show that the
    // saved name comes from the server and not from the argument.
    const AuthResult result = service.login("passed-in", "pw");
    EXPECT_TRUE(result.success);
    EXPECT_EQ(result.message, a.message);
    EXPECT_EQ(result.token, a.token);
    EXPECT_EQ(result.username, a.username);
    EXPECT_EQ(service.token, a.token);
    EXPECT_EQ(service.username, a.username);
    // Without the third argument the password is sent but not kept, neither here nor in the file.
    EXPECT_EQ(service.password, std::nullopt);
    EXPECT_EQ(read_file(token_file()), a.file);
    EXPECT_EQ(out.text(), "");
}

// A missing or null message gives the default text, while an empty one is kept as it is. Values of
// other types become text in the fields but keep their type in the file: token 12345 is "12345" in
// memory and the number 12345 on disk. The file puts token before username whatever the order of
// the answer, and a missing member is written as null.
INSTANTIATE_TEST_SUITE_P(
    Answers, LoginSuccess,
    ::testing::Values(LoginAnswer{"WithMessage", R"({"token":"t1","username":"alice","message":"欢迎回来"})",
                                  "欢迎回来", "t1", "alice", "{\n  \"token\": \"t1\",\n  \"username\": \"alice\"\n}"},
                      LoginAnswer{"WithoutMessage", R"({"token":"t1","username":"alice"})", "登录成功", "t1", "alice",
                                  "{\n  \"token\": \"t1\",\n  \"username\": \"alice\"\n}"},
                      LoginAnswer{"EmptyMessage", R"({"token":"t1","username":"alice","message":""})", "", "t1",
                                  "alice", "{\n  \"token\": \"t1\",\n  \"username\": \"alice\"\n}"},
                      LoginAnswer{"NullMessage", R"({"message":null,"username":"alice","token":"t1"})", "登录成功",
                                  "t1", "alice", "{\n  \"token\": \"t1\",\n  \"username\": \"alice\"\n}"},
                      LoginAnswer{"WithoutToken", R"({"username":"alice"})", "登录成功", std::nullopt, "alice",
                                  "{\n  \"token\": null,\n  \"username\": \"alice\"\n}"},
                      LoginAnswer{"EmptyObject", R"({})", "登录成功", std::nullopt, std::nullopt,
                                  "{\n  \"token\": null,\n  \"username\": null\n}"},
                      LoginAnswer{"OtherTypesKeptInTheFile", R"({"token":12345,"username":true,"message":7})", "7",
                                  "12345", "true", "{\n  \"token\": 12345,\n  \"username\": true\n}"},
                      LoginAnswer{"NonAsciiAndEscapes", R"({"token":"t\"\\\u0001","username":"张三"})", "登录成功",
                                  "t\"\\\x01", "张三",
                                  "{\n  \"token\": \"t\\\"\\\\\\u0001\",\n  \"username\": \"张三\"\n}"}),
    [](const auto& info) { return info.param.name; });

// The login itself succeeds and writes a file, but its token is null. The next service must treat
// that as logged out without asking the server.
TEST_F(AuthCalls, ATokenlessLoginLeavesNoSavedLoginForTheNextStart) {
    server.on("POST", "/api/auth/login", [](const TestRequest&, TestResponse& w) { w.json(R"({"username":"a"})"); });
    make_service().login("a", "pw", true);
    // Drops the record of the login, so that the last check covers just the second service.
    server.clear_requests();
    AuthService next = make_service();
    EXPECT_FALSE(next.is_logged_in());
    EXPECT_FALSE(next.verify_token());
    EXPECT_EQ(next.get_auth_headers().size(), 0u);
    EXPECT_TRUE(server.requests().empty());
}

// Follows the remembered password from the call to the file and back: it is protected, encoded as
// Base64, stored as the third member and recovered by a new service.
TEST_F(AuthCalls, RememberPutsTheProtectedPasswordInTheFile) {
    server.on("POST", "/api/auth/login",
              [](const TestRequest&, TestResponse& w) { w.json(R"({"token":"t1","username":"alice"})"); });
    AuthService service = make_service();
    ASSERT_TRUE(service.login("alice", "密码 1", true).success);
    EXPECT_EQ(service.password, "密码 1");

    // ordered_json keeps the order of the file. Plain nlohmann::json sorts its keys, so begin()
    // would be "password" and the check for "token" would fail.
    const auto record = nlohmann::ordered_json::parse(read_file(token_file()));
    ASSERT_EQ(record.size(), 3u);
    EXPECT_EQ(record.begin().key(), "token");
    const std::string stored = record["password"];
    EXPECT_THAT(read_file(token_file()), Not(HasSubstr("密码")));
    // Undoes the two layers in reverse, first Base64 and then the protection, to show that the
    // stored text is the protected blob and not the bare password.
    const auto blob = base64::decode(stored);
    ASSERT_TRUE(blob);
    EXPECT_EQ(protection::unprotect(*blob), "密码 1");
    // The stored text is spliced into the expected file, so this pins the layout around it without
    // fixing the protected bytes in advance.
    EXPECT_EQ(read_file(token_file()),
              "{\n  \"token\": \"t1\",\n  \"username\": \"alice\",\n  \"password\": \"" + stored + "\"\n}");

    AuthService next = make_service();
    EXPECT_EQ(next.token, "t1");
    EXPECT_EQ(next.username, "alice");
    EXPECT_EQ(next.password, "密码 1");
}

// Remember set to false rewrites the file without a password but leaves the field alone: it is
// neither cleared nor replaced by the new one. After this login the file holds t2 and alice, and
// memory still holds "old secret".
TEST_F(AuthCalls, WithoutRememberALoadedPasswordStaysInMemoryOnly) {
    server.on("POST", "/api/auth/login",
              [](const TestRequest&, TestResponse& w) { w.json(R"({"token":"t2","username":"alice"})"); });
    // A first service writes the file, so that the second one loads the password at construction
    // as a real start would.
    make_service()._save_token("t1", "alice", "old secret");
    AuthService service = make_service();
    ASSERT_EQ(service.password, "old secret");

    ASSERT_TRUE(service.login("alice", "new secret", false).success);
    EXPECT_EQ(read_file(token_file()), "{\n  \"token\": \"t2\",\n  \"username\": \"alice\"\n}");
    EXPECT_EQ(service.password, "old secret");
    EXPECT_EQ(service.token, "t2");
}

// An answer that must not count as a login, with the status and body the server gives.
struct FailedAnswer {
    std::string name;
    int status;
    std::string body;
    std::string message;  // exact, or the prefix when prefix_only
    bool prefix_only;
};

void PrintTo(const FailedAnswer& a, std::ostream* os) { *os << a.name; }

class LoginFailure : public AuthFixture, public ::testing::WithParamInterface<FailedAnswer> {};

// Calls login with remember set, the case in which most would be written, and expects no file and
// no fields. The password and the token in the bodies carry marker texts, so a message that quotes
// either one is caught.
TEST_P(LoginFailure, ReturnsTheMessageAndWritesNothing) {
    const FailedAnswer& a = GetParam();
    server.on("POST", "/api/auth/login", [&](const TestRequest&, TestResponse& w) {
        w.status = a.status;
        w.body = a.body;
        // rfind with position 0 is a test for a prefix: a body that starts with "<" is sent as
        // HTML, the rest, the empty body included, as JSON.
        w.set_header("Content-Type", a.body.rfind("<", 0) == 0 ? "text/html" : "application/json");
    });
    AuthService service = make_service();
    const AuthResult result = service.login("alice", "pw-secret", true);
    EXPECT_FALSE(result.success);
    if (a.prefix_only) {
        EXPECT_THAT(result.message, StartsWith(a.message));
        // Some detail must follow the prefix; the bare prefix is not enough.
        EXPECT_GT(result.message.size(), a.message.size());
    } else {
        EXPECT_EQ(result.message, a.message);
    }
    EXPECT_THAT(result.message, Not(HasSubstr("pw-secret")));
    EXPECT_THAT(result.message, Not(HasSubstr("tok-secret")));
    EXPECT_EQ(result.token, std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(token_file()));
    EXPECT_FALSE(service.token || service.username || service.password);
}

// Three outcomes are told apart. A JSON object with an error gives that text, an object without
// one or with null gives the plain default, and a body that can't be used gives the default, a
// colon and a detail. Status 201 fails even with a complete token in the body.
INSTANTIATE_TEST_SUITE_P(
    Answers, LoginFailure,
    ::testing::Values(
        FailedAnswer{"UnauthorizedWithError", 401, R"({"error":"用户名或密码错误"})", "用户名或密码错误", false},
        FailedAnswer{"UnauthorizedWithoutError", 401, R"({"message":"x"})", "登录失败", false},
        FailedAnswer{"UnauthorizedNullError", 401, R"({"error":null})", "登录失败", false},
        FailedAnswer{"OtherSuccessStatus", 201, R"({"token":"tok-secret","username":"a"})", "登录失败", false},
        FailedAnswer{"ServerErrorEmptyBody", 500, "", "登录失败: ", true},
        FailedAnswer{"ServerErrorHtml", 500, "<html><body>tok-secret</body></html>", "登录失败: ", true},
        FailedAnswer{"OkButNotJson", 200, "token=tok-secret", "登录失败: ", true},
        FailedAnswer{"OkButNotAnObject", 200, R"(["tok-secret"])", "登录失败: ", true},
        FailedAnswer{"OkButEmpty", 200, "", "登录失败: ", true},
        // Deep enough to overflow the stack when the token is copied or written out.
        FailedAnswer{"OkButNestedTooDeep", 200,
                     R"({"username":"a","token":)" + std::string(100000, '[') + std::string(100000, ']') + "}",
                     "登录失败: 服务器响应的嵌套层级过深", false}),
    [](const auto& info) { return info.param.name; });

// One answer to a registration; prefix_only has the same meaning as in FailedAnswer.
struct RegisterAnswer {
    std::string name;
    int status;
    std::string body;
    bool success;
    std::string message;
    bool prefix_only;
};

void PrintTo(const RegisterAnswer& a, std::ostream* os) { *os << a.name; }

class Register : public AuthFixture, public ::testing::WithParamInterface<RegisterAnswer> {};

// Registering does not log in: even after a 201 there is no token in the result, no token in the
// service and no file.
TEST_P(Register, SucceedsOnExactly201AndChangesNothing) {
    const RegisterAnswer& a = GetParam();
    server.on("POST", "/api/auth/register", [&](const TestRequest&, TestResponse& w) { w.json(a.body, a.status); });
    AuthService service = make_service();
    const AuthResult result = service.register_("bob", "pw");
    EXPECT_EQ(result.success, a.success);
    if (a.prefix_only)
        EXPECT_THAT(result.message, StartsWith(a.message));
    else
        EXPECT_EQ(result.message, a.message);
    EXPECT_EQ(result.token, std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(token_file()));
    EXPECT_FALSE(service.token || service.username);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].body, R"({"username":"bob","password":"pw"})");
    EXPECT_EQ(server.requests()[0].header("content-type"), "application/json");
}

// Success is 201 here, where login takes 200, so a 200 is a failure. A failure takes its text from
// error and not from message: 200 with message "ok" gives the default text. A 201 whose body is
// not JSON fails as well.
INSTANTIATE_TEST_SUITE_P(
    Answers, Register,
    ::testing::Values(RegisterAnswer{"CreatedWithMessage", 201, R"({"message":"账号已创建"})", true, "账号已创建",
                                     false},
                      RegisterAnswer{"CreatedWithoutMessage", 201, R"({})", true, "注册成功", false},
                      RegisterAnswer{"OkIsAFailure", 200, R"({"error":"请稍后再试"})", false, "请稍后再试", false},
                      RegisterAnswer{"OkWithoutError", 200, R"({"message":"ok"})", false, "注册失败", false},
                      RegisterAnswer{"Conflict", 409, R"({"error":"用户名已存在"})", false, "用户名已存在", false},
                      RegisterAnswer{"CreatedEmptyBody", 201, "", false, "注册失败: ", true}),
    [](const auto& info) { return info.param.name; });

// The token is checked before a request is built, so the user gets the hint to log in and the
// server sees nothing.
TEST_F(AuthCalls, ChangePasswordWithoutATokenSendsNothing) {
    AuthService service = make_service();
    EXPECT_EQ(service.change_password("a", "b").message, "请先登录");
    service.token = "";
    const AuthResult result = service.change_password("a", "b");
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message, "请先登录");
    EXPECT_TRUE(server.requests().empty());
}

// The handler holds answer and status by reference and reads them at each request, so assigning to
// them below changes the next reply without registering a new handler.
TEST_F(AuthCalls, ChangePasswordSendsTheBearerAndLeavesTheFile) {
    std::string answer = R"({})";
    int status = 200;
    server.on("POST", "/api/auth/change-password",
              [&](const TestRequest&, TestResponse& w) { w.json(answer, status); });
    // The space in the token shows that it goes into the header unchanged.
    make_service()._save_token("tok 1", "alice", "old");
    const std::string before = read_file(token_file());
    AuthService service = make_service();

    AuthResult result = service.change_password("old", "新的");
    EXPECT_TRUE(result.success);
    EXPECT_EQ(result.message, "密码修改成功");
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].header("authorization"), "Bearer tok 1");
    EXPECT_EQ(server.requests()[0].header("content-type"), "application/json");
    EXPECT_EQ(server.requests()[0].body, R"({"old_password":"old","new_password":"新的"})");

    answer = R"({"message":"已修改"})";
    EXPECT_EQ(service.change_password("old", "new").message, "已修改");
    // From here the server refuses: first with an error text, which is passed on, then without
    // one, which gives the default.
    status = 400;
    answer = R"({"error":"旧密码错误"})";
    result = service.change_password("old", "new");
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message, "旧密码错误");
    answer = R"({})";
    EXPECT_EQ(service.change_password("old", "new").message, "密码修改失败");
    status = 200;
    // Status 200 with a body that is not JSON is still reported as a failure.
    answer = "oops";
    EXPECT_THAT(service.change_password("old", "new").message, StartsWith("密码修改失败: "));

    // Two of the calls above succeeded, yet the file and the remembered password still hold the
    // old state. Changing the password does not update what was saved.
    EXPECT_EQ(read_file(token_file()), before);
    EXPECT_EQ(service.password, "old");
}

// The body is plain text, so a verify that tried to parse it would fail the first check. The
// status alone decides.
TEST_F(AuthCalls, VerifyTokenIsTrueExactlyOn200) {
    int status = 200;
    server.on("POST", "/api/auth/verify",
              [&](const TestRequest&, TestResponse& w) { w.text("not looked at", status); });
    make_service()._save_token("t1", "alice");
    const std::string before = read_file(token_file());
    AuthService service = make_service();

    EXPECT_TRUE(service.verify_token());
    EXPECT_TRUE(service.is_logged_in());
    // is_logged_in asks the server again instead of reusing the earlier answer, hence two requests
    // for two calls.
    ASSERT_EQ(server.requests().size(), 2u);
    const TestRequest r = server.requests()[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.header("authorization"), "Bearer t1");
    EXPECT_EQ(r.body, "");
    // A POST without a body must still state its length of zero.
    EXPECT_EQ(r.header("content-length"), "0");

    // 201 is in the list because another success status does not count either.
    for (int s : {401, 201, 403, 500}) {
        status = s;
        EXPECT_FALSE(service.verify_token()) << s;
        EXPECT_FALSE(service.is_logged_in()) << s;
    }
    // A refused token is not thrown away: after 401 the field and the file are as before.
    EXPECT_EQ(service.token, "t1");
    EXPECT_EQ(read_file(token_file()), before);
}

// A redirect of an account call is followed only on the origin: a login
// answered 307 to another origin posts the name and password nowhere else.
TEST_F(AuthCalls, RedirectsStayOnTheOrigin) {
    // A second running server has its own port, and a different port makes a different origin.
    TestHttpsServer elsewhere;
    // Had the redirect been followed, this answer would make the login succeed, so a failed login
    // below shows that it was not.
    elsewhere.on_any([](const TestRequest&, TestResponse& w) { w.json(R"({"token":"stolen","username":"x"})"); });
    elsewhere.start();
    // A 307 asks the client to repeat the same method and body, so following it would hand on the
    // name and password.
    server.on("POST", "/api/auth/login",
              [&](const TestRequest&, TestResponse& w) { w.redirect(elsewhere.url("/api/auth/login"), 307); });
    server.on("POST", "/api/auth/moved",
              [](const TestRequest&, TestResponse& w) { w.json(R"({"token":"t1","username":"alice"})"); });
    server.on("POST", "/api/auth/register",
              [&](const TestRequest&, TestResponse& w) { w.redirect("/api/auth/moved", 307); });
    AuthService service = make_service();

    const AuthResult login = service.login("alice", "secret");
    EXPECT_FALSE(login.success);
    EXPECT_THAT(login.message, StartsWith("登录失败: "));
    EXPECT_TRUE(elsewhere.requests().empty());
    EXPECT_FALSE(std::filesystem::exists(token_file()));

    // On the origin a redirect is followed as before (and the answer counts).
    EXPECT_FALSE(service.register_("alice", "secret").success);  // 200 where 201 is success
    // The body arrives whole at the new path, which shows that the redirect was followed as a
    // POST.
    ASSERT_EQ(server.requests_for("/api/auth/moved").size(), 1u);
    EXPECT_EQ(server.requests_for("/api/auth/moved")[0].body, R"({"username":"alice","password":"secret"})");
}

// A token with a line break would be a request header of its own: it is no token.
TEST_F(AuthCalls, ATokenWithControlCharactersIsNoToken) {
    // Would answer 200 to a verify, so a false result below has to come from the token check and
    // not from the server.
    server.on("POST", "/api/auth/verify", [](const TestRequest&, TestResponse& w) { w.text("ok"); });
    // The doubled backslashes put JSON escapes in the file; the parsed token then holds a real
    // carriage return and line feed.
    write_file(token_file(), "{\n  \"token\": \"t1\\r\\nx-injected: yes\",\n  \"username\": \"alice\"\n}");
    CaptureStdout out;
    AuthService service = make_service();
    EXPECT_FALSE(service.token.has_value());
    // Just the token is dropped; the rest of the file still loads.
    EXPECT_EQ(service.username, "alice");
    EXPECT_THAT(out.text(), HasSubstr("忽略保存的token"));
    EXPECT_FALSE(service.is_logged_in());
    // Assigning the field goes around the check made on loading, so the token must be checked
    // again wherever a header is built from it.
    service.token = "t1\nx-injected: yes";
    EXPECT_FALSE(service.verify_token());
    EXPECT_TRUE(service.get_auth_headers().empty());
    EXPECT_EQ(service.change_password("a", "b").message, "请先登录");
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(AuthCalls, AuthHeadersAndLogout) {
    AuthService service = make_service();
    EXPECT_TRUE(service.get_auth_headers().empty());
    service.token = "";
    EXPECT_TRUE(service.get_auth_headers().empty());

    // Saving also sets the fields, so the header is available at once without loading the file
    // again.
    service._save_token("t1", "alice", "pw");
    EXPECT_EQ(service.get_auth_headers(), (std::map<std::string, std::string>{{"Authorization", "Bearer t1"}}));
    service.logout();
    EXPECT_FALSE(std::filesystem::exists(token_file()));
    EXPECT_FALSE(service.token || service.username || service.password);
    EXPECT_TRUE(service.get_auth_headers().empty());
    EXPECT_FALSE(service.is_logged_in());
    // Logging out is local, and is_logged_in without a token answers false by itself, so the
    // server hears of neither.
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace velmora::test
