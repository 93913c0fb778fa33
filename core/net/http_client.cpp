#include "core/net/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#ifndef _WIN32
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "core/net/curl_failure.h"
#include "core/net/system_proxy.h"
#include "core/text/ascii_text.h"

namespace velmora::http {
namespace {

using Clock = std::chrono::steady_clock;

constexpr long max_redirects = 10;
constexpr long receive_buffer_size = 128 * 1024;
// An idle connection is used again only this soon, before servers' keep-alive
// time-outs (the service's is 5 s) close it: a request sent as the server
// closes would fail, since it is never sent twice.
constexpr long max_idle_seconds = 2;

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
#ifdef SIGPIPE
        // With CURLOPT_NOSIGNAL libcurl leaves SIGPIPE alone, and a TLS write to a
        // peer that has gone away must fail with an error, not end the process.
        std::signal(SIGPIPE, SIG_IGN);
#endif
    });
}

struct CurlHandle {
    CURL* curl = curl_easy_init();
    curl_slist* headers = nullptr;
    ~CurlHandle() {
        curl_slist_free_all(headers);
        if (curl) curl_easy_cleanup(curl);
    }
};

struct Transfer {
    CURL* curl = nullptr;
    bool head_only = false;
    bool follow = false;
    std::chrono::milliseconds read_timeout{0};

    // The answer whose head is being read; reset at every status line.
    Response response;
    bool head_done = false;  // the final answer's head has arrived
    bool in_head = false;

    // Read time-out bookkeeping: armed once the server has accepted the
    // connection (a silent TLS handshake counts as a silent server), disarmed
    // while a redirect connects anew.
    bool waiting = false;
    Clock::time_point last_activity{};
    curl_off_t last_dlnow = 0;
    curl_off_t last_ulnow = 0;
    std::vector<curl_socket_t> sockets;  // the transfer's open sockets, to see when one is connected
    bool accepted = false;               // a connection of the current request is up (TCP; TLS may follow)
    bool read_timed_out = false;
    bool deadline_passed = false;
    int requests = 0;   // sent, the first and one for each redirect followed
    int redirects = 0;  // followed
    bool resend_refused = false;

    // The low-speed rule: bytes received (head and body) against the window
    // that began at window_start.
    std::optional<LowSpeed> low_speed;
    std::uint64_t received = 0;
    std::optional<Clock::time_point> window_start;
    std::uint64_t received_at_window_start = 0;
    bool too_slow = false;

    std::optional<std::size_t> max_body;
    bool same_origin_redirects = false;
    std::string origin;  // the first URL's, for same_origin_redirects

    const std::function<void(const Response&)>* on_head = nullptr;
    const std::function<void(const char*, std::size_t)>* on_chunk = nullptr;
    std::size_t max_chunk = 8192;
    std::string* body = nullptr;  // whole-answer mode

    std::exception_ptr failure;

    void touch() { last_activity = Clock::now(); }

    bool is_final(long status) const {
        if (status >= 100 && status < 200) return false;
        if (follow && status >= 300 && status < 400 && response.header("location")) return false;
        return true;
    }
};

// The redirect's target, resolved against the URL being fetched, must lie on
// the first URL's origin. Throws HttpError.
void check_redirect(const Transfer& t) {
    char* current = nullptr;
    curl_easy_getinfo(t.curl, CURLINFO_EFFECTIVE_URL, &current);
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
    const std::string location = t.response.header("location").value_or("");
    char* resolved = nullptr;
    const bool parsed = url && current && curl_url_set(url.get(), CURLUPART_URL, current, 0) == CURLUE_OK &&
                        curl_url_set(url.get(), CURLUPART_URL, location.c_str(), 0) == CURLUE_OK &&
                        curl_url_get(url.get(), CURLUPART_URL, &resolved, 0) == CURLUE_OK;
    const std::string target = parsed && resolved ? resolved : "";
    if (resolved) curl_free(resolved);
    if (!parsed || !is_same_origin(target, t.origin)) {
        throw HttpError(ErrorKind::Other, Reason::AnswerRefused, false, "a redirect to another origin is not followed");
    }
}

