#pragma once
// A real HTTPS service on 127.0.0.1 for tests, scripted per test.
//
//   velmora::test::TrustTestCa trust;          // SSL_CERT_FILE -> the test CA while in scope
//   velmora::test::TestHttpsServer server;
//   server.on("GET", "/api/version/check", [](const TestRequest& r, TestResponse& w) {
//       w.json(R"({"latest_version": "2.0.0"})");
//   });
//   server.on("HEAD", "/api/version/download/2.0.0", [&](const TestRequest&, TestResponse& w) {
//       w.body = package;                      // HEAD: only its length is announced
//   });
//   server.on("GET", "/api/version/download/2.0.0", [&](const TestRequest& r, TestResponse& w) {
//       w.bytes(r, package);                   // honours "Range"; w.bytes(r, package, false) ignores it
//       w.drop_after(1000);                    // then the connection breaks after 1000 body bytes
//   });
//   server.start();
//   velmora::set_server_url(server.origin());  // "https://127.0.0.1:<port>" ("localhost" on Windows)
//   ...
//   server.requests();                         // what was asked, in order
//   server.connections();                      // over how many connections
//
// Handlers run on the service's own threads, one per connection; guard what
// they share with the test. A request without a handler is answered 404.
// The client reads SSL_CERT_FILE at every request: change the environment
// (TrustTestCa, ScopedEnv) only while no other thread is making requests.
// Faults: stall_before_head, stall_after (mid-body), drop_after (abrupt close), drip,
// omit_content_length, chunked, raw (bytes sent as they are, for malformed answers).
// Certificates (a CA and a leaf for 127.0.0.1 and localhost) are made once per
// process in a temporary folder; Options::untrusted serves a leaf of an unknown CA.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/net/http_client.h"
#include "test_env.h"

namespace velmora::test {

using velmora::http::Headers;

struct TestRequest {
    std::string method;
    std::string target;  // as sent: path and query
    std::string path;    // without the query
    std::string query;   // after "?", empty when none
    Headers headers;     // names in lower case, in the order sent
    std::string body;
    std::optional<std::string> header(const std::string& name) const;  // case-insensitive
};

struct TestResponse {
    int status = 200;
    Headers headers;  // "content-length" is added unless set here or omitted
    std::string body;

    // Faults.
    std::chrono::milliseconds stall_before_head{0};
    std::optional<std::size_t> stall_after_bytes;  // body bytes sent before the mid-body stall
    std::chrono::milliseconds stall_duration{0};
    std::optional<std::size_t> drop_after_bytes;   // body bytes sent before the connection is cut
    std::chrono::milliseconds drip_every{0};       // the body's bytes sent one at a time, this far apart
    bool omit_content_length = false;              // also for HEAD
    std::optional<std::size_t> content_length;     // announced length; default body.size()
    bool chunked = false;                          // Transfer-Encoding: chunked instead of a length
    std::optional<std::string> raw;                // sent instead of head and body, then the connection closes
    std::chrono::milliseconds stall_after_raw{0};  // pause after raw before closing
    bool close = false;                            // close the connection after this answer

    void set_header(const std::string& name, const std::string& value);
    void json(const std::string& text, int status_code = 200);
    void text(const std::string& text, int status_code = 200);
    // Status 302 (or the given one) with "Location".
    void redirect(const std::string& location, int status_code = 302);
    // Serves data: with a satisfiable "Range: bytes=N-" or "bytes=N-M" and honour_range,
    // 206 with that slice and "content-range"; otherwise 200 with all of it.
    // A start at or beyond the end gives 416.
    void bytes(const TestRequest& request, const std::string& data, bool honour_range = true);
    // Sends n body bytes, then pauses for duration (then sends the rest).
    void stall_after(std::size_t n, std::chrono::milliseconds duration);
    // Sends n body bytes, then closes the TCP connection without a TLS close.
    void drop_after(std::size_t n);
    // Sends the body one byte at a time, each `every` after the one before.
    void drip(std::chrono::milliseconds every);
};

using Handler = std::function<void(const TestRequest&, TestResponse&)>;

class TestHttpsServer {
public:
    struct Options {
        bool untrusted = false;  // serve a certificate from a CA that nobody trusts
    };

    TestHttpsServer();
    explicit TestHttpsServer(Options options);
    ~TestHttpsServer();  // stops; stalled answers are cut short
    TestHttpsServer(const TestHttpsServer&) = delete;
    TestHttpsServer& operator=(const TestHttpsServer&) = delete;

    // Handlers may be added before or after start. method "*" matches any.
    void on(const std::string& method, const std::string& path, Handler handler);
    void on_any(Handler handler);  // for requests that no other handler takes

    void start();
    void stop();

    int port() const;
    std::string origin() const;                      // "https://" + service_host() + ":<port>"
    std::string url(const std::string& path) const;  // origin() + path

    std::vector<TestRequest> requests() const;
    std::vector<TestRequest> requests_for(const std::string& path) const;
    void clear_requests();
    // Connections accepted since start.
    std::size_t connections() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Paths of the test CA (trusted through SSL_CERT_FILE) made for this process.
std::filesystem::path test_ca_file();
// The CA file of the unknown CA, for tests that need it.
std::filesystem::path untrusted_ca_file();

// Sets SSL_CERT_FILE to the test CA for its lifetime, then restores the old value.
class TrustTestCa {
public:
    TrustTestCa();

private:
    ScopedEnv env_;
};

// A port on 127.0.0.1 where nothing listens: connecting is refused.
int closed_port();

// A loopback listener whose accept queue is full and never drained, so that
// a new connection's SYN goes unanswered and connecting times out.
class BlackholeListener {
public:
    BlackholeListener();
    ~BlackholeListener();
    BlackholeListener(const BlackholeListener&) = delete;
    BlackholeListener& operator=(const BlackholeListener&) = delete;
    int port() const { return port_; }
    std::string origin() const;

private:
    int listener_ = -1;
    std::vector<int> fillers_;
    int port_ = 0;
};

}  // namespace velmora::test
