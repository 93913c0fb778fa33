/*
 * Runs the HTTP client against a scripted HTTPS server on loopback, and covers answers, streaming,
 * redirects, failures, connection reuse, proxies and two URL helpers. The HttpClient fixture
 * accepts the test authority and starts the server; a test registers handlers, sends a request
 * through perform or perform_streamed, then compares the result with what the server recorded.
 * expect_failure turns a thrown HttpError into a value, stream gathers the callbacks in a
 * Streamed, and TunnelProxy sits between client and server in the proxy tests.
 */
#include "core/net/http_client.h"

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "core/net/curl_failure.h"
#include "test_https_server.h"
#include "test_sockets.h"

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using velmora::http::ErrorKind;
using velmora::http::HttpError;
using velmora::http::Reason;
using velmora::http::Request;
using velmora::http::Response;
using velmora::test::TestHttpsServer;
using velmora::test::TestRequest;
using velmora::test::TestResponse;

namespace {

// The same size gives the same bytes, so a test can compare a body without keeping a file. The i /
// 251 term breaks the period of 256: byte 0 is 0 and byte 256 is 1, where the product alone would
// give 0 again. A lost or repeated block therefore shows up.
std::string pattern(std::size_t size) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 7919 + i / 251) & 0xFF);
    return data;
}

// Leaves the method at its default, which the server sees as GET. The 10 s limits keep a hanging
// call from blocking the run; a test about one time-out shortens that one and leaves the other
// long.
Request get(const std::string& url) {
    Request request;
    request.url = url;
    request.connect_timeout = 10s;
    request.read_timeout = 10s;
    return request;
}

// Returns the caught error by value so that the caller can examine it after the call. When nothing
// is thrown it records a failure and returns a neutral error, so the test goes on to its other
// checks. Exceptions of other types pass through.
HttpError expect_failure(const Request& request) {
    try {
        velmora::http::perform(request);
    } catch (const HttpError& e) {
        return e;
    }
    ADD_FAILURE() << "no HttpError for " << request.method << " " << request.url;
    return HttpError(ErrorKind::Other, Reason::Other, false, "");
}

// What the callbacks of one streamed call saw. heads is a counter and not a flag, so the head of a
// redirect or of a proxy reported beside the real one would give 2.
struct Streamed {
    Response head;
    int heads = 0;
    std::string body;
    std::size_t largest_chunk = 0;
    bool chunk_before_head = false;
};

// Adds to out without resetting it, so each call needs a new Streamed. Exceptions from
// perform_streamed pass through, and what had arrived by then stays in out for the test to check.
Response stream(const Request& request, Streamed& out, std::size_t max_chunk = 8192) {
    return velmora::http::perform_streamed(
        request,
        [&](const Response& head) {
            out.head = head;
            ++out.heads;
        },
        [&](const char* data, std::size_t size) {
            // Remembers a wrong order for good: the head must be reported before the first piece
            // of the body.
            if (out.heads == 0) out.chunk_before_head = true;
            out.largest_chunk = std::max(out.largest_chunk, size);
            out.body.append(data, size);
        },
        max_chunk);
}

// A plain HTTP proxy on loopback that tunnels CONNECT to the test service's host, or refuses it.
class TunnelProxy {
public:
    // A refuse_status of 0 means that tunnels are granted; any other value is sent back as the
    // answer to CONNECT. The socket listens before the thread starts, so address() is usable as
    // soon as the object exists.
    explicit TunnelProxy(int refuse_status = 0) : refuse_status_(refuse_status) {
        listener_ = velmora::test::listen_on_loopback(8, port_);
        thread_ = std::thread([this] { run(); });
    }
    ~TunnelProxy() {
        // The flag comes first, then the join, and the socket is closed last because the thread
        // polls it until it ends. The loops wake at least every 50 ms to look at the flag.
        stopping_ = true;
        thread_.join();
        velmora::test::close_socket(listener_);
    }
    std::string address() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int tunnels() const { return tunnels_; }

private:
    void run() {
        while (!stopping_) {
            pollfd p = velmora::test::poll_entry(listener_, POLLIN);
            if (velmora::test::poll_sockets(&p, 1, 50) <= 0) continue;
            const int client = static_cast<int>(::accept(listener_, nullptr, nullptr));
            // Served on the same thread, so a second client waits until the first tunnel has
            // closed.
            if (client >= 0) serve(client);
        }
    }
    void serve(int client) {
        // The head is read byte by byte to stop right after the blank line. A larger read could
        // swallow the first TLS bytes, which have to stay in the socket for the relay below.
        std::string head;
        char c;
        using namespace velmora::test;
        while (head.find("\r\n\r\n") == std::string::npos && recv_bytes(client, &c, 1) == 1) head += c;
        // Looks for the colon after the method: in "CONNECT host:5000 HTTP/1.1" the text behind it
        // starts with 5000, and stoi stops at the blank.
        const auto colon = head.find(':', head.find(' '));
        if (head.rfind("CONNECT " + service_host() + ":", 0) != 0 || refuse_status_ || colon == std::string::npos) {
            // Gives the chosen refusal status, or 400 when the request was not a CONNECT to the
            // test service's host.
            const std::string answer = "HTTP/1.1 " + std::to_string(refuse_status_ ? refuse_status_ : 400) +
                                       " No\r\nContent-Length: 0\r\n\r\n";
            send_bytes(client, answer.data(), answer.size());
            close_socket(client);
            return;
        }
        const int port = std::stoi(head.substr(colon + 1));
        const int upstream = connect_to_loopback(port);
        if (upstream >= 0) {
            // Counted once the server is reached, so a test can tell that its request really went
            // through the proxy.
            ++tunnels_;
            const char established[] = "HTTP/1.1 200 Connection established\r\nX-Proxy: yes\r\n\r\n";
            // The size without the terminating zero, which would otherwise enter the tunnel as the
            // first byte of the server's TLS data.
            send_bytes(client, established, sizeof established - 1);
            pollfd both[2] = {poll_entry(client, POLLIN), poll_entry(upstream, POLLIN)};
            char buffer[65536];
            bool open = true;
            while (open && !stopping_) {
                if (poll_sockets(both, 2, 50) <= 0) continue;
                for (int i = 0; i < 2 && open; ++i) {
                    // Hang-up and error count as readable, so that recv_bytes reports the end of
                    // the connection and the loop stops.
                    if (!(both[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                    const long n = recv_bytes(static_cast<int>(both[i].fd), buffer, sizeof buffer);
                    // Index 1 - i is the other side. An end of data or a short send on either side
                    // closes the whole tunnel.
                    if (n <= 0 || send_bytes(static_cast<int>(both[1 - i].fd), buffer, static_cast<size_t>(n)) != n)
                        open = false;
                }
            }
            close_socket(upstream);
        }
        close_socket(client);
    }

    int refuse_status_;
    int listener_ = -1;
    int port_ = 0;
    // Atomic because the test's thread writes stopping_ and reads tunnels_ while the proxy's
    // thread does the opposite.
    std::atomic<bool> stopping_{false};
    std::atomic<int> tunnels_{0};
    std::thread thread_;
};

// libcurl takes the proxy from the environment on this system.
struct ProxyEnvironment {
    // Sets both spellings of the HTTPS proxy and clears the general and exclusion variables. A
    // setting on the machine that runs the tests could otherwise send the request elsewhere or
    // past the proxy.
    explicit ProxyEnvironment(const std::string& proxy)
        : lower("https_proxy", proxy),
          upper("HTTPS_PROXY", proxy),
          all("ALL_PROXY", std::nullopt),
          all_lower("all_proxy", std::nullopt),
          none("NO_PROXY", std::nullopt),
          none_lower("no_proxy", std::nullopt) {}
    velmora::test::ScopedEnv lower, upper, all, all_lower, none, none_lower;
};

class HttpClient : public ::testing::Test {
protected:
    // The server runs before the test body, so handlers are registered while it is already
    // listening; url() needs the port chosen here.
    void SetUp() override { server.start(); }
    velmora::test::TrustTestCa trust;
    TestHttpsServer server;
};

// ---- requests and answers ------------------------------------------------------

TEST_F(HttpClient, GetSendsHeadersAndReturnsTheWholeAnswer) {
    server.on("GET", "/api/version/check", [](const TestRequest&, TestResponse& w) {
        w.json(R"({"latest_version":"2.0.0"})");
        w.set_header("X-Mixed-Case", "Value Kept");
    });
    Request request = get(server.url("/api/version/check?x=1"));
    // libcurl takes a header with nothing after the colon as an order to leave that header out, so
    // X-Empty shows that the client still gets an empty value across.
    request.headers = {{"Authorization", "Bearer abc"}, {"X-Empty", ""}};
    const Response response = velmora::http::perform(request);

    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, R"({"latest_version":"2.0.0"})");
    // Header lookup ignores case, while the loop below requires the stored names to be in lower
    // case. The value keeps its own case.
    EXPECT_EQ(response.header("content-type"), "application/json");
    EXPECT_EQ(response.header("X-MIXED-CASE"), "Value Kept");
    EXPECT_FALSE(response.header("location"));
    for (const auto& header : response.headers)
        EXPECT_EQ(header.first.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos) << header.first;

    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].path, "/api/version/check");
    EXPECT_EQ(seen[0].query, "x=1");
    EXPECT_EQ(seen[0].header("authorization"), "Bearer abc");
    EXPECT_EQ(seen[0].header("x-empty"), "");
    // Raw bytes: no content coding that would shift ranged downloads.
    EXPECT_FALSE(seen[0].header("accept-encoding"));
}