size_t on_header_line(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const size_t length = size * count;
    t.touch();
    t.received += length;
    if (t.head_done) return length;  // trailers of a chunked body
    try {
        const std::string line(data, length);
        if (line.rfind("HTTP/", 0) == 0) {
            t.response = Response{};
            t.in_head = true;
            const auto space = line.find(' ');
            if (space != std::string::npos) t.response.status = std::strtol(line.c_str() + space + 1, nullptr, 10);
            return length;
        }
        if (!t.in_head) return length;
        if (line == "\r\n" || line == "\n") {
            t.in_head = false;
            if (!t.is_final(t.response.status)) {
                // A redirect is followed on a new or reused connection; its
                // wait starts again once that connection is ready. After an
                // interim 1xx answer the same request goes on waiting.
                if (t.response.status >= 300) {
                    if (t.same_origin_redirects) check_redirect(t);
                    ++t.redirects;
                    t.waiting = false;
                    t.accepted = false;
                }
                return length;
            }
            t.head_done = true;
            if (t.on_head && *t.on_head) (*t.on_head)(t.response);
            return length;
        }
        if (line[0] == ' ' || line[0] == '\t') {
            if (!t.response.headers.empty()) t.response.headers.back().second += " " + trim(line);
            return length;
        }
        const auto colon = line.find(':');
        if (colon == std::string::npos) return length;
        t.response.headers.emplace_back(to_lower(trim(line.substr(0, colon))), trim(line.substr(colon + 1)));
        return length;
    } catch (...) {
        t.failure = std::current_exception();
        return 0;
    }
}

size_t on_body_data(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const size_t length = size * count;
    t.touch();
    t.received += length;
    if (!t.head_done) return length;  // the body of an answer that is not the final one
    try {
        if (t.body) {
            if (t.max_body && length > *t.max_body - t.body->size()) {
                throw HttpError(ErrorKind::Other, Reason::AnswerTooLarge, true,
                                "the answer is longer than " + std::to_string(*t.max_body) + " bytes");
            }
            t.body->append(data, length);
        } else if (t.on_chunk && *t.on_chunk) {
            for (size_t offset = 0; offset < length; offset += t.max_chunk)
                (*t.on_chunk)(data + offset, std::min(t.max_chunk, length - offset));
        }
        return length;
    } catch (...) {
        t.failure = std::current_exception();
        return 0;
    }
}

int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto& t = *static_cast<Transfer*>(user);
    if (dlnow != t.last_dlnow || ulnow != t.last_ulnow) {
        t.last_dlnow = dlnow;
        t.last_ulnow = ulnow;
        t.touch();
    }
    return 0;
}

int on_connected(void* user, char*, char*, int, int) {
    auto& t = *static_cast<Transfer*>(user);
    // libcurl sends a request again on a new connection when a reused one
    // ended without a byte of answer; the server may have had it all the same.
    if (t.requests > t.redirects) {
        t.resend_refused = true;
        return CURL_PREREQFUNC_ABORT;
    }
    ++t.requests;
    t.waiting = true;
    t.touch();
    return CURL_PREREQFUNC_OK;
}

// libcurl reports a connection only once TLS is up as well; the socket tells
// when the server (or the proxy) has accepted it.
bool any_connected(const std::vector<curl_socket_t>& sockets) {
    for (const curl_socket_t fd : sockets) {
        sockaddr_storage peer{};
        auto length = static_cast<socklen_t>(sizeof peer);
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0) return true;
    }
    return false;
}

int on_socket_options(void* user, curl_socket_t fd, curlsocktype purpose) {
    if (purpose == CURLSOCKTYPE_IPCXN) static_cast<Transfer*>(user)->sockets.push_back(fd);
    return CURL_SOCKOPT_OK;
}

// A multi handle and its connection cache, lent to one call at a time, so
// that connections outlive the call that opened them.
struct Engine {
    explicit Engine(std::string k) : key(std::move(k)) {}
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;
    ~Engine() {
        current = nullptr;
        if (multi) curl_multi_cleanup(multi);
    }
    std::string key;  // origin, proxy and trusted authorities of the calls it serves
    CURLM* multi = curl_multi_init();
    Transfer* current = nullptr;  // the call running on it, whose sockets are tracked
};

// libcurl keeps the close callback with the connection, which may be closed
// during a later call or when its engine goes: it is bound to the engine.
int on_close_socket(void* user, curl_socket_t fd) {
    if (Transfer* t = static_cast<Engine*>(user)->current)
        t->sockets.erase(std::remove(t->sockets.begin(), t->sockets.end(), fd), t->sockets.end());
#ifdef _WIN32
    return closesocket(fd);
#else
    return close(fd);
#endif
}

