#pragma once
// The HTTPS server with bounds on every connection. It accepts connections
// itself: beyond a cap per client address, or beyond the connections it serves
// and the few it lets wait for a thread, a connection is closed at once, before
// TLS. One deadline runs from accept to the end of a connection's first request
// (handshake, wait and request alike); each later request must arrive within a
// deadline of its own, and an idle keep-alive connection is closed. Requests are
// framed strictly (service/http/request_framer.h): one that is malformed or over
// a limit is answered 400, 411, 413, 414, 415 or 431. Every answer with an error
// status, the library's own included, closes its connection, so no byte after a
// refused request is ever read as a request.
#include <httplib.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "service/http/request_framer.h"

// GuardedServer takes over the library's accept loop and connection loop (process_and_close_socket,
// process_request, svr_sock_), and its bounds are set against how this release frames requests and
// applies its limits. service/CMakeLists.txt pins the same version.
static_assert(std::string_view(CPPHTTPLIB_VERSION) == "0.11.4",
              "velmora-service needs cpp-httplib 0.11.4 exactly (Debian's libcpp-httplib-dev): the guarded server "
              "relies on that release's request framing and limits; review it before moving to another version");

namespace velmora::service {

struct ConnectionLimits : FramingLimits {
    // From accept to the end of the first request; the handshake gets at most handshake_time of it.
    std::chrono::milliseconds request_time{10000};  // also each later request, from its first byte to its last
    std::chrono::milliseconds handshake_time{10000};
    std::chrono::milliseconds keep_alive_idle{5000};
    std::chrono::milliseconds write_stall{30000};  // a write that makes no progress for this long fails
    std::size_t max_requests_per_connection = 1000;
    std::size_t max_connections = 2048;            // served at once, a thread each
    std::size_t max_waiting_connections = 1024;    // accepted beyond those, waiting for a thread
    std::size_t max_connections_per_address = 64;  // open at once from one address (IPv6: one /64)
};

class GuardedServer : public httplib::SSLServer {
public:
    enum class Refusal { PerAddressCap, ConnectionCap, HeadLimit, BodyLimit, Malformed, Deadline };
    static constexpr std::size_t kRefusalKinds = 6;

    // on_refused hears of each request answered over a limit: the peer and the status.
    GuardedServer(const char* cert_file, const char* key_file, ConnectionLimits limits,
                  std::function<void(const std::string& peer, int status)> on_refused);
    ~GuardedServer() override;
    GuardedServer(const GuardedServer&) = delete;
    GuardedServer& operator=(const GuardedServer&) = delete;

    // True on the thread whose current request was answered over a limit; the
    // library may still report that request, with a status it never sent.
    static bool refused_here();
    // When the first byte of the current request on this thread arrived.
    static std::chrono::steady_clock::time_point request_started_here();

    // Listens again with a longer queue of waiting connections than the library's.
    void set_backlog(int connections);
    // Peers on this machine (the proxy in front) are not held to the per-address cap.
    void exempt_loopback_peers(bool exempt) { exempt_loopback_ = exempt; }

    // Accepts and serves connections until stop(). The library's own loop
    // (listen_after_bind) has neither caps nor the deadline from accept.
    bool serve();
    // Safe from any thread; Server::stop() would only stop the library's own loop.
    void stop();

    // Connections accepted and not yet closed, waiting ones included.
    std::size_t open_connections() const;
    std::uint64_t refusals(Refusal reason) const;

private:
    bool process_and_close_socket(socket_t sock) override;
    void serve_connection(socket_t sock, std::chrono::steady_clock::time_point accepted);
    bool admit(const std::string& address, bool capped);
    void release(const std::string& address, bool capped);
    void count(Refusal reason);

    ConnectionLimits limits_;
    std::function<void(const std::string&, int)> on_refused_;
    std::function<void(Refusal)> count_;
    std::mutex ssl_mutex_;
    std::atomic<bool> exempt_loopback_{false};
    std::atomic<bool> served_{false};
    std::atomic<socket_t> stopped_socket_{INVALID_SOCKET};

    mutable std::mutex admission_mutex_;
    std::size_t open_ = 0;
    std::unordered_map<std::string, std::size_t> per_address_;
    std::array<std::atomic<std::uint64_t>, kRefusalKinds> refusals_{};
};

}  // namespace velmora::service