TEST_F(HttpClient, AHeaderWithALineBreakIsNotSent) {
    server.on("GET", "/x", [](const TestRequest&, TestResponse& w) { w.text("ok"); });
    // Covers CR LF, a zero byte and a bare LF. The length of 5 keeps the zero byte inside the
    // string; without it the value would end at abc and be valid.
    for (const std::string& value :
         {std::string("abc\r\nx-injected: yes"), std::string("abc\0d", 5), std::string("abc\nx: y")}) {
        Request request = get(server.url("/x"));
        request.headers = {{"Authorization", "Bearer " + value}};
        EXPECT_THROW(velmora::http::perform(request), velmora::http::HttpError);
    }
    // The refusal has to come before anything is sent, so the server has recorded no request.
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpClient, PostSendsItsBodyAsGiven) {
    // Echoes the body with status 201, so one call shows that the text, non-ASCII characters
    // included, is unchanged in both directions.
    server.on("POST", "/api/auth/login", [](const TestRequest& r, TestResponse& w) { w.json(r.body, 201); });
    Request request = get(server.url("/api/auth/login"));
    request.method = "POST";
    request.headers = {{"Content-Type", "application/json"}};
    request.body = R"({"username":"张三","password":"p w"})";
    const Response response = velmora::http::perform(request);

    EXPECT_EQ(response.status, 201);
    EXPECT_EQ(response.body, *request.body);
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].body, *request.body);
    EXPECT_EQ(seen[0].header("content-type"), "application/json");
    // libcurl can add Expect: 100-continue to a POST and hold the body back until the server
    // reacts, which costs a wait with servers that ignore it.
    EXPECT_FALSE(seen[0].header("expect"));
}

TEST_F(HttpClient, PostWithoutBodySendsLengthZero) {
    server.on("POST", "/api/auth/verify", [](const TestRequest&, TestResponse& w) { w.status = 200; });
    // body stays unset here. The request must still announce a length of 0, so that the server
    // does not wait for a body or refuse a POST without a length.
    Request request = get(server.url("/api/auth/verify"));
    request.method = "POST";
    request.headers = {{"Authorization", "Bearer t"}};
    EXPECT_EQ(velmora::http::perform(request).status, 200);
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].header("content-length"), "0");
    EXPECT_EQ(seen[0].body, "");
}

TEST_F(HttpClient, HeadReportsContentLengthWithoutABody) {
    const std::string package = pattern(123456);
    server.on("HEAD", "/with", [&](const TestRequest&, TestResponse& w) { w.body = package; });
    // Without a Content-Length the lookup must come back empty and not as 0, because a caller has
    // to tell an unknown size from an empty file.
    server.on("HEAD", "/without", [&](const TestRequest&, TestResponse& w) {
        w.body = package;
        w.omit_content_length = true;
    });
    Request request = get(server.url("/with"));
    request.method = "HEAD";
    Response response = velmora::http::perform(request);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.header("content-length"), "123456");
    EXPECT_EQ(response.body, "");

    request.url = server.url("/without");
    response = velmora::http::perform(request);
    EXPECT_EQ(response.status, 200);
    EXPECT_FALSE(response.header("content-length"));
}

// Runs the test below once for each status in the list. An HTTP error status comes back as a
// Response with its body; HttpError is kept for calls that gave no complete answer or none that
// could be accepted.
class HttpStatus : public HttpClient, public ::testing::WithParamInterface<int> {};

TEST_P(HttpStatus, IsAnAnswerNotAnError) {
    server.on("GET", "/status", [](const TestRequest&, TestResponse& w) { w.json(R"({"error":"x"})", GetParam()); });
    const Response response = velmora::http::perform(get(server.url("/status")));
    EXPECT_EQ(response.status, GetParam());
    EXPECT_EQ(response.body, R"({"error":"x"})");
}

INSTANTIATE_TEST_SUITE_P(Statuses, HttpStatus, ::testing::Values(201, 400, 401, 404, 416, 500, 503),
                         ::testing::PrintToStringParamName());

TEST_F(HttpClient, RangedGetAgainstAServerThatHonoursOrIgnoresRange) {
    const std::string data = pattern(5000);
    // One handler honours Range and the other is told to ignore it. Of 5000 bytes, a range from
    // 1000 leaves 4000, named in the answer as 1000-4999/5000.
    server.on("GET", "/honour", [&](const TestRequest& r, TestResponse& w) { w.bytes(r, data); });
    server.on("GET", "/ignore", [&](const TestRequest& r, TestResponse& w) { w.bytes(r, data, false); });
    Request request = get(server.url("/honour"));
    request.headers = {{"Range", "bytes=1000-"}};
    Response response = velmora::http::perform(request);
    EXPECT_EQ(response.status, 206);
    EXPECT_EQ(response.header("content-range"), "bytes 1000-4999/5000");
    EXPECT_EQ(response.body, data.substr(1000));

    request.url = server.url("/ignore");
    response = velmora::http::perform(request);
    // Ignoring the range is no failure to the client: 200 with the whole body comes back as it is,
    // and the caller has to tell it from 206 before appending.
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, data);
}

// ---- streaming -------------------------------------------------------------------

TEST_F(HttpClient, StreamedBodyArrivesInBoundedChunksAfterOneHead) {
    // 3 MiB is 384 chunks of 8192 bytes, so the extra 17 bytes force a last piece that does not
    // fill a chunk.
    const std::string data = pattern(3 * 1024 * 1024 + 17);
    server.on("GET", "/big", [&](const TestRequest&, TestResponse& w) {
        w.body = data;
        w.set_header("X-Kind", "package");
    });
    Streamed out;
    const Response response = stream(get(server.url("/big")), out);

    EXPECT_EQ(out.heads, 1);
    EXPECT_FALSE(out.chunk_before_head);
    EXPECT_EQ(out.head.status, 200);
    EXPECT_EQ(out.head.header("x-kind"), "package");
    EXPECT_EQ(out.head.header("content-length"), std::to_string(data.size()));
    EXPECT_LE(out.largest_chunk, 8192u);
    EXPECT_GT(out.largest_chunk, 0u);
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
    EXPECT_TRUE(out.body == data);
    EXPECT_EQ(response.status, 200);
    // The bytes went to the callback; the returned Response must not hold a second copy of them.
    EXPECT_EQ(response.body, "");
}

TEST_F(HttpClient, StreamedChunkedBodyAndSmallerChunkLimit) {
    const std::string data = pattern(70000);
    server.on("GET", "/chunked", [&](const TestRequest&, TestResponse& w) {
        w.body = data;
        // Chunked coding carries no total length, and the framing must not appear in the body. The
        // limit of 1000 shows that max_chunk is obeyed and not just the default.
        w.chunked = true;
    });
    Streamed out;
    stream(get(server.url("/chunked")), out, 1000);
    EXPECT_EQ(out.heads, 1);
    EXPECT_LE(out.largest_chunk, 1000u);
    EXPECT_TRUE(out.body == data);
}