// Idle engines by key, so that a run's calls, on whichever thread, go over one
// connection. An engine passes between threads only through the lock here and
// is never used by two calls at once (a shared libcurl connection cache is not
// safe across threads). Only an engine whose call succeeded comes back: one
// that saw a failure or an error answer is closed with its connections. One
// idle engine a key is kept, the last one back: an idle connection holds a
// server's thread until its keep-alive ends, and sequential calls need no more.
class EnginePool {
public:
    // reuse false: a new engine, whose connections are all new.
    std::unique_ptr<Engine> take(const std::string& key, bool reuse) {
        if (reuse) {
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
                if ((*it)->key != key) continue;
                std::unique_ptr<Engine> engine = std::move(*it);
                idle_.erase(std::next(it).base());
                return engine;
            }
        }
        return std::make_unique<Engine>(key);
    }

    void give_back(std::unique_ptr<Engine> engine) {
        std::unique_ptr<Engine> replaced;  // closed once the lock is released
        std::unique_ptr<Engine> oldest;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const auto same = std::find_if(idle_.begin(), idle_.end(),
                                           [&](const std::unique_ptr<Engine>& e) { return e->key == engine->key; });
            if (same != idle_.end()) {
                replaced = std::move(*same);
                idle_.erase(same);
            }
            idle_.push_back(std::move(engine));
            if (idle_.size() > max_idle) {
                oldest = std::move(idle_.front());
                idle_.erase(idle_.begin());
            }
        }
    }

private:
    static constexpr std::size_t max_idle = 4;
    std::mutex mutex_;
    std::vector<std::unique_ptr<Engine>> idle_;  // most recently used last
};

// Never destroyed: a worker may still be in a call while the process exits.
EnginePool& engines() {
    static EnginePool* pool = new EnginePool;
    return *pool;
}

// Lends an engine for one call; it goes back to the pool only through keep().
class LentEngine {
public:
    LentEngine(const std::string& key, bool reuse) : engine_(engines().take(key, reuse)) {}
    LentEngine(const LentEngine&) = delete;
    LentEngine& operator=(const LentEngine&) = delete;
    Engine* get() const { return engine_.get(); }
    Engine* operator->() const { return engine_.get(); }
    const std::string& key() const { return engine_->key; }
    void keep() {
        engine_->current = nullptr;
        engines().give_back(std::move(engine_));
    }

private:
    std::unique_ptr<Engine> engine_;
};

// Runs the transfer on a multi handle, so that our own clocks are looked at
// every few milliseconds (libcurl's progress callback comes only about once a
// second while nothing arrives): the read time-out from the last byte, armed
// when the server accepts the connection, and the whole-answer deadline.
CURLcode perform_with_clocks(Transfer& t, CURLM* multi,
                             const std::optional<std::chrono::milliseconds>& whole_answer_timeout) {
    constexpr std::chrono::milliseconds tick{20};
    if (!multi || curl_multi_add_handle(multi, t.curl) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
    const auto start = Clock::now();
    const auto deadline = whole_answer_timeout ? start + *whole_answer_timeout : Clock::time_point::max();
    CURLcode result = CURLE_OK;
    for (;;) {
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            result = CURLE_OUT_OF_MEMORY;
            break;
        }
        bool done = false;
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
            if (message->msg == CURLMSG_DONE) {
                result = message->data.result;
                done = true;
            }
        }
        if (done || running == 0) break;

        if (!t.accepted && any_connected(t.sockets)) {
            t.accepted = true;
            if (!t.waiting) {
                t.waiting = true;
                t.touch();
            }
        }
        const auto now = Clock::now();
        if (now >= deadline) {
            t.deadline_passed = true;
            result = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        if (t.waiting && now - t.last_activity >= t.read_timeout) {
            t.read_timed_out = true;
            result = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        if (t.low_speed && t.waiting) {
            if (!t.window_start) {
                t.window_start = now;
                t.received_at_window_start = t.received;
            } else if (now - *t.window_start >= t.low_speed->window) {
                const auto wanted =
                    t.low_speed->bytes_per_second * static_cast<std::uint64_t>(t.low_speed->window.count()) / 1000;
                if (t.received - t.received_at_window_start < wanted) {
                    t.too_slow = true;
                    result = CURLE_ABORTED_BY_CALLBACK;
                    break;
                }
                t.window_start = now;
                t.received_at_window_start = t.received;
            }
        }
        auto wait = tick;
        if (t.waiting)
            wait = std::min(
                wait, std::chrono::duration_cast<std::chrono::milliseconds>(t.last_activity + t.read_timeout - now) +
                          std::chrono::milliseconds(1));
        if (deadline != Clock::time_point::max())
            wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) +
                                      std::chrono::milliseconds(1));
        if (wait < std::chrono::milliseconds(1)) wait = std::chrono::milliseconds(1);
        curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
    }
    curl_multi_remove_handle(multi, t.curl);
    return result;
}

// "scheme://host:port" of the URL; empty when it has none.
std::string origin_text(const std::string& url);

