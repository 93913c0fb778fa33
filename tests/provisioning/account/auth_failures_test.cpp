/*
 * Crosses ten transport faults with the four account calls and checks that a failure gets the
 * right message, logs its detail and leaves the saved login alone. arrange sets up a fault and
 * returns the origin that shows it, while expected_message and log_lead give the texts to compare
 * with. The test first saves a login through one service and loads it into a second, so file and
 * fields have a known state before the faulty call. A last test shows that changing the password
 * has a time-out of its own.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <tuple>

#include "auth_test_support.h"
#include "test_sockets.h"

namespace velmora::test {
namespace {
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// This text and the next stand alone, without the prefix of the call that failed.
const char kCannotConnect[] = "无法连接到服务器，请检查网络连接";
const char kTimedOut[] = "服务器响应超时";

// case_name uses these values as array indexes, so a new fault needs its name at the same position
// there.
enum class Fault {
    Refused,
    ConnectTimeout,
    UnknownCa,
    NoAnswer,
    StallMidBody,
    BrokenMidBody,
    BadUrl,
    SilentTls,
    Trickle,
    HugeAnswer
};
// Also an index into the names in case_name, so the order matters here too.
enum class Call { Login, Register, ChangePassword, Verify };

// Verify lands in the default, but its text is not used: verify_token returns a bool and has no
// message to compare.
const char* prefix_of(Call call) {
    switch (call) {
        case Call::Login:
            return "登录失败: ";
        case Call::Register:
            return "注册失败: ";
        default:
            return "密码修改失败: ";
    }
}

// The class each fault falls into; the last class names the failure after the call's prefix.
std::string expected_message(Fault fault, Call call) {
    switch (fault) {
        case Fault::Refused:
        case Fault::ConnectTimeout:
        case Fault::UnknownCa:
        // A read that stalls inside the body counts as a lost connection. Trickle stalls at the
        // same point, but there the deadline for the whole answer runs out first and the result is
        // a time-out.
        case Fault::StallMidBody:
            return kCannotConnect;
        case Fault::NoAnswer:
        case Fault::SilentTls:  // accepted, then nothing: a time-out, TLS handshake included
        case Fault::Trickle:    // the whole-answer deadline passed
            return kTimedOut;
        case Fault::BrokenMidBody:
            // prefix_of returns a plain C string, so one side has to be a std::string for the plus
            // to join them.
            return prefix_of(call) + std::string("数据传输中断");
        case Fault::BadUrl:
            return prefix_of(call) + std::string("服务器地址无效");
        case Fault::HugeAnswer:
            return prefix_of(call) + std::string("服务器的响应过大");
    }
    // The cases above cover each enumerator; this gives the function a value for anything else.
    return "";
}

// The lead of the diagnostic line that carries the failure's detail.
const char* log_lead(Call call) {
    switch (call) {
        case Call::Login:
            return "登录请求失败: ";
        case Call::Register:
            return "注册请求失败: ";
        case Call::ChangePassword:
            return "修改密码请求失败: ";
        case Call::Verify:
            break;
    }
    return "验证token请求失败: ";
}

class FailureClasses : public AuthFixture, public ::testing::WithParamInterface<std::tuple<Fault, Call>> {
protected:
    // Returns the origin that shows the fault.
    std::string arrange(Fault fault) {
        // A complete, good answer: if it got through, login would succeed. Its token is a marker
        // that must not turn up in the log.
        const std::string answer = R"({"token":"tok-secret","username":"alice","message":"ok"})";
        switch (fault) {
            case Fault::Refused:
                return "https://127.0.0.1:" + std::to_string(closed_port());
            case Fault::ConnectTimeout:
                // Kept in a member because the listener must still be there when the call is made,
                // after arrange has returned.
                blackhole = std::make_unique<BlackholeListener>();
                return blackhole->origin();
            case Fault::UnknownCa:
                untrusted = std::make_unique<TestHttpsServer>(TestHttpsServer::Options{true});
                // The handler copies answer. It runs after arrange has returned, when a reference
                // to the local string would dangle.
                untrusted->on_any([=](const TestRequest&, TestResponse& w) { w.json(answer); });
                untrusted->start();
                return untrusted->origin();
            case Fault::NoAnswer:
                server.on_any([=](const TestRequest&, TestResponse& w) {
                    w.json(answer);
                    // Far beyond the 1500ms the client waits, so it is the client that gives up.
                    w.stall_before_head = 60s;
                });
                return server.origin();
            case Fault::StallMidBody:
                server.on_any([=](const TestRequest&, TestResponse& w) {
                    w.json(answer);
                    w.stall_after(5, 60s);
                });
                return server.origin();
            case Fault::BrokenMidBody:
                server.on_any([=](const TestRequest&, TestResponse& w) {
                    w.json(answer);
                    // Cuts the answer off at the point where StallMidBody merely pauses, which has
                    // to give a different message.
                    w.drop_after(5);
                });
                return server.origin();
            case Fault::BadUrl:
                return "";
            case Fault::SilentTls: {
                int port = 0;
                // The call fills in the port. Nothing here serves the socket, so a connection gets
                // no reply to its TLS handshake.
                silent = listen_on_loopback(8, port);
                return "https://" + service_host() + ":" + std::to_string(port);
            }
            case Fault::Trickle:
                // 800ms runs out before the 1500ms time-out set by the test, which is what
                // separates this case from StallMidBody. The fixture restores the value
                // afterwards.
                timing().answer_deadline = 800ms;  // before the read time-out, as a byte-by-byte answer would
                server.on_any([=](const TestRequest&, TestResponse& w) {
                    w.json(answer);
                    w.stall_after(5, 60s);
                });
                return server.origin();
            case Fault::HugeAnswer:
                server.on_any([](const TestRequest&, TestResponse& w) {
                    // Well-formed JSON with a token and 2 << 20, that is 2097152, characters of
                    // padding, so nothing but its size can make it fail.
                    w.json(R"({"token":"tok-secret","padding":")" + std::string(2 << 20, 'x') + "\"}");
                });
                return server.origin();
        }
        return "";
    }

    // These hold what arrange started until the test is over; a fault that doesn't need them
    // leaves them empty.
    std::unique_ptr<BlackholeListener> blackhole;
    std::unique_ptr<TestHttpsServer> untrusted;
    // Negative means that no socket was opened and there is nothing to close.
    int silent = -1;
    ~FailureClasses() override {
        if (silent >= 0) close_socket(silent);
    }
};

void PrintTo(Fault fault, std::ostream* os) { *os << static_cast<int>(fault); }
void PrintTo(Call call, std::ostream* os) { *os << static_cast<int>(call); }

// Builds the name from both indexes: NoAnswer is 3 and Register is 1, which gives
// NoAnswerRegister.
std::string case_name(const ::testing::TestParamInfo<std::tuple<Fault, Call>>& info) {
    static const char* faults[] = {"Refused",       "ConnectTimeout", "UnknownCa", "NoAnswer", "StallMidBody",
                                   "BrokenMidBody", "BadUrl",         "SilentTls", "Trickle",  "HugeAnswer"};
    static const char* calls[] = {"Login", "Register", "ChangePassword", "Verify"};
    return std::string(faults[static_cast<int>(std::get<0>(info.param))]) +
           calls[static_cast<int>(std::get<1>(info.param))];
}

TEST_P(FailureClasses, MapToTheirMessagesAndChangeNothing) {
    const auto [fault, call] = GetParam();
    // Long enough for a TLS handshake on a loaded machine, far shorter than the stalls.
    timing().auth_timeout = 1500ms;
    // Changing the password has a separate time-out, which must be shortened too or its stalled
    // cases would wait much longer.
    timing().change_password_timeout = 1500ms;
    const std::string origin = arrange(fault);

    // A first service writes the login and the second loads it, so the checks at the end compare
    // against known values in the file and in memory.
    AuthService(origin)._save_token("tok-saved", "alice", "pw-saved");
    const std::string before = read_file(token_file());
    AuthService service(origin);
    // Starts after the setup, so the lines counted below come from the faulty call alone.
    CaptureStdout out;

    if (call == Call::Verify) {
        EXPECT_FALSE(service.verify_token());
        EXPECT_FALSE(service.is_logged_in());
    } else {
        AuthResult result;
        if (call == Call::Login) result = service.login("alice", "pw-secret", true);
        if (call == Call::Register) result = service.register_("alice", "pw-secret");
        if (call == Call::ChangePassword) result = service.change_password("pw-saved", "pw-secret");
        EXPECT_FALSE(result.success);
        // Chinese throughout: libcurl's English stays out of what the user reads.
        EXPECT_EQ(result.message, expected_message(fault, call));
        EXPECT_EQ(result.token, std::nullopt);
    }
    // The detail goes to the log, one line per request (is_logged_in asks again), and names no secret.
    const auto lines = out.lines();
    // Verify makes two calls and so logs two lines; the other calls log one.
    ASSERT_EQ(lines.size(), call == Call::Verify ? 2u : 1u) << out.text();
    for (const std::string& line : lines) {
        EXPECT_THAT(line, StartsWith(log_lead(call)));
        EXPECT_THAT(line, HasSubstr(" ("));
        // The password just typed, the saved one, the token in the server's answer and the saved
        // token.
        for (const char* secret : {"pw-secret", "pw-saved", "tok-secret", "tok-saved"})
            EXPECT_THAT(line, Not(HasSubstr(secret)));
    }
    // Login asked to remember a new password, yet the earlier login survives in the file and in
    // the fields.
    EXPECT_EQ(read_file(token_file()), before);
    EXPECT_EQ(service.token, "tok-saved");
    EXPECT_EQ(service.username, "alice");
    EXPECT_EQ(service.password, "pw-saved");
}

// Ten faults times four calls makes forty tests. A fault added to the enum runs only if it is
// listed here as well.
INSTANTIATE_TEST_SUITE_P(
    All, FailureClasses,
    ::testing::Combine(::testing::Values(Fault::Refused, Fault::ConnectTimeout, Fault::UnknownCa, Fault::NoAnswer,
                                         Fault::StallMidBody, Fault::BrokenMidBody, Fault::BadUrl, Fault::SilentTls,
                                         Fault::Trickle, Fault::HugeAnswer),
                       ::testing::Values(Call::Login, Call::Register, Call::ChangePassword, Call::Verify)),
    case_name);

class Timeouts : public AuthFixture {};

// The answer comes after 4s. That is past the 1000ms login may wait and well within the 30s for
// changing the password, so the same delay fails one call and not the other.
TEST_F(Timeouts, ChangePasswordWaitsLongerThanTheOtherCalls) {
    timing().auth_timeout = 1000ms;
    timing().change_password_timeout = 30s;
    server.on_any([](const TestRequest&, TestResponse& w) {
        w.json(R"({"message":"好"})");
        w.stall_before_head = 4s;
    });
    AuthService service = make_service();
    // Set by hand because change_password refuses to send without a token. The failed login in
    // between must leave it in place.
    service.token = "t1";
    EXPECT_EQ(service.login("a", "b").message, kTimedOut);
    const AuthResult changed = service.change_password("a", "b");
    EXPECT_TRUE(changed.success);
    EXPECT_EQ(changed.message, "好");
}

}  // namespace
}  // namespace velmora::test
