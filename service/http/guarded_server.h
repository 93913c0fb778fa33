#pragma once
// The HTTPS server with bounds on every connection: the TLS handshake and each
// request's head and body must arrive within a deadline, the head and the body
// have size limits (chunked or not), and an idle keep-alive connection is closed.
// Requests are framed strictly (service/http/request_framer.h): one that is
// malformed or over a limit is answered 400, 411, 413, 414, 415 or 431. Every
// answer with an error status, the library's own included, closes its
// connection, so no byte after a refused request is ever read as a request.
#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "service/http/request_framer.h"

// GuardedServer takes over the library's connection loop (process_and_close_socket, process_request,
// svr_sock_), and its bounds are set against how this release frames requests and applies its limits.
// service/CMakeLists.txt pins the same version.
static_assert(std::string_view(CPPHTTPLIB_VERSION) == "0.11.4",
              "velmora-service needs cpp-httplib 0.11.4 exactly (Debian's libcpp-httplib-dev): the guarded server "
              "relies on that release's request framing and limits; review it before moving to another version");

namespace velmora::service {

struct ConnectionLimits : FramingLimits {
    std::chrono::milliseconds handshake_time{10000};
    std::chrono::milliseconds request_time{10000};  // from a request's first byte to its last
    std::chrono::milliseconds keep_alive_idle{5000};
    std::chrono::milliseconds write_stall{30000};  // a write that makes no progress for this long fails
    std::size_t max_requests_per_connection = 1000;
};

class GuardedServer : public httplib::SSLServer {
public:
    // on_refused hears of each request answered over a limit: the peer and the status.
    GuardedServer(const char* cert_file, const char* key_file, ConnectionLimits limits,
                  std::function<void(const std::string& peer, int status)> on_refused);

    // True on the thread whose current request was answered over a limit; the
    // library may still report that request, with a status it never sent.
    static bool refused_here();

    // Listens again with a longer queue of waiting connections than the library's.
    void set_backlog(int connections);

private:
    bool process_and_close_socket(socket_t sock) override;

    ConnectionLimits limits_;
    std::function<void(const std::string&, int)> on_refused_;
    std::mutex ssl_mutex_;
};

}  // namespace velmora::service
