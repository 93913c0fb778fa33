// Requests that readers could frame differently, each followed on the same
// connection by one more request: the first is refused or answered with an
// error, the connection ends with that answer, and the one after it is never read.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "raw_tls_client.h"
#include "service_fixture.h"

using namespace std::chrono_literals;
using velmora::test::RawTlsClient;
using velmora::test::RunningService;

namespace {

// The path /smuggled occurs in no other request here, so a log line with it shows that these bytes
// were taken for a request.
const std::string kFollower = "GET /smuggled HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

struct SmuggleCase {
    const char* label;
    std::string request;  // sent with kFollower right behind it
    int status;
};

// GoogleTest calls this to name the parameter in failures, which then show the label instead of
// thousands of raw bytes.
void PrintTo(const SmuggleCase& c, std::ostream* out) { *out << c.label; }

class Smuggling : public ::testing::TestWithParam<SmuggleCase> {};

TEST_P(Smuggling, NothingAfterTheRefusedRequestIsAnswered) {
    RunningService service;
    RawTlsClient client(service.port());
    // Both go out in one send, so the follower is already on its way when the service decides
    // about the first request.
    client.send(GetParam().request + kFollower);
    const std::string raw = client.receive_all(3s);

    EXPECT_EQ(velmora::test::status_of(raw), GetParam().status) << raw.substr(0, 300);
    EXPECT_EQ(velmora::test::answers_in(raw), 1) << raw.substr(0, 600);
    // Only the first answer's head is searched. Without a blank line find() gives npos, and head
    // is then everything received.
    const std::string head = raw.substr(0, raw.find("\r\n\r\n"));
    EXPECT_NE(head.find("\r\nConnection: close"), std::string::npos) << head;
    EXPECT_EQ(head.find("Keep-Alive"), std::string::npos) << head;
    EXPECT_TRUE(client.closed());
    // log_lines() waits for the log to settle, so a follower logged late would still be seen.
    const auto lines = service.log_lines();
    EXPECT_TRUE(std::none_of(lines.begin(), lines.end(),
                             [](const std::string& l) { return l.find("/smuggled") != std::string::npos; }));
}

// Each line in headers must bring its own CRLF; the blank line is added here. No Content-Length is
// computed, so that each case chooses its own framing, including a contradictory one.
std::string post(const std::string& path, const std::string& headers, const std::string& body) {
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + headers + "\r\n" +
           body;
}

const std::string kLogin = R"({"username":"nobody","password":"wrong-password"})";

// Labels become part of the test names, so they must be unique and hold only letters, digits and
// underscores. In the GET case the announced body is exactly the follower: a reader that ignores
// the length would answer it as a request. The chunk case announces 5 bytes but sends 9, leaving
// "xxxx" where CRLF belongs. In length_and_chunked both framings end at the same byte, since
// "0\r\n\r\n" is 5 bytes long, and it is refused all the same. The last case is framed correctly
// and fails only at the login.
INSTANTIATE_TEST_SUITE_P(
    Shapes, Smuggling,
    ::testing::Values(
        SmuggleCase{"uri_over_8KiB", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 414},
        SmuggleCase{"header_line_over_8KiB",
                    "GET /api/version/check HTTP/1.1\r\nX-Big: " + std::string(9000, 'a') + "\r\n\r\n", 431},
        SmuggleCase{"request_line_of_four_parts", "GET /api/version/check HTTP/1.1 x\r\nHost: 127.0.0.1\r\n\r\n", 400},
        SmuggleCase{"method_the_library_does_not_know", "BREW /api/version/check HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                    400},
        SmuggleCase{"line_ended_by_a_bare_LF", "GET /api/version/check HTTP/1.1\r\nX-A: 1\nHost: 127.0.0.1\r\n\r\n",
                    400},
        SmuggleCase{"header_without_colon", "GET /api/version/check HTTP/1.1\r\nHost 127.0.0.1\r\n\r\n", 400},
        SmuggleCase{"space_before_the_colon",
                    post("/api/auth/login", "Content-Length : " + std::to_string(kLogin.size()) + "\r\n", kLogin), 400},
        SmuggleCase{"folded_header", "GET /api/version/check HTTP/1.1\r\nX-A: 1\r\n  folded\r\n\r\n", 400},
        SmuggleCase{"NUL_in_a_header", "GET /api/version/check HTTP/1.1\r\nX-A: a" + std::string(1, '\0') + "b\r\n\r\n",
                    400},
        SmuggleCase{"GET_with_the_next_request_as_its_body",
                    "GET /api/version/check HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                        std::to_string(kFollower.size()) + "\r\n\r\n",
                    400},
        SmuggleCase{"chunk_longer_than_its_size",
                    post("/api/auth/login", "Transfer-Encoding: chunked\r\n", "5\r\n{}xxxxxxx\r\n0\r\n\r\n"), 400},
        SmuggleCase{"length_and_chunked",
                    post("/api/auth/login", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n"), 400},
        SmuggleCase{"range_the_library_refuses_on_a_post",
                    post("/api/auth/verify", "Range: pages=1\r\nContent-Length: 0\r\n", ""), 416},
        SmuggleCase{"error_answer_of_a_well_formed_request",
                    post("/api/auth/login", "Content-Length: " + std::to_string(kLogin.size()) + "\r\n", kLogin), 401}),
    [](const ::testing::TestParamInfo<SmuggleCase>& info) { return std::string(info.param.label); });

// The counterpart to the cases above: closing after every answer would pass them all, but fails
// here, where two requests sent together must both be answered and the connection must stay open.
TEST(Smuggling, AnAnswerWithoutErrorKeepsTheConnection) {
    RunningService service;
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // first request is sent.
    std::ofstream(service.releases_dir() / "Velmora-1.0.0.zip", std::ios::binary) << "0123456789";
    RawTlsClient client(service.port());
    const std::string check = "GET /api/version/check HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    client.send(check + check);
    const std::string raw = client.receive_all(1s);
    EXPECT_EQ(velmora::test::answers_in(raw), 2) << raw.substr(0, 300);
    EXPECT_EQ(velmora::test::status_of(raw), 200);
    EXPECT_FALSE(client.closed());
}

}  // namespace