TEST_F(HttpClient, OnHeadRunsForABodylessAnswer) {
    server.on("HEAD", "/size", [](const TestRequest&, TestResponse& w) { w.body = "12345"; });
    Request request = get(server.url("/size"));
    request.method = "HEAD";
    Streamed out;
    stream(request, out);
    // A caller that prepares its work in on_head relies on that call even when no data follows.
    EXPECT_EQ(out.heads, 1);
    EXPECT_EQ(out.head.header("content-length"), "5");
    EXPECT_EQ(out.body, "");
}

// Unrelated to HttpError, so EXPECT_THROW can tell whether the caller's own exception came through
// in its original type.
struct Cancelled : std::exception {
    const char* what() const noexcept override { return "cancelled by the user"; }
};

TEST_F(HttpClient, ExceptionFromOnChunkPropagatesUnchangedAndStopsTheTransfer) {
    server.on("GET", "/big", [](const TestRequest&, TestResponse& w) { w.body = pattern(4 * 1024 * 1024); });
    std::size_t received = 0;
    int calls = 0;
    EXPECT_THROW(velmora::http::perform_streamed(
                     get(server.url("/big")), [](const Response&) {},
                     [&](const char*, std::size_t size) {
                         received += size;
                         // Thrown in the third call; a fourth call would mean that the transfer
                         // ran on after the exception. Three chunks of at most 8192 bytes bound
                         // what was received.
                         if (++calls == 3) throw Cancelled();
                     }),
                 Cancelled);
    EXPECT_EQ(calls, 3);
    EXPECT_LE(received, 3u * 8192u);
}

TEST_F(HttpClient, ExceptionFromOnHeadPropagatesUnchanged) {
    server.on("GET", "/x", [](const TestRequest&, TestResponse& w) { w.text("body"); });
    bool chunk = false;
    try {
        velmora::http::perform_streamed(
            get(server.url("/x")), [](const Response&) { throw std::runtime_error("cannot open the file"); },
            [&](const char*, std::size_t) { chunk = true; });
        ADD_FAILURE() << "no exception";
    } catch (const HttpError&) {
        ADD_FAILURE() << "wrapped into HttpError";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "cannot open the file");
    }
    // No data may be delivered once the head has been turned down, for example because the target
    // file could not be opened.
    EXPECT_FALSE(chunk);
}

// ---- redirects -------------------------------------------------------------------

TEST_F(HttpClient, GetFollowsRedirectsAndReportsOnlyTheFinalAnswer) {
    // The first hop uses a relative location and the second an absolute one. The first also has a
    // header and a body of its own, which must not leak into the final answer.
    server.on("GET", "/old", [](const TestRequest&, TestResponse& w) {
        w.redirect("/hop", 301);
        w.set_header("X-Hop", "old");
        w.body = "moved";
    });
    server.on("GET", "/hop", [&](const TestRequest&, TestResponse& w) { w.redirect(server.url("/new"), 302); });
    server.on("GET", "/new", [](const TestRequest&, TestResponse& w) { w.text("here"); });

    const Response whole = velmora::http::perform(get(server.url("/old")));
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body, "here");
    EXPECT_FALSE(whole.header("x-hop"));
    EXPECT_FALSE(whole.header("location"));

    Streamed out;
    stream(get(server.url("/old")), out);
    // Heads of the intermediate answers are swallowed, so on_head runs once and sees the final
    // status.
    EXPECT_EQ(out.heads, 1);
    EXPECT_EQ(out.head.status, 200);
    EXPECT_FALSE(out.head.header("x-hop"));
    EXPECT_EQ(out.body, "here");
}

TEST_F(HttpClient, RedirectedGetKeepsItsHeaders) {
    server.on("GET", "/old", [](const TestRequest&, TestResponse& w) { w.redirect("/new"); });
    server.on("GET", "/new", [](const TestRequest& r, TestResponse& w) { w.text(r.header("range").value_or("none")); });
    Request request = get(server.url("/old"));
    // A resumed download depends on this: if Range were lost on the way, the new address would
    // send the file from its start.
    request.headers = {{"Range", "bytes=10-"}};
    EXPECT_EQ(velmora::http::perform(request).body, "bytes=10-");
}

TEST_F(HttpClient, PostFollowsRedirects) {
    // A 307 repeats the method and the body at the new address, giving "POST {}". A 303 asks for a
    // GET without a body, so the echo is "GET " with nothing after the blank.
    server.on("POST", "/keep", [](const TestRequest&, TestResponse& w) { w.redirect("/target", 307); });
    server.on("POST", "/see-other", [](const TestRequest&, TestResponse& w) { w.redirect("/target", 303); });
    server.on("*", "/target", [](const TestRequest& r, TestResponse& w) { w.text(r.method + " " + r.body); });
    Request request = get(server.url("/keep"));
    request.method = "POST";
    request.body = "{}";
    EXPECT_EQ(velmora::http::perform(request).body, "POST {}");
    request.url = server.url("/see-other");
    EXPECT_EQ(velmora::http::perform(request).body, "GET ");
}

