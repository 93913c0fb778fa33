// What the service does with requests that are too big, too slow or odd, sent byte for byte.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <thread>

#include "core/text/utf8.h"
#include "raw_tls_client.h"
#include "service_fixture.h"

using namespace std::chrono_literals;
using velmora::test::RawTlsClient;
using velmora::test::RunningService;
using velmora::test::status_of;

namespace {

// The caller's extra must end the head itself: it carries any further header lines and the blank
// line. Passing just "\r\n" gives a POST without any length, and leaving the blank line out gives
// a head that never ends.
std::string post_head(const char* path, const std::string& extra) {
    return std::string("POST ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + extra;
}
std::string login_head(const std::string& extra) { return post_head("/api/auth/login", extra); }
std::string register_head(const std::string& extra) { return post_head("/api/auth/register", extra); }

// Encodes body in HTTP chunks of at most piece bytes. Ten bytes with piece 8 become a chunk of 8,
// a chunk of 2 and the closing zero chunk; an empty body gives the closing chunk alone. piece must
// not be 0, or the loop would never advance.
std::string chunked(const std::string& body, std::size_t piece) {
    std::string out;
    char size[32];
    for (std::size_t i = 0; i < body.size(); i += piece) {
        std::string part = body.substr(i, piece);
        // Chunk sizes are hexadecimal on the wire, so a full piece of 4096 bytes is announced as
        // 1000. The size comes from part, not piece, because substr cuts the last one short.
        std::snprintf(size, sizeof size, "%zx\r\n", part.size());
        out += size + part + "\r\n";
    }
    return out + "0\r\n\r\n";
}

// The body is 58 bytes longer than padding, since the JSON around the pad is counted on top: 70000
// gives 70,058 bytes.
std::string json_login(std::size_t padding) {
    return R"({"username":"nobody","password":"wrong-password","pad":")" + std::string(padding, 'x') + "\"}";
}
// A registration that succeeds, of about `bytes` bytes.
std::string json_registration(std::size_t bytes) {
    // The fixed text is 51 bytes, so the result is one byte longer than asked: 65,436 gives
    // 65,437, still under 64 KiB. bytes must be at least 50, because the unsigned subtraction
    // would otherwise wrap to a huge count.
    return R"({"username":"padded","password":"secret1","pad":")" + std::string(bytes - 50, 'x') + "\"}";
}
// Ends the head as well as adding the body, so it has to be the last thing handed to post_head.
std::string with_length(const std::string& body) {
    return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// request is a function, so a body of hundreds of kilobytes is built when its case runs, not when
// the cases are registered.
struct LimitCase {
    const char* label;
    std::function<std::string()> request;
    int status;
    bool closes;  // the service closes the connection after answering
};

void PrintTo(const LimitCase& c, std::ostream* out) { *out << c.label; }

class Limits : public ::testing::TestWithParam<LimitCase> {};

// Each answer comes at once, not when the request's deadline has passed.
TEST_P(Limits, AnswerAndConnection) {
    RunningService service;
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // client connects.
    std::ofstream(service.releases_dir() / "Velmora-1.0.0.zip", std::ios::binary) << "0123456789";
    RawTlsClient client(service.port());
    // The result is left unchecked on purpose of the refusals: the service may answer and close
    // before a large body is fully sent, and the answer is what counts.
    client.send(GetParam().request());
    std::string answer = client.receive(2s);
    EXPECT_EQ(status_of(answer), GetParam().status) << answer.substr(0, 200);
    // Checked in both directions: a refused connection has up to 2 s to close, while a kept one
    // must still be open after 300 ms.
    EXPECT_EQ(client.closed_within(GetParam().closes ? 2000ms : 300ms), GetParam().closes);

    // Whatever one client sent, the next is served.
    EXPECT_EQ(service.request("GET", "/api/version/check").status, 200);
}

// In these cases every error closes the connection and every success keeps it, since unread bytes
// of a refused body could otherwise be taken for the next request. The chunk size 10001 is
// hexadecimal for 65,537, one byte over 64 KiB, and no data follows it, so the announcement alone
// must be refused. Labels become test names and must stay unique, with letters, digits and
// underscores only.
INSTANTIATE_TEST_SUITE_P(
    Requests, Limits,
    ::testing::Values(
        LimitCase{
            "chunked_body_over_64KiB",
            [] { return login_head("Transfer-Encoding: chunked\r\n\r\n") + chunked(json_login(300 * 1024), 8192); },
            413, true},
        // Chunk framing adds no allowance: the decoded body is what counts.
        LimitCase{"chunked_body_of_70KB",
                  [] { return login_head("Transfer-Encoding: chunked\r\n\r\n") + chunked(json_login(70000), 100); },
                  413, true},
        LimitCase{"chunked_body_of_81KB",
                  [] { return login_head("Transfer-Encoding: chunked\r\n\r\n") + chunked(json_login(81000), 4096); },
                  413, true},
        LimitCase{"one_chunk_announcing_more_than_the_limit",
                  [] { return login_head("Transfer-Encoding: chunked\r\n\r\n") + "10001\r\n"; }, 413, true},
        LimitCase{"chunked_body_under_the_limit",
                  [] {
                      // The 65,437 bytes travel as 15 chunks of 4096 and one of 3997. Framing adds
                      // 132 bytes, making 65,569 on the wire, which is over 64 KiB, so this passes
                      // only if the decoded body is measured.
                      return register_head("Transfer-Encoding: chunked\r\n\r\n") +
                             chunked(json_registration(64 * 1024 - 100), 4096);
                  },
                  201, false},
        LimitCase{"declared_length_over_64KiB", [] { return login_head("Content-Length: 100000\r\n\r\n"); }, 413, true},
        LimitCase{"length_just_under_the_limit",
                  [] { return register_head(with_length(json_registration(64 * 1024 - 100))); }, 201, false},
        LimitCase{"post_with_neither_body_nor_length", [] { return login_head("\r\n"); }, 411, true},
        LimitCase{"length_with_a_plus", [] { return login_head("Content-Length: +46\r\n\r\n"); }, 400, true},
        LimitCase{"negative_length", [] { return login_head("Content-Length: -1\r\n\r\n"); }, 400, true},
        LimitCase{"length_of_23_digits", [] { return login_head("Content-Length: 10000000000000000000000\r\n\r\n"); },
                  413, true},
        LimitCase{"two_different_lengths",
                  [] { return login_head("Content-Length: 46\r\nContent-Length: 47\r\n\r\n"); }, 400, true},
        LimitCase{"gzip_then_chunked",
                  [] { return login_head("Transfer-Encoding: gzip, chunked\r\n\r\n") + chunked(json_login(10), 8); },
                  400, true},
        // The library would inflate it after the size check.
        LimitCase{"gzip_coded_body", [] { return login_head("Content-Encoding: gzip\r\nContent-Length: 20\r\n\r\n"); },
                  415, true},
        LimitCase{"request_line_without_end", [] { return "GET /" + std::string(20 * 1024, 'a'); }, 414, true},
        LimitCase{"head_over_16KiB",
                  [] {
                      std::string head = "GET /api/version/check HTTP/1.1\r\n";
                      // Each header stays well below 16 KiB; only the sum, 18,500 bytes for the
                      // whole head, exceeds it.
                      for (int i = 0; i < 3; ++i)
                          head += "X-Big-" + std::to_string(i) + ": " + std::string(6 * 1024, 'a') + "\r\n";
                      return head + "\r\n";
                  },
                  431, true},
        LimitCase{"too_many_headers",
                  [] {
                      std::string head = "GET /api/version/check HTTP/1.1\r\n";
                      // These headers total about 1.4 KB, so it is their number and not their size
                      // that is refused.
                      for (int i = 0; i < 150; ++i) head += "X-" + std::to_string(i) + ": 1\r\n";
                      return head + "\r\n";
                  },
                  431, true},
        LimitCase{"many_headers_within_the_limit",
                  [] {
                      std::string head = "GET /api/version/check HTTP/1.1\r\n";
                      for (int i = 0; i < 90; ++i) head += "X-" + std::to_string(i) + ": 1\r\n";
                      return head + "\r\n";
                  },
                  200, false}),
    [](const ::testing::TestParamInfo<LimitCase>& info) { return std::string(info.param.label); });

// The 400 ms limits sit between the tests' short waits of 50 and 200 ms, which must not trip them,
// and the 2 s allowed for a close.
velmora::service::Settings quick_settings() {
    velmora::service::Settings s;
    s.limits.request_time = 400ms;
    s.limits.handshake_time = 400ms;
    s.limits.keep_alive_idle = 400ms;
    return s;
}

// Bytes arrive far less than 400 ms apart, so a limit on silence alone would never fire. The whole
// head would take about 4 s, and only a deadline on the entire request drops it.
TEST(Deadlines, AHeadSentByteByByteIsDroppedAtTheDeadline) {
    RunningService service(quick_settings());
    RawTlsClient slow(service.port());
    const std::string head =
        "GET /api/version/check HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: aaaaaaaaaaaaaaaaaaaa\r\n\r\n";
    bool dropped = false;
    for (char c : head) {
        // closed_within is both the pause between bytes and the check; a failed send also counts
        // as dropped.
        if (!slow.send(std::string(1, c)) || slow.closed_within(50ms)) {
            dropped = true;
            break;
        }
    }
    EXPECT_TRUE(dropped) << "a head sent over " << head.size() * 50 << " ms was still read";
}

TEST(Deadlines, AnIdleKeptConnectionIsClosedAndAPromptOneIsServed) {
    RunningService service(quick_settings());
    std::ofstream(service.releases_dir() / "Velmora-1.0.0.zip", std::ios::binary) << "0123456789";
    RawTlsClient client(service.port());
    client.send("GET /api/version/check HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // Waiting at most 200 ms leaves time to send the second request before the idle limit of 400
    // ms.
    EXPECT_EQ(status_of(client.receive(200ms)), 200);
    client.send("GET /api/version/check HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");  // kept alive
    EXPECT_EQ(status_of(client.receive(200ms)), 200);
    EXPECT_TRUE(client.closed_within(2s));

    RawTlsClient silent(service.port());  // a handshake and then nothing
    EXPECT_TRUE(silent.closed_within(2s));
}

struct EscapeCase {
    const char* label;
    std::string request;
    std::string expected;  // in the log line
};

void PrintTo(const EscapeCase& c, std::ostream* out) { *out << c.label; }

class LogEscaping : public ::testing::TestWithParam<EscapeCase> {};

// Characters that split a line for some viewers, or show it in another order than it was written.
bool has_hidden_control(const std::string& line) {
    // unsigned char matters: where char is signed, bytes from 0x80 up would be negative and every
    // Chinese character would count as a control.
    for (unsigned char c : line)
        if (c < 0x20 || c == 0x7F) return true;
    // A sample of code points, not whole ranges: U+0080 and U+009F stand for the ends of C1, for
    // instance.
    for (const char* seq :
         {"\xc2\x80", "\xc2\x85", "\xc2\x9f", "\xd8\x9c", "\xe2\x80\x8e", "\xe2\x80\x8f", "\xe2\x80\xa8",
          "\xe2\x80\xa9", "\xe2\x80\xaa", "\xe2\x80\xae", "\xe2\x81\xa6", "\xe2\x81\xa9"})
        if (line.find(seq) != std::string::npos) return true;
    // A lone byte such as 0x85 matches none of the sequences above, but is invalid UTF-8 and is
    // caught here.
    return !velmora::utf8::is_valid(line);
}

TEST_P(LogEscaping, ControlCharactersCannotForgeALine) {
    velmora::service::Settings settings;
    // The case with a Range header looks for its value in the log, which needs this setting.
    settings.log_ranges = true;
    RunningService service(settings);
    RawTlsClient client(service.port());
    client.send(GetParam().request);
    // The answer is not examined; waiting for it gives the service time to log the request before
    // the log is read.
    client.receive(2s);
    bool found = false;
    // Every line must be clean of controls, but only one has to contain the expected text.
    for (const auto& line : service.log_lines()) {
        EXPECT_FALSE(has_hidden_control(line)) << line;
        found = found || line.find(GetParam().expected) != std::string::npos;
    }
    EXPECT_TRUE(found) << GetParam().expected;
}

INSTANTIATE_TEST_SUITE_P(
    Requests, LogEscaping,
    ::testing::Values(
        EscapeCase{"percent_encoded_newline_in_path",
                   "GET /x%0A127.0.0.1%20GET%20/forged%20200%0D%1B%5C HTTP/1.1\r\nConnection: close\r\n\r\n",
                   " GET /x\\x0a127.0.0.1 GET /forged 200\\x0d\\x1b\\x5c 404"},
        EscapeCase{"bidi_override_in_path", "GET /x%E2%80%AEgpj.exe HTTP/1.1\r\nConnection: close\r\n\r\n",
                   " GET /x\\u202egpj.exe 404"},
        EscapeCase{"bidi_isolates_and_marks_in_path",
                   "GET /a%E2%81%A6b%E2%81%A9c%E2%80%8Fd%D8%9C HTTP/1.1\r\nConnection: close\r\n\r\n",
                   " GET /a\\u2066b\\u2069c\\u200fd\\u061c 404"},
        EscapeCase{"next_line_and_line_separator_in_path",
                   "GET /a%C2%85b%E2%80%A8c HTTP/1.1\r\nConnection: close\r\n\r\n", " GET /a\\u0085b\\u2028c 404"},
        EscapeCase{"raw_C1_and_broken_UTF8_in_path", "GET /a%85b%E2%80c HTTP/1.1\r\nConnection: close\r\n\r\n",
                   " GET /a\\x85b\\xe2\\x80c 404"},
        EscapeCase{"C1_and_bidi_in_a_logged_range",
                   "GET /api/version/download/9.9.9 HTTP/1.1\r\nRange: bytes=0-\xc2\x85\xe2\x80\xae\x85\r\n"
                   "Connection: close\r\n\r\n",
                   "range=bytes=0-\\u0085\\u202e\\x85"},
        EscapeCase{"plain_chinese_stays_readable", "GET /%E5%BC%A0%E4%B8%89 HTTP/1.1\r\nConnection: close\r\n\r\n",
                   " GET /张三 404"},
        // Refused before anything of it is logged.
        EscapeCase{"control_bytes_in_a_header",
                   "GET /api/version/download/9.9.9 HTTP/1.1\r\nRange: bytes=0-\x01\x7f\r\nConnection: close\r\n\r\n",
                   "127.0.0.1 - - 400"}),
    [](const ::testing::TestParamInfo<EscapeCase>& info) { return std::string(info.param.label); });

}  // namespace
