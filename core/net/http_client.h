#pragma once
// Blocking HTTPS client on libcurl. Certificates are always verified; failures
// are classified so that each caller can map them to its own messages.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/text/error_text.h"

namespace velmora::http {

// The class of a failure, by which callers choose a retry or a message.
enum class ErrorKind {
    CannotConnect,   // resolve, refused, TLS handshake or certificate, proxy, connect time-out
    TimedOut,        // no byte for read_timeout (see head_received for which phase)
    BrokenTransfer,  // the connection broke or the body was malformed after the head
    Other,           // bad URL, local failures, anything else
};

// What went wrong, finer than ErrorKind: each reason has one text for the user
// (reason_text), the same whichever call failed.
enum class Reason {
    CannotConnect,       // the name does not resolve, the connection is refused, a proxy fails
    ConnectTimedOut,     // no connection within connect_timeout
    SecureChannel,       // the TLS handshake failed
    CertificateRefused,  // the server's certificate did not pass verification
    NoAnswer,            // the connection ended before the answer's head
    TimedOut,            // silence after the server accepted, or no whole answer in time
    TooSlow,             // fewer bytes than Request::low_speed asks for within its window
    BrokenTransfer,      // the connection broke or the body was malformed after the head
    AnswerTooLarge,      // longer than Request::max_body
    AnswerRefused,       // an answer or a redirect that is not taken
    InvalidUrl,          // the URL does not parse or is no https URL
    Other,               // local failures, anything else
};

// The reason in Simplified Chinese, e.g. "无法连接到服务器".
const char* reason_text(Reason reason);

// what() is reason_text(reason()); detail() holds libcurl's code and its own
// words, or our own description, for the log. Neither ever carries a request
// body or a header value.
class HttpError : public DetailedError {
public:
    HttpError(ErrorKind kind, Reason reason, bool head_received, std::string detail, bool deadline_passed = false)
        : DetailedError(reason_text(reason), std::move(detail)),
          kind_(kind),
          reason_(reason),
          head_received_(head_received),
          deadline_passed_(deadline_passed) {}
    ErrorKind kind() const { return kind_; }
    Reason reason() const { return reason_; }
    // Whether the status line and headers of the final answer had arrived.
    bool head_received() const { return head_received_; }
    // TimedOut because the whole answer took longer than Request::whole_answer_timeout.
    bool deadline_passed() const { return deadline_passed_; }

private:
    ErrorKind kind_;
    Reason reason_;
    bool head_received_;
    bool deadline_passed_;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// The low-speed rule: a transfer that receives fewer than bytes_per_second x
// window in any window after the server accepted the connection fails
// (Reason::TooSlow), so that a trickle of bytes cannot hold it open.
struct LowSpeed {
    std::uint64_t bytes_per_second = 0;
    std::chrono::milliseconds window{0};
};

// The longest JSON answer (account calls, manifest) that the service may send.
inline constexpr std::size_t max_json_answer = 1024 * 1024;

struct Request {
    std::string method = "GET";  // GET, POST or HEAD
    std::string url;
    Headers headers;
    std::optional<std::string> body;  // POST: sent as is; an empty string sends length 0
    std::chrono::milliseconds connect_timeout{30000};
    // Longest gap between received bytes, from the moment the server accepts the
    // connection (so a silent TLS handshake times out too); fires within a few
    // milliseconds of its deadline.
    std::chrono::milliseconds read_timeout{30000};
    // The whole exchange, connecting included; absent: no limit.
    std::optional<std::chrono::milliseconds> whole_answer_timeout;
    std::optional<LowSpeed> low_speed;  // absent: none
    // Whole-answer mode: a longer body fails the call (ErrorKind::Other); absent: no limit.
    std::optional<std::size_t> max_body;
    bool follow_redirects = true;        // never for HEAD; only to https URLs
    bool same_origin_redirects = false;  // a redirect off the first URL's origin fails the call (ErrorKind::Other)
};

struct Response {
    long status = 0;
    Headers headers;                                                   // of the final answer; names in lower case
    std::string body;                                                  // empty for streamed requests
    std::optional<std::string> header(const std::string& name) const;  // case-insensitive
};

// Whole answer in memory. Throws HttpError.
Response perform(const Request& request);

// Streamed body: on_head runs once when the final answer's head has arrived,
// on_chunk for each piece of the body (at most max_chunk bytes). An exception
// thrown by either callback aborts the transfer and is rethrown unchanged.
// Throws HttpError for transport failures; the returned Response has no body.
Response perform_streamed(const Request& request, const std::function<void(const Response& head)>& on_head,
                          const std::function<void(const char* data, std::size_t size)>& on_chunk,
                          std::size_t max_chunk = 8192);

// Whether `url` parses as a URL without user or password whose scheme, host and
// port (the scheme's default when none is given) are those of `origin`.
bool is_same_origin(const std::string& url, const std::string& origin);

// Percent-encodes text as one URL path segment.
std::string encode_path_segment(const std::string& text);

}  // namespace velmora::http