// Calls share an engine only when the connection they would open is the same one.
std::string engine_key(const std::string& url, const std::optional<std::string>& proxy, const char* bundle) {
    const std::string origin = origin_text(url);
    if (origin.empty()) return {};
    return origin + "\n" + proxy.value_or("") + "\n" + (bundle ? bundle : "");
}

Response run(const Request& request, Transfer& t) {
    global_init();
    const char* bundle = std::getenv("SSL_CERT_FILE");
    if (bundle && !*bundle) bundle = nullptr;
    const auto proxy = system_proxy_for(request.url);
    // A POST (a login, a registration) goes on a new connection, so that a kept
    // one that the server closes meanwhile cannot fail it. Declared before the
    // transfer's handle, so that it outlives it.
    LentEngine engine(engine_key(request.url, proxy, bundle), request.method != "POST");
    CurlHandle handle;
    if (!handle.curl) throw HttpError(ErrorKind::Other, Reason::Other, false, "cannot create an HTTP transfer");
    CURL* curl = handle.curl;
    t.curl = curl;
    t.read_timeout = request.read_timeout;

    if (request.method == "HEAD") {
        t.head_only = true;
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else if (request.method == "POST") {
        // libcurl reads the body from the caller's string while the transfer runs.
        const char* data = request.body ? request.body->data() : "";
        const std::size_t size = request.body ? request.body->size() : 0;
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, data);
    } else if (request.method == "GET") {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else {
        throw HttpError(ErrorKind::Other, Reason::Other, false, "unsupported HTTP method " + request.method);
    }
    t.follow = request.follow_redirects && !t.head_only;

    for (const auto& [name, value] : request.headers) {
        // A line break would end the header there and start another one of the value's making.
        if ((name + value).find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
            throw HttpError(ErrorKind::Other, Reason::Other, false, "a request header holds a line break");
        // "Name;" is libcurl's way of sending a header with an empty value.
        const std::string line = value.empty() ? name + ";" : name + ": " + value;
        curl_slist* grown = curl_slist_append(handle.headers, line.c_str());
        if (!grown) throw HttpError(ErrorKind::Other, Reason::Other, false, "out of memory for request headers");
        handle.headers = grown;
    }
    if (request.method == "POST") {
        // Small JSON bodies gain nothing from a 100-continue round trip.
        if (curl_slist* grown = curl_slist_append(handle.headers, "Expect:")) handle.headers = grown;
    }
    if (handle.headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, handle.headers);

    char error_buffer[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (bundle) {
        curl_easy_setopt(curl, CURLOPT_CAINFO, bundle);
        curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    } else {
        curl_easy_setopt(curl, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
    }
    if (proxy) curl_easy_setopt(curl, CURLOPT_PROXY, proxy->c_str());
    // A proxy's answer to CONNECT must not pass for the server's head.
    curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, t.follow ? 1L : 0L);
    if (t.follow) {
        curl_easy_setopt(curl, CURLOPT_MAXREDIRS, max_redirects);
        curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    }

    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
    curl_easy_setopt(curl, CURLOPT_MAXAGE_CONN, max_idle_seconds);
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, receive_buffer_size);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header_line);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body_data);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, on_connected);
    curl_easy_setopt(curl, CURLOPT_SOCKOPTFUNCTION, on_socket_options);
    curl_easy_setopt(curl, CURLOPT_SOCKOPTDATA, &t);
    curl_easy_setopt(curl, CURLOPT_CLOSESOCKETFUNCTION, on_close_socket);
    curl_easy_setopt(curl, CURLOPT_CLOSESOCKETDATA, engine.get());
    curl_easy_setopt(curl, CURLOPT_PREREQDATA, &t);

    t.max_body = request.max_body;
    t.low_speed = request.low_speed;
    t.same_origin_redirects = request.same_origin_redirects;
    t.origin = request.url;
    engine->current = &t;
    const CURLcode code = perform_with_clocks(t, engine->multi, request.whole_answer_timeout);
    if (t.failure) std::rethrow_exception(t.failure);
    if (t.resend_refused)
        throw HttpError(ErrorKind::CannotConnect, Reason::NoAnswer, false,
                        "the connection closed before the answer arrived");
    if (t.too_slow)
        throw HttpError(ErrorKind::TimedOut, Reason::TooSlow, t.head_done,
                        "fewer than " + std::to_string(t.low_speed->bytes_per_second) + " bytes/s over " +
                            std::to_string(t.low_speed->window.count()) + " ms");
    if (code != CURLE_OK) {
        Classification failure =
            classify_curl_code(code, {t.waiting || t.accepted, t.head_done, t.read_timed_out, t.deadline_passed});
        std::string detail;
        // libcurl refuses a header line longer than its limit as if memory had run out.
        if (code == CURLE_OUT_OF_MEMORY && t.in_head) {
            failure = {ErrorKind::Other, Reason::AnswerTooLarge};
            detail = "a header line of the answer is longer than " + std::to_string(CURL_MAX_HTTP_HEADER) + " bytes";
        } else if (t.deadline_passed) {
            detail = "no complete answer within " + std::to_string(request.whole_answer_timeout->count()) + " ms";
        } else if (t.read_timed_out) {
            detail = std::string(t.head_done ? "no data received" : "no answer received") + " for " +
                     std::to_string(request.read_timeout.count()) + " ms";
        } else {
            // libcurl's words for the code, and its more particular ones when it left any.
            std::string words = curl_easy_strerror(code);
            const std::string particular = trim(error_buffer);
            if (particular.find(words) != std::string::npos)
                words = particular;
            else if (!particular.empty())
                words += " (" + particular + ")";
            detail = "curl " + std::to_string(static_cast<int>(code)) + ": " + words;
        }
        throw HttpError(failure.kind, failure.reason, failure.kind != ErrorKind::CannotConnect && t.head_done, detail,
                        t.deadline_passed);
    }
    // The connection ended before a complete head had come.
    if (!t.head_done)
        throw HttpError(ErrorKind::CannotConnect, Reason::NoAnswer, false,
                        "the connection closed before the answer arrived");
    Response result = std::move(t.response);
    // An error answer may come with the server's doubts about the connection: it is not used again.
    if (result.status < 400 && !engine.key().empty()) engine.keep();
    return result;
}

}  // namespace