TEST_F(HttpClient, HeadDoesNotFollowRedirects) {
    server.on("HEAD", "/probe", [](const TestRequest&, TestResponse& w) { w.redirect("/elsewhere"); });
    server.on("HEAD", "/elsewhere", [](const TestRequest&, TestResponse& w) { w.body = "123"; });
    Request request = get(server.url("/probe"));
    request.method = "HEAD";
    const Response response = velmora::http::perform(request);
    // The redirect itself is the answer to a HEAD, and its location is left for the caller to
    // read. The single recorded request shows that the second address was not tried.
    EXPECT_EQ(response.status, 302);
    EXPECT_EQ(response.header("location"), "/elsewhere");
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(HttpClient, RedirectsAreNotFollowedWhenSwitchedOff) {
    server.on("GET", "/old", [](const TestRequest&, TestResponse& w) { w.redirect("/new"); });
    Request request = get(server.url("/old"));
    // With the switch off the 302 comes back as an ordinary answer and the new address is not
    // requested.
    request.follow_redirects = false;
    EXPECT_EQ(velmora::http::perform(request).status, 302);
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(HttpClient, RedirectToPlainHttpIsRefused) {
    server.on("GET", "/old", [&](const TestRequest&, TestResponse& w) {
        // The target is on the same host and port and differs in its scheme alone, so the refusal
        // can be put down to the step from HTTPS to HTTP.
        w.redirect("http://127.0.0.1:" + std::to_string(server.port()) + "/new");
    });
    const HttpError e = expect_failure(get(server.url("/old")));
    EXPECT_EQ(e.kind(), ErrorKind::Other);
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(HttpClient, EndlessRedirectsEndInAFailure) {
    server.on("GET", "/loop", [](const TestRequest&, TestResponse& w) { w.redirect("/loop"); });
    const HttpError e = expect_failure(get(server.url("/loop")));
    EXPECT_EQ(e.kind(), ErrorKind::Other);
    // A loose upper bound: the point is that the client gives up after a limited number of hops,
    // not the exact number.
    EXPECT_LE(server.requests().size(), 12u);
}

// ---- failures ----------------------------------------------------------------------

TEST_F(HttpClient, RefusedConnectionCannotConnect) {
    // closed_port gives a port on which nothing listens, so the connection is refused at once and
    // no time-out is involved.
    const HttpError e = expect_failure(get("https://127.0.0.1:" + std::to_string(velmora::test::closed_port()) + "/"));
    EXPECT_EQ(e.kind(), ErrorKind::CannotConnect);
    EXPECT_FALSE(e.head_received());
    EXPECT_EQ(e.reason(), Reason::CannotConnect);
    EXPECT_STREQ(e.what(), "无法连接到服务器");
    // 7 is libcurl's code for a failed connect. It belongs in detail(), while what() holds the
    // text for the user.
    EXPECT_THAT(e.detail(), HasSubstr("curl 7: "));
}

TEST_F(HttpClient, CertificateOfAnUnknownAuthorityCannotConnect) {
    // The option gives this server a certificate from an authority that the client does not know,
    // while the fixture's trust setting stays in force.
    TestHttpsServer stranger(TestHttpsServer::Options{true});
    stranger.on_any([](const TestRequest&, TestResponse& w) { w.text("secret"); });
    stranger.start();
    const HttpError e = expect_failure(get(stranger.url("/")));
    EXPECT_EQ(e.kind(), ErrorKind::CannotConnect);
    EXPECT_EQ(e.reason(), Reason::CertificateRefused) << e.detail();
    EXPECT_FALSE(e.head_received());
    // The handshake has to fail before the request is sent, so neither the path nor the headers
    // reach the stranger.
    EXPECT_TRUE(stranger.requests().empty());
}

TEST_F(HttpClient, TrustComesFromSslCertFileAtRequestTime) {
    server.on_any([](const TestRequest&, TestResponse& w) { w.text("ok"); });
    {
        // The variable is absent, then empty, then names another authority's file; in each block
        // the connection must fail. After a block the fixture's setting is back, and because the
        // file is looked up for each request the final call works without a restart.
        velmora::test::ScopedEnv system_store("SSL_CERT_FILE", std::nullopt);
        EXPECT_EQ(expect_failure(get(server.url("/"))).kind(), ErrorKind::CannotConnect);
    }
    {
        velmora::test::ScopedEnv empty("SSL_CERT_FILE", std::string());
        EXPECT_EQ(expect_failure(get(server.url("/"))).kind(), ErrorKind::CannotConnect);
    }
    {
        velmora::test::ScopedEnv untrusted("SSL_CERT_FILE", velmora::test::untrusted_ca_file().u8string());
        EXPECT_EQ(expect_failure(get(server.url("/"))).kind(), ErrorKind::CannotConnect);
    }
    EXPECT_EQ(velmora::http::perform(get(server.url("/"))).body, "ok");
    // Counts the last call alone; the three failed ones ended before a request was sent.
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(HttpClient, HostNameMustMatchTheCertificate) {
    server.on_any([](const TestRequest&, TestResponse& w) { w.text("ok"); });
    // "localhost" is in the certificate; it still resolves to loopback only.
    EXPECT_EQ(velmora::http::perform(get("https://localhost:" + std::to_string(server.port()) + "/")).body, "ok");
}

TEST_F(HttpClient, UnansweredConnectTimesOutAsCannotConnect) {
    velmora::test::BlackholeListener blackhole;
    Request request = get(blackhole.origin() + "/api/version/check");
    // The read time-out stays at 10 s, so a failure reported as ConnectTimedOut comes from the
    // connect limit of 300 ms.
    request.connect_timeout = 300ms;
    const HttpError e = expect_failure(request);
    EXPECT_EQ(e.kind(), ErrorKind::CannotConnect);
    EXPECT_EQ(e.reason(), Reason::ConnectTimedOut) << e.detail();
    EXPECT_FALSE(e.head_received());
}

// The kernel completes the TCP handshake; nobody ever answers the ClientHello.
class SilentListener {
public:
    SilentListener() { fd_ = velmora::test::listen_on_loopback(8, port_); }
    ~SilentListener() { velmora::test::close_socket(fd_); }
    std::string url() const { return "https://" + velmora::test::service_host() + ":" + std::to_string(port_) + "/"; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// A server that has accepted the connection and says nothing, TLS included, is a time-out.
TEST_F(HttpClient, UnansweredTlsHandshakeTimesOut) {
    SilentListener silent;
    Request request = get(silent.url());
    request.connect_timeout = 300ms;
    // The read limit is now the shorter one and fires first. Since TCP was already accepted, the
    // error is TimedOut and not CannotConnect.
    request.read_timeout = 200ms;
    HttpError e = expect_failure(request);
    EXPECT_EQ(e.kind(), ErrorKind::TimedOut) << e.what();
    EXPECT_FALSE(e.head_received());
    // Also when libcurl's connect time-out comes first.
    request.read_timeout = 10s;
    // With 10 s for reading, the 300 ms connect limit fires during the handshake. The kind must be
    // the same, so that callers see one error whichever timer was first.
    e = expect_failure(request);
    EXPECT_EQ(e.kind(), ErrorKind::TimedOut) << e.what();
}

struct SilenceCase {
    const char* name;
    bool silent_tls;                               // else the service stalls
    std::optional<std::size_t> stall_after_bytes;  // mid-body; absent: before the head
};

// GoogleTest finds this by name and prints the case's name in messages in place of the raw bytes
// of the struct.
void PrintTo(const SilenceCase& c, std::ostream* os) { *os << c.name; }

// The server is started in the test itself, after its handler is registered.
class TimeOutPrecision : public ::testing::TestWithParam<SilenceCase> {
protected:
    velmora::test::TrustTestCa trust;
    TestHttpsServer server;
};

// A silence of 2 s against a read time-out of 1 s ends the call between 1.0 and 1.25 s.
TEST_P(TimeOutPrecision, FiresWithinAQuarterSecond) {
    const SilenceCase c = GetParam();
    SilentListener silent;
    const std::string data = pattern(50000);
    // Captured by value because the server belongs to the fixture and outlives the locals of the
    // test body.
    server.on("GET", "/quiet", [data, c](const TestRequest&, TestResponse& w) {
        w.body = data;
        if (c.stall_after_bytes) {
            w.stall_after(*c.stall_after_bytes, 2s);
        } else {
            w.stall_before_head = 2s;
        }
    });
    server.start();
    Request request = get(c.silent_tls ? silent.url() : server.url("/quiet"));
    // Longer than the read time-out, so that even in the TLS case the 1 s limit is the one that
    // ends the call.
    request.connect_timeout = 5s;
    request.read_timeout = 1s;
    const auto start = std::chrono::steady_clock::now();
    const HttpError e = expect_failure(request);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(e.kind(), ErrorKind::TimedOut) << e.what();
    // The lower bound catches a timer that fires early; the upper one catches a check that runs
    // too seldom.
    EXPECT_GE(elapsed, 1000ms);
    EXPECT_LE(elapsed, 1250ms);
}

INSTANTIATE_TEST_SUITE_P(Silences, TimeOutPrecision,
                         ::testing::Values(SilenceCase{"before_the_head", false, std::nullopt},
                                           SilenceCase{"mid_body", false, 20000},
                                           SilenceCase{"during_tls", true, std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

// An answer that keeps the read time-out at bay byte by byte still ends at the whole-answer deadline.
TEST_F(HttpClient, TheWholeAnswerDeadlineEndsATrickle) {
    server.on("GET", "/trickle", [](const TestRequest&, TestResponse& w) {
        w.body = pattern(1000);
        // Ten bytes arrive and then nothing for 60 s. With the read time-out at 10 s, an end
        // within 2 s can come from the 300 ms deadline alone.
        w.stall_after(10, 60s);
    });
    Request request = get(server.url("/trickle"));
    request.whole_answer_timeout = 300ms;
    const auto start = std::chrono::steady_clock::now();
    const HttpError e = expect_failure(request);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(e.kind(), ErrorKind::TimedOut) << e.what();
    // Sets this case apart from a silent server, which gives the same kind and the same text for
    // the user.
    EXPECT_TRUE(e.deadline_passed());
    EXPECT_STREQ(e.what(), "服务器响应超时");
    EXPECT_THAT(e.detail(), HasSubstr("300 ms"));
}

// Each byte of a drip comes well inside the read time-out; the low-speed rule ends it
// within its window. A short pause in a fast answer is no drip.
TEST_F(HttpClient, TheLowSpeedRuleEndsADripButNotAPause) {
    const std::string data = pattern(200000);
    server.on("GET", "/drip", [&](const TestRequest&, TestResponse& w) {
        w.body = data.substr(0, 100);
        // One byte every 100 ms is about 10 bytes per second, far below the 1000 asked for, yet
        // each gap is much shorter than the 10 s read time-out.
        w.drip(100ms);
    });
    server.on("GET", "/pause", [&](const TestRequest&, TestResponse& w) {
        w.body = data;
        w.stall_after(100000, 300ms);
    });
    Request request = get(server.url("/drip"));
    request.low_speed = velmora::http::LowSpeed{1000, 1s};
    const auto start = std::chrono::steady_clock::now();
    Streamed out;
    try {
        stream(request, out);
        ADD_FAILURE() << "the drip was taken";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.reason(), Reason::TooSlow);
        EXPECT_EQ(e.kind(), ErrorKind::TimedOut);
        EXPECT_TRUE(e.head_received());
        EXPECT_STREQ(e.what(), "下载速度过低");
        EXPECT_THAT(e.detail(), HasSubstr("1000 bytes/s over 1000 ms"));
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // The rule needs a full window of 1 s before it can judge. The whole drip of 100 bytes would
    // take about 10 s, so an end within 3 s shows that it was cut off.
    EXPECT_GE(elapsed, 1s);
    EXPECT_LT(elapsed, 3s);
    EXPECT_LT(out.body.size(), 100u);

    request.url = server.url("/pause");
    Streamed paused;
    stream(request, paused);
    // The same rule still applies here: 100000 bytes before a pause of 300 ms keep the rate far
    // above 1000 bytes per second.
    EXPECT_EQ(paused.body, data);
}

TEST_F(HttpClient, ALongerAnswerThanTheLimitFails) {
    const std::string data = pattern(1 << 20);
    server.on("GET", "/big", [&](const TestRequest&, TestResponse& w) { w.body = data; });
    server.on("GET", "/endless", [&](const TestRequest&, TestResponse& w) {
        w.body = data + data + data;
        w.chunked = true;
    });
    Request request = get(server.url("/big"));
    // A body of exactly the limit passes; with the limit one byte lower the same body fails.
    request.max_body = data.size();
    EXPECT_EQ(velmora::http::perform(request).body, data);
    request.max_body = data.size() - 1;
    HttpError e = expect_failure(request);
    EXPECT_EQ(e.kind(), ErrorKind::Other);
    EXPECT_STREQ(e.what(), "服务器的响应过大");
    EXPECT_THAT(e.detail(), HasSubstr("longer than"));
    // The limit is still one byte below data.size(). A chunked answer announces no length, so it
    // can be enforced here by counting the bytes as they arrive.
    request.url = server.url("/endless");
    e = expect_failure(request);
    EXPECT_EQ(e.kind(), ErrorKind::Other);
}

// libcurl refuses a header line past its limit as if memory had run out; the reason told is the answer's size.
TEST_F(HttpClient, AGiantHeaderIsATooLargeAnswer) {
    server.on("GET", "/giant", [](const TestRequest&, TestResponse& w) {
        w.json("{}");
        w.set_header("Velmora-Signatures", std::string(1 << 20, 'A'));
    });
    const HttpError e = expect_failure(get(server.url("/giant")));
    // A header line of 1 MiB must be reported as an oversized answer, and libcurl's own words
    // about memory must not reach the detail.
    EXPECT_EQ(e.reason(), Reason::AnswerTooLarge);
    EXPECT_STREQ(e.what(), "服务器的响应过大");
    EXPECT_THAT(e.detail(), HasSubstr("header"));
    EXPECT_THAT(e.detail(), Not(HasSubstr("Out of memory")));
}

TEST_F(HttpClient, StallBeforeTheHeadTimesOutWithoutHead) {
    server.on("GET", "/slow", [](const TestRequest&, TestResponse& w) {
        w.text("late");
        w.stall_before_head = 60s;
    });
    Request request = get(server.url("/slow"));
    // The server stays silent for 60 s, so the 300 ms read time-out ends the call. No head has
    // come, which head_received() has to say.
    request.read_timeout = 300ms;
    const HttpError e = expect_failure(request);
    EXPECT_EQ(e.kind(), ErrorKind::TimedOut);
    EXPECT_FALSE(e.head_received());
    EXPECT_STREQ(e.what(), "服务器响应超时");
    EXPECT_EQ(e.detail(), "no answer received for 300 ms");
}

TEST_F(HttpClient, StallMidBodyTimesOutWithHead) {
    const std::string data = pattern(100000);
    server.on("GET", "/stall", [&](const TestRequest&, TestResponse& w) {
        w.body = data;
        w.stall_after(20000, 60s);
    });
    Request request = get(server.url("/stall"));
    request.read_timeout = 300ms;
    Streamed out;
    try {
        stream(request, out);
        ADD_FAILURE() << "no HttpError";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::TimedOut);
        EXPECT_TRUE(e.head_received());
    }
    EXPECT_EQ(out.heads, 1);
    // Bytes that came before the silence were already handed over and are a correct start of the
    // file, so a caller can keep them and resume.
    EXPECT_EQ(out.body, data.substr(0, 20000));
}

TEST_F(HttpClient, StallAfterAnInterimAnswerTimesOut) {
    server.on("GET", "/interim", [](const TestRequest&, TestResponse& w) {
        // A 103 is an interim answer that announces a later one. It must neither count as the head
        // nor keep the call waiting once silence follows.
        w.raw = "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n";
        w.stall_after_raw = 60s;
    });
    Request request = get(server.url("/interim"));
    request.read_timeout = 300ms;
    const HttpError e = expect_failure(request);
    EXPECT_EQ(e.kind(), ErrorKind::TimedOut) << e.what();
    EXPECT_FALSE(e.head_received());
}

TEST_F(HttpClient, ASlowButSteadyAnswerDoesNotTimeOut) {
    // Gaps shorter than the read time-out, adding up to more than it.
    const std::string data = pattern(4000);
    server.on("GET", "/steady", [&](const TestRequest&, TestResponse& w) {
        w.body = data;
        w.stall_after(1000, 400ms);
        w.stall_before_head = 400ms;
    });
    Request request = get(server.url("/steady"));
    request.read_timeout = 3s;
    EXPECT_EQ(velmora::http::perform(request).body, data);
}

// A named fault: script changes the prepared answer before the server sends it.
struct BrokenCase {
    const char* name;
    std::function<void(TestResponse&)> script;
};

class BrokenAfterHead : public HttpClient, public ::testing::WithParamInterface<BrokenCase> {};

TEST_P(BrokenAfterHead, IsABrokenTransferWithHead) {
    const std::string data = pattern(50000);
    server.on("GET", "/file", [&](const TestRequest&, TestResponse& w) {
        // Filled before the script runs, since a script may use the body, for example to announce
        // 1000 bytes more than are sent.
        w.body = data;
        GetParam().script(w);
    });
    Streamed out;
    try {
        stream(get(server.url("/file")), out);
        ADD_FAILURE() << "no HttpError";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::BrokenTransfer) << e.what();
        EXPECT_TRUE(e.head_received());
    }
    EXPECT_EQ(out.heads, 1);
    EXPECT_LE(out.body.size(), data.size());
    // However the transfer broke, what was delivered has to be an unaltered start of the data,
    // with no framing and no gap.
    EXPECT_TRUE(out.body == data.substr(0, out.body.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, BrokenAfterHead,
    ::testing::Values(BrokenCase{"DroppedAfterBytes", [](TestResponse& w) { w.drop_after(12345); }},
                      BrokenCase{"DroppedRightAfterHead", [](TestResponse& w) { w.drop_after(0); }},
                      BrokenCase{"ShortBodyCleanClose",
                                 [](TestResponse& w) { w.content_length = w.body.size() + 1000; }},
                      BrokenCase{"ChunkedDropped",
                                 [](TestResponse& w) {
                                     w.chunked = true;
                                     w.drop_after(30000);
                                 }},
                      BrokenCase{"BadChunkedEncoding",
                                 [](TestResponse& w) {
                                     // 10 is hexadecimal for the 16 bytes that follow, so the
                                     // first chunk is valid; zz is no chunk size and breaks the
                                     // stream after it.
                                     w.raw =
                                         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                         "10\r\n" +
                                         w.body.substr(0, 16) + "\r\nzz\r\n";
                                 }}),
    [](const auto& info) { return std::string(info.param.name); });

class BrokenBeforeHead : public HttpClient, public ::testing::WithParamInterface<BrokenCase> {};

TEST_P(BrokenBeforeHead, CannotConnect) {
    server.on("GET", "/file", [&](const TestRequest&, TestResponse& w) { GetParam().script(w); });
    const HttpError e = expect_failure(get(server.url("/file")));
    // Without a complete head the server has given no usable answer, so this counts as a failed
    // connection and not as a broken transfer.
    EXPECT_EQ(e.kind(), ErrorKind::CannotConnect) << e.what();
    EXPECT_FALSE(e.head_received());
    // libcurl's "Server returned nothing" and the like stay in the detail.
    EXPECT_EQ(e.reason(), Reason::NoAnswer) << e.detail();
    EXPECT_STREQ(e.what(), "服务器未响应就断开了连接");
    // The user's text and libcurl's wording are kept apart: the Chinese sentence appears in what()
    // and not in the detail.
    EXPECT_THAT(e.detail(), Not(HasSubstr("服务器")));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, BrokenBeforeHead,
    ::testing::Values(BrokenCase{"ClosedWithoutAnswer", [](TestResponse& w) { w.raw = ""; }},
                      BrokenCase{"ClosedMidHead", [](TestResponse& w) { w.raw = "HTTP/1.1 200 OK\r\nContent-Le"; }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HttpClient, MalformedUrlIsOther) {
    // The first three cannot be taken apart into a usable address. The ftp address is well formed,
    // but its scheme is not one the client accepts.
    for (const char* url : {"", "not a url", "https://", "ftp://127.0.0.1/"}) {
        const HttpError e = expect_failure(get(url));
        EXPECT_EQ(e.kind(), ErrorKind::Other) << url;
        EXPECT_EQ(e.reason(), Reason::InvalidUrl) << url << ": " << e.detail();
        EXPECT_STREQ(e.what(), "服务器地址无效") << url;
    }
}

TEST_F(HttpClient, DescriptionsHoldNeitherHeaderValuesNorBodies) {
    server.on("POST", "/slow", [](const TestRequest&, TestResponse& w) { w.stall_before_head = 60s; });
    server.on("POST", "/cut", [](const TestRequest&, TestResponse& w) {
        w.body = pattern(1000);
        w.drop_after(10);
    });
    const std::string closed = "https://127.0.0.1:" + std::to_string(velmora::test::closed_port());
    // Three ways to fail: a time-out before the head, a body cut off after 10 bytes, and a refused
    // connection. Each builds its message on another path, and none may quote the header or the
    // body.
    for (const std::string& url : {server.url("/slow"), server.url("/cut"), closed + "/x"}) {
        Request request = get(url);
        request.method = "POST";
        request.read_timeout = 300ms;
        request.headers = {{"Authorization", "Bearer tok-SECRET-123"}, {"Content-Type", "application/json"}};
        request.body = R"({"password":"pw-SECRET-456"})";
        const HttpError e = expect_failure(request);
        EXPECT_THAT(e.what(), Not(HasSubstr("SECRET"))) << url;
        EXPECT_THAT(e.detail(), Not(HasSubstr("SECRET"))) << url;
        // Leaving the details out must not leave the user without a message.
        EXPECT_STRNE(e.what(), "") << url;
    }
}

TEST_F(HttpClient, ConcurrentTransfersFromSeveralThreads) {
    const std::string data = pattern(300000);
    server.on("GET", "/file", [&](const TestRequest& r, TestResponse& w) { w.bytes(r, data); });
    server.on("GET", "/cut", [&](const TestRequest&, TestResponse& w) {
        w.body = data;
        w.drop_after(1000);
    });
    std::atomic<int> whole{0}, broken{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            // Eight threads with four rounds make 32 calls. The parity of i + round sends half of
            // them to each address, hence 16 whole and 16 broken ones.
            for (int round = 0; round < 4; ++round) {
                try {
                    if (velmora::http::perform(get(server.url((i + round) % 2 ? "/file" : "/cut"))).body == data)
                        ++whole;
                } catch (const HttpError& e) {
                    // A wrong kind is not counted, so an error mixed up between threads shows as a
                    // total below 16.
                    if (e.kind() == ErrorKind::BrokenTransfer) ++broken;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(whole, 16);
    EXPECT_EQ(broken, 16);
}

// ---- connections -----------------------------------------------------------------------

// The account calls on one thread and provisioning on another: one TLS connection for all.
TEST_F(HttpClient, CallsToOneOriginShareOneConnectionAcrossThreads) {
    const std::string data = pattern(100000);
    server.on("POST", "/api/auth/verify", [](const TestRequest&, TestResponse& w) { w.json("{}"); });
    server.on("GET", "/api/version/check", [](const TestRequest&, TestResponse& w) { w.json(R"({"a":1})"); });
    server.on("*", "/file", [&](const TestRequest& r, TestResponse& w) { w.bytes(r, data); });
    Request verify = get(server.url("/api/auth/verify"));
    verify.method = "POST";
    verify.body = "";
    EXPECT_EQ(velmora::http::perform(verify).status, 200);
    std::thread worker([&] {
        EXPECT_EQ(velmora::http::perform(get(server.url("/api/version/check"))).body, R"({"a":1})");
        Request probe = get(server.url("/file"));
        probe.method = "HEAD";
        EXPECT_EQ(velmora::http::perform(probe).header("content-length"), std::to_string(data.size()));
        Streamed out;
        stream(get(server.url("/file")), out);
        EXPECT_EQ(out.body, data);
    });
    // Joined before the last call, so no two calls overlap and one connection is enough for them.
    worker.join();
    EXPECT_EQ(velmora::http::perform(get(server.url("/api/version/check"))).status, 200);
    // The five are the POST, the version check, the HEAD, the streamed GET and the last version
    // check.
    EXPECT_EQ(server.requests().size(), 5u);
    EXPECT_EQ(server.connections(), 1u);
}

// fail makes one call with a bad end and checks that end itself, so the test around it can look at
// the connections alone.
struct FailedCallCase {
    const char* name;
    std::function<void(TestHttpsServer&)> fail;  // one call that fails, or that ends in an error answer
};

class AfterAFailedCall : public HttpClient, public ::testing::WithParamInterface<FailedCallCase> {};

// Whatever went wrong on a connection, the next call does not trust it.
TEST_P(AfterAFailedCall, TheNextCallOpensANewConnection) {
    server.on("GET", "/ok", [](const TestRequest&, TestResponse& w) { w.text("ok"); });
    server.on("GET", "/slow", [](const TestRequest&, TestResponse& w) {
        w.text("late");
        w.stall_before_head = 60s;
    });
    server.on("GET", "/large", [](const TestRequest&, TestResponse& w) { w.body = pattern(200000); });
    server.on("GET", "/error", [](const TestRequest&, TestResponse& w) { w.json(R"({"error":"x"})", 500); });
    EXPECT_EQ(velmora::http::perform(get(server.url("/ok"))).body, "ok");
    GetParam().fail(server);
    // The bad call used the connection that the first /ok had opened. The next call opens the
    // second one, and the call after that shows that this new connection is kept again.
    EXPECT_EQ(server.connections(), 1u);
    EXPECT_EQ(velmora::http::perform(get(server.url("/ok"))).body, "ok");
    EXPECT_EQ(server.connections(), 2u);
    EXPECT_EQ(velmora::http::perform(get(server.url("/ok"))).body, "ok");
    EXPECT_EQ(server.connections(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, AfterAFailedCall,
    ::testing::Values(FailedCallCase{"TimedOut",
                                     [](TestHttpsServer& s) {
                                         Request request = get(s.url("/slow"));
                                         request.read_timeout = 300ms;
                                         EXPECT_EQ(expect_failure(request).kind(), ErrorKind::TimedOut);
                                     }},
                      FailedCallCase{"TooLarge",
                                     [](TestHttpsServer& s) {
                                         Request request = get(s.url("/large"));
                                         // The body is 200000 bytes, so the client stops with most
                                         // of it still unread. A request sent on that connection
                                         // would meet the rest of the old answer.
                                         request.max_body = 1000;
                                         EXPECT_EQ(expect_failure(request).reason(), Reason::AnswerTooLarge);
                                     }},
                      FailedCallCase{"StoppedByTheCaller",
                                     [](TestHttpsServer& s) {
                                         Streamed out;
                                         EXPECT_THROW(
                                             velmora::http::perform_streamed(
                                                 get(s.url("/large")), [](const Response&) {},
                                                 [](const char*, std::size_t) { throw std::logic_error("stop"); }),
                                             std::logic_error);
                                     }},
                      FailedCallCase{"ErrorAnswer",
                                     [](TestHttpsServer& s) {
                                         // This call completes normally, yet an error status is
                                         // also a reason not to keep the connection.
                                         EXPECT_EQ(velmora::http::perform(get(s.url("/error"))).status, 500);
                                     }}),
    [](const auto& info) { return std::string(info.param.name); });

// libcurl would send the request again on a new connection; the server may have acted on it.
TEST_F(HttpClient, ARequestThatMetAClosedConnectionIsNotSentAgain) {
    server.on("GET", "/ok", [](const TestRequest&, TestResponse& w) { w.text("ok"); });
    // The server records the request and closes without an answer, which looks to the client like
    // a kept connection that had gone stale.
    server.on("GET", "/api/version/check", [](const TestRequest&, TestResponse& w) { w.raw = ""; });
    EXPECT_EQ(velmora::http::perform(get(server.url("/ok"))).body, "ok");
    const HttpError e = expect_failure(get(server.url("/api/version/check")));
    EXPECT_EQ(e.kind(), ErrorKind::CannotConnect);
    EXPECT_EQ(e.reason(), Reason::NoAnswer) << e.detail();
    // A hidden second attempt would be recorded here as another request for the same path.
    EXPECT_EQ(server.requests_for("/api/version/check").size(), 1u);
    EXPECT_EQ(server.connections(), 2u);  // the second carried nothing
}

// A login or a registration never meets a kept connection: it has one of its
// own, and the calls after it can use that one.
TEST_F(HttpClient, APostGoesOnAConnectionOfItsOwn) {
    server.on("GET", "/ok", [](const TestRequest&, TestResponse& w) { w.text("ok"); });
    server.on("POST", "/api/auth/login", [](const TestRequest&, TestResponse& w) { w.json("{}"); });
    EXPECT_EQ(velmora::http::perform(get(server.url("/ok"))).body, "ok");
    Request login = get(server.url("/api/auth/login"));
    login.method = "POST";
    login.body = "{}";
    EXPECT_EQ(velmora::http::perform(login).status, 200);
    // The GET's connection was free, yet the POST opened a second one. The GET below then finds a
    // connection to use, so the count stays at 2.
    EXPECT_EQ(server.connections(), 2u);
    EXPECT_EQ(velmora::http::perform(get(server.url("/ok"))).body, "ok");
    EXPECT_EQ(server.connections(), 2u);
}

// Time-outs are the call's own, on a connection that an earlier call opened as well.
TEST_F(HttpClient, AReusedConnectionStillTimesOut) {
    server.on("GET", "/ok", [](const TestRequest&, TestResponse& w) { w.text("ok"); });
    server.on("GET", "/slow", [](const TestRequest&, TestResponse& w) {
        w.text("late");
        w.stall_before_head = 60s;
    });
    EXPECT_EQ(velmora::http::perform(get(server.url("/ok"))).body, "ok");
    Request request = get(server.url("/slow"));
    request.read_timeout = 300ms;
    const auto start = std::chrono::steady_clock::now();
    const HttpError e = expect_failure(request);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(e.kind(), ErrorKind::TimedOut);
    EXPECT_EQ(e.detail(), "no answer received for 300 ms");
    // Confirms that the time-out was really met on the connection from the first call; with a new
    // one the count would be 2.
    EXPECT_EQ(server.connections(), 1u);
}

// A connection serves its origin only, and only under the trust it was verified with.
TEST_F(HttpClient, AConnectionIsNotUsedForAnotherOriginOrAnotherTrust) {
    server.on("GET", "/ok", [](const TestRequest&, TestResponse& w) { w.text("ok"); });
    TestHttpsServer other;  // another port: another origin
    other.on("GET", "/ok", [](const TestRequest&, TestResponse& w) { w.text("other"); });
    other.start();
    EXPECT_EQ(velmora::http::perform(get(server.url("/ok"))).body, "ok");
    EXPECT_EQ(velmora::http::perform(get(other.url("/ok"))).body, "other");
    EXPECT_EQ(velmora::http::perform(get(server.url("/ok"))).body, "ok");
    // The third call went back to the first server over its old connection, so serving another
    // origin in between did not displace it.
    EXPECT_EQ(server.connections(), 1u);
    EXPECT_EQ(other.connections(), 1u);
    {
        velmora::test::ScopedEnv untrusted("SSL_CERT_FILE", velmora::test::untrusted_ca_file().u8string());
        // Under another authority file the kept connection must not be used. A new one is opened,
        // and its certificate is then refused.
        EXPECT_EQ(expect_failure(get(server.url("/ok"))).reason(), Reason::CertificateRefused);
    }
    // The refused attempt is the second connection. With the old setting back, the first one is
    // used again and the count stays at 2.
    EXPECT_EQ(server.connections(), 2u);
    EXPECT_EQ(velmora::http::perform(get(server.url("/ok"))).body, "ok");
    EXPECT_EQ(server.connections(), 2u);
    // Three calls to /ok succeeded on this server; the refused one ended in the handshake and sent
    // no request.
    EXPECT_EQ(server.requests().size(), 3u);
}

// ---- libcurl's codes in our terms ------------------------------------------------------

struct CurlCase {
    CURLcode code;
    velmora::http::TransferPhase phase;
    ErrorKind kind;
    Reason reason;
};

TEST(CurlFailure, EachCodeHasItsKindAndReasonByPhase) {
    using velmora::http::TransferPhase;
    const TransferPhase before{};                             // nothing accepted yet
    const TransferPhase accepted{true, false, false, false};  // the server took the connection
    const TransferPhase head{true, true, false, false};       // the answer's head had come
    const TransferPhase silent{true, false, true, false};     // our read time-out fired
    const TransferPhase late{true, true, false, true};        // the whole-answer deadline passed
    // The same code can mean different things by phase. A time-out is CannotConnect before the
    // server accepts and TimedOut afterwards; a receive error is NoAnswer without a head and
    // BrokenTransfer with one. An abort by callback counts as a time-out if one of our own timers
    // had fired, and as Other if not.
    const CurlCase cases[] = {
        {CURLE_COULDNT_RESOLVE_HOST, before, ErrorKind::CannotConnect, Reason::CannotConnect},
        {CURLE_COULDNT_RESOLVE_PROXY, before, ErrorKind::CannotConnect, Reason::CannotConnect},
        {CURLE_COULDNT_CONNECT, before, ErrorKind::CannotConnect, Reason::CannotConnect},
        {CURLE_PROXY, accepted, ErrorKind::CannotConnect, Reason::CannotConnect},
        {CURLE_SSL_CONNECT_ERROR, accepted, ErrorKind::CannotConnect, Reason::SecureChannel},
        {CURLE_USE_SSL_FAILED, accepted, ErrorKind::CannotConnect, Reason::SecureChannel},
        {CURLE_PEER_FAILED_VERIFICATION, accepted, ErrorKind::CannotConnect, Reason::CertificateRefused},
        {CURLE_SSL_CACERT_BADFILE, before, ErrorKind::CannotConnect, Reason::CertificateRefused},
        {CURLE_OPERATION_TIMEDOUT, before, ErrorKind::CannotConnect, Reason::ConnectTimedOut},
        {CURLE_OPERATION_TIMEDOUT, accepted, ErrorKind::TimedOut, Reason::TimedOut},
        {CURLE_OPERATION_TIMEDOUT, head, ErrorKind::TimedOut, Reason::TimedOut},
        {CURLE_GOT_NOTHING, accepted, ErrorKind::CannotConnect, Reason::NoAnswer},
        {CURLE_RECV_ERROR, accepted, ErrorKind::CannotConnect, Reason::NoAnswer},
        {CURLE_SEND_ERROR, accepted, ErrorKind::CannotConnect, Reason::NoAnswer},
        {CURLE_RECV_ERROR, head, ErrorKind::BrokenTransfer, Reason::BrokenTransfer},
        {CURLE_PARTIAL_FILE, head, ErrorKind::BrokenTransfer, Reason::BrokenTransfer},
        {CURLE_BAD_CONTENT_ENCODING, head, ErrorKind::BrokenTransfer, Reason::BrokenTransfer},
        {CURLE_HTTP2_STREAM, head, ErrorKind::BrokenTransfer, Reason::BrokenTransfer},
        {CURLE_ABORTED_BY_CALLBACK, silent, ErrorKind::TimedOut, Reason::TimedOut},
        {CURLE_ABORTED_BY_CALLBACK, late, ErrorKind::TimedOut, Reason::TimedOut},
        {CURLE_ABORTED_BY_CALLBACK, head, ErrorKind::Other, Reason::Other},
        {CURLE_URL_MALFORMAT, before, ErrorKind::Other, Reason::InvalidUrl},
        {CURLE_UNSUPPORTED_PROTOCOL, head, ErrorKind::Other, Reason::InvalidUrl},
        {CURLE_TOO_MANY_REDIRECTS, head, ErrorKind::Other, Reason::AnswerRefused},
        {CURLE_WEIRD_SERVER_REPLY, accepted, ErrorKind::Other, Reason::AnswerRefused},
        {CURLE_FILESIZE_EXCEEDED, head, ErrorKind::Other, Reason::AnswerTooLarge},
        {CURLE_OUT_OF_MEMORY, before, ErrorKind::Other, Reason::Other},
        {CURLE_WRITE_ERROR, head, ErrorKind::Other, Reason::Other},
    };
    for (const CurlCase& c : cases) {
        const auto got = velmora::http::classify_curl_code(c.code, c.phase);
        EXPECT_EQ(got.kind, c.kind) << "curl " << c.code;
        EXPECT_EQ(got.reason, c.reason) << "curl " << c.code;
    }
}

// Every reason has a text of its own for the user, in Chinese throughout.
TEST(CurlFailure, EveryReasonHasItsOwnChineseText) {
    // Written out by hand, so a new Reason has to be added here to be covered.
    const Reason reasons[] = {
        Reason::CannotConnect, Reason::ConnectTimedOut, Reason::SecureChannel,  Reason::CertificateRefused,
        Reason::NoAnswer,      Reason::TimedOut,        Reason::BrokenTransfer, Reason::AnswerTooLarge,
        Reason::AnswerRefused, Reason::InvalidUrl,      Reason::Other};
    std::set<std::string> seen;
    for (const Reason reason : reasons) {
        const std::string text = velmora::http::reason_text(reason);
        EXPECT_FALSE(text.empty());
        // The cast is needed because isalpha is undefined for negative values, which the bytes of
        // UTF-8 text are where char is signed.
        for (const char c : text) EXPECT_FALSE(std::isalpha(static_cast<unsigned char>(c))) << text;
        // insert reports false for a text seen before, so two reasons with the same sentence fail
        // here.
        EXPECT_TRUE(seen.insert(text).second) << text;
        EXPECT_EQ(HttpError(ErrorKind::Other, reason, false, "curl 1: detail").what(), text);
    }
}

// ---- proxies ----------------------------------------------------------------------------

TEST_F(HttpClient, ProxyTunnelIsUsedAndItsAnswerIsNotTheServersHead) {
    server.on("GET", "/via", [](const TestRequest&, TestResponse& w) {
        // 203 differs from the 200 with which the proxy grants the tunnel, so a mix-up of the two
        // heads is visible in the status.
        w.text("through", 203);
        w.set_header("X-Server", "yes");
    });
    TunnelProxy proxy;
    ProxyEnvironment environment(proxy.address());
    Streamed out;
    stream(get(server.url("/via")), out);
    EXPECT_EQ(proxy.tunnels(), 1);
    EXPECT_EQ(out.heads, 1);
    EXPECT_EQ(out.head.status, 203);
    EXPECT_EQ(out.head.header("x-server"), "yes");
    // X-Proxy is in the proxy's answer to CONNECT and has to be dropped together with that head.
    EXPECT_FALSE(out.head.header("x-proxy"));
    EXPECT_EQ(out.body, "through");
}

TEST_F(HttpClient, FailingProxyCannotConnect) {
    server.on_any([](const TestRequest&, TestResponse& w) { w.text("unreached"); });
    {
        // The proxy answers CONNECT with 403. That is not a status of the service, so it must come
        // out as an error and not as a Response.
        TunnelProxy refusing(403);
        ProxyEnvironment environment(refusing.address());
        const HttpError e = expect_failure(get(server.url("/")));
        EXPECT_EQ(e.kind(), ErrorKind::CannotConnect) << e.what();
        EXPECT_FALSE(e.head_received());
    }
    {
        // Nothing listens at the proxy's address, and the client must not go round it: the
        // server's list of requests has to stay empty.
        ProxyEnvironment environment("http://127.0.0.1:" + std::to_string(velmora::test::closed_port()));
        const HttpError e = expect_failure(get(server.url("/")));
        EXPECT_EQ(e.kind(), ErrorKind::CannotConnect) << e.what();
    }
    EXPECT_TRUE(server.requests().empty());
}

// ---- path segments ---------------------------------------------------------------------

struct SegmentCase {
    const char* name;
    std::string text;
    std::string encoded;
};

class EncodePathSegment : public ::testing::TestWithParam<SegmentCase> {};

TEST_P(EncodePathSegment, EscapesAllButUnreserved) {
    EXPECT_EQ(velmora::http::encode_path_segment(GetParam().text), GetParam().encoded);
}

// A slash is escaped, so "../x" stays one segment and cannot climb in the path, while dots are
// left as they are. Text outside ASCII is escaped byte by byte in UTF-8: the two Chinese
// characters have three bytes each and give six escapes.
INSTANTIATE_TEST_SUITE_P(
    Table, EncodePathSegment,
    ::testing::Values(SegmentCase{"version", "1.2.3", "1.2.3"}, SegmentCase{"unreserved", "AZaz09-._~", "AZaz09-._~"},
                      SegmentCase{"empty", "", ""}, SegmentCase{"blank", "1.0 beta", "1.0%20beta"},
                      SegmentCase{"slash", "../x", "..%2Fx"},
                      SegmentCase{"reserved", "a\\b?c#d%e+f&g=h;i:j@k", "a%5Cb%3Fc%23d%25e%2Bf%26g%3Dh%3Bi%3Aj%40k"},
                      SegmentCase{"chinese", "版本", "%E7%89%88%E6%9C%AC"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// same is the expected answer to whether url belongs to origin.
struct OriginCase {
    const char* name;
    const char* url;
    const char* origin;
    bool same;
};

class SameOrigin : public ::testing::TestWithParam<OriginCase> {};

TEST_P(SameOrigin, ComparesSchemeHostAndPort) {
    EXPECT_EQ(velmora::http::is_same_origin(GetParam().url, GetParam().origin), GetParam().same) << GetParam().url;
}

INSTANTIATE_TEST_SUITE_P(
    Table, SameOrigin,
    ::testing::Values(OriginCase{"same", "https://a.test/p/x.zip", "https://a.test", true},
                      OriginCase{"case_and_default_port", "https://A.Test:443/p", "https://a.test", true},
                      OriginCase{"same_port", "https://a.test:8443/p", "https://a.test:8443", true},
                      OriginCase{"other_port", "https://a.test:8443/p", "https://a.test", false},
                      OriginCase{"other_scheme", "http://a.test/p", "https://a.test", false},
                      OriginCase{"other_host", "https://b.test/p", "https://a.test", false},
                      OriginCase{"host_as_a_prefix", "https://a.test.b.test/p", "https://a.test", false},
                      OriginCase{"user_info", "https://user:pw@a.test/p", "https://a.test", false},
                      OriginCase{"host_as_user_info", "https://a.test@b.test/p", "https://a.test", false},
                      OriginCase{"not_a_url", "not a url", "https://a.test", false},
                      OriginCase{"empty_origin", "https://a.test/p", "", false}),
    [](const auto& info) { return std::string(info.param.name); });