const char* reason_text(Reason reason) {
    switch (reason) {
        case Reason::CannotConnect:
            return "无法连接到服务器";
        case Reason::ConnectTimedOut:
            return "连接服务器超时";
        case Reason::SecureChannel:
            return "无法与服务器建立安全连接";
        case Reason::CertificateRefused:
            return "服务器证书未通过验证";
        case Reason::NoAnswer:
            return "服务器未响应就断开了连接";
        case Reason::TimedOut:
            return "服务器响应超时";
        case Reason::TooSlow:
            return "下载速度过低";
        case Reason::BrokenTransfer:
            return "数据传输中断";
        case Reason::AnswerTooLarge:
            return "服务器的响应过大";
        case Reason::AnswerRefused:
            return "服务器的响应无效";
        case Reason::InvalidUrl:
            return "服务器地址无效";
        case Reason::Other:
            break;
    }
    return "网络请求失败";
}

std::optional<std::string> Response::header(const std::string& name) const {
    const std::string wanted = to_lower(name);
    for (const auto& [key, value] : headers)
        if (to_lower(key) == wanted) return value;
    return std::nullopt;
}

Response perform(const Request& request) {
    Transfer t;
    std::string body;
    t.body = &body;
    Response response = run(request, t);
    response.body = std::move(body);
    return response;
}

Response perform_streamed(const Request& request, const std::function<void(const Response& head)>& on_head,
                          const std::function<void(const char* data, std::size_t size)>& on_chunk,
                          std::size_t max_chunk) {
    Transfer t;
    t.on_head = &on_head;
    t.on_chunk = &on_chunk;
    t.max_chunk = max_chunk ? max_chunk : 8192;
    return run(request, t);
}

namespace {

struct Origin {
    std::string scheme, host, port;
};

std::string url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
    char* value = nullptr;
    if (curl_url_get(url, part, &value, flags) != CURLUE_OK || !value) return {};
    std::string text(value);
    curl_free(value);
    return text;
}

// Absent when the text is no URL or carries credentials.
std::optional<Origin> origin_of(const std::string& text) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
    if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
    char* user = nullptr;
    if (curl_url_get(url.get(), CURLUPART_USER, &user, 0) == CURLUE_OK) {
        curl_free(user);
        return std::nullopt;
    }
    return Origin{to_lower(url_part(url.get(), CURLUPART_SCHEME)), to_lower(url_part(url.get(), CURLUPART_HOST)),
                  url_part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT)};
}

std::string origin_text(const std::string& url) {
    const auto origin = origin_of(url);
    return origin ? origin->scheme + "://" + origin->host + ":" + origin->port : std::string();
}

}  // namespace

bool is_same_origin(const std::string& url, const std::string& origin) {
    const auto a = origin_of(url);
    const auto b = origin_of(origin);
    return a && b && a->scheme == b->scheme && a->host == b->host && a->port == b->port;
}

std::string encode_path_segment(const std::string& text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    return out;
}

}  // namespace velmora::http
