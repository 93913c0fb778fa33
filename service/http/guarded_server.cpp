#include "service/http/guarded_server.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <stdexcept>

namespace velmora::service {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const milliseconds kSlice{250};  // how often a waiting connection looks whether the server stops
thread_local bool refused_on_this_thread = false;

std::string address_of(const sockaddr_storage& addr, socklen_t len, int& port) {
    char host[NI_MAXHOST] = "", serv[NI_MAXSERV] = "";
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&addr), len, host, sizeof host, serv, sizeof serv,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return {};
    port = std::atoi(serv);
    return host;
}

class GuardedStream : public httplib::Stream {
public:
    GuardedStream(SSL* ssl, int sock, const ConnectionLimits& limits, const std::atomic<socket_t>& server_socket,
                  const std::function<void(const std::string&, int)>& on_refused)
        : ssl_(ssl), sock_(sock), limits_(limits), server_socket_(server_socket), on_refused_(on_refused) {}

    // TLS handshake within its deadline.
    bool accept() {
        auto deadline = Clock::now() + limits_.handshake_time;
        for (;;) {
            ERR_clear_error();
            int r = SSL_accept(ssl_);
            if (r == 1) return true;
            if (!wait_for(SSL_get_error(ssl_, r), deadline)) return false;
        }
    }

    // Waits for the first byte of the next request; false when the peer is gone,
    // the connection stayed idle too long or the server stops.
    bool wait_for_request() {
        if (closed_) return false;
        if (SSL_has_pending(ssl_)) return true;
        return wait(POLLIN, Clock::now() + limits_.keep_alive_idle);
    }

    void begin_request() {
        deadline_ = Clock::now() + limits_.request_time;
        framer_.reset();
        ending_ = false;
    }

    bool closed() const { return closed_; }
    bool refused() const { return refused_; }
    bool request_complete() const { return framer_.complete(); }
    // The answer being written is the connection's last.
    void end_after_answer() { ending_ = true; }
    bool ending() const { return ending_; }

    bool is_readable() const override {
        if (closed_) return false;
        if (SSL_pending(ssl_) > 0) return true;
        return const_cast<GuardedStream*>(this)->wait(POLLIN, deadline_);
    }

    bool is_writable() const override {
        return !closed_ && const_cast<GuardedStream*>(this)->wait(POLLOUT, Clock::now() + limits_.write_stall);
    }

    ssize_t read(char* ptr, size_t size) override {
        if (closed_) return -1;
        int want = static_cast<int>(std::min<size_t>(size, INT_MAX));
        for (;;) {
            ERR_clear_error();
            int n = SSL_read(ssl_, ptr, want);
            if (n > 0) {
                if (int status = framer_.feed(ptr, static_cast<size_t>(n))) {
                    refuse(status);
                    return -1;
                }
                return n;
            }
            int err = SSL_get_error(ssl_, n);
            if (err == SSL_ERROR_ZERO_RETURN) return 0;
            if (!wait_for(err, deadline_)) {
                closed_ = true;
                return -1;
            }
        }
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (closed_) return -1;
        size_t done = 0;
        while (done < size) {
            int len = static_cast<int>(std::min<size_t>(size - done, 1 << 20));
            ERR_clear_error();
            int n = SSL_write(ssl_, ptr + done, len);
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            if (!wait_for(SSL_get_error(ssl_, n), Clock::now() + limits_.write_stall)) {
                closed_ = true;
                return -1;
            }
        }
        return static_cast<ssize_t>(size);
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        if (getpeername(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) ip = address_of(addr, len, port);
    }

    void get_local_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        if (getsockname(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) ip = address_of(addr, len, port);
    }

    socket_t socket() const override { return sock_; }

private:
    bool wait(short events, Clock::time_point deadline) {
        for (;;) {
            if (server_socket_ == INVALID_SOCKET) return false;
            auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return false;
            pollfd p{sock_, events, 0};
            int r = ::poll(&p, 1, static_cast<int>(std::min(left, kSlice).count()));
            if (r > 0) return true;  // ready, closed or failed: the next call tells which
            if (r < 0 && errno != EINTR) return false;
        }
    }

    bool wait_for(int ssl_error, Clock::time_point deadline) {
        if (ssl_error == SSL_ERROR_WANT_READ) return wait(POLLIN, deadline);
        if (ssl_error == SSL_ERROR_WANT_WRITE) return wait(POLLOUT, deadline);
        return false;
    }

    bool refuse(int status) {
        const char* reason = "Bad Request";
        std::string body = R"({"error":"请求格式错误"})";
        switch (status) {
            case 411:
                reason = "Length Required";
                body = R"({"error":"请求缺少内容长度"})";
                break;
            case 413:
                reason = "Payload Too Large";
                body = R"({"error":"请求内容过大"})";
                break;
            case 414:
                reason = "URI Too Long";
                body = R"({"error":"请求地址过长"})";
                break;
            case 415:
                reason = "Unsupported Media Type";
                body = R"({"error":"不支持的请求编码"})";
                break;
            case 431:
                reason = "Request Header Fields Too Large";
                body = R"({"error":"请求头过大"})";
                break;
            default:
                break;
        }
        std::string answer =
            "HTTP/1.1 " + std::to_string(status) + " " + reason +
            "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\nConnection: close\r\n\r\n" + body;
        write(answer.data(), answer.size());
        closed_ = refused_ = refused_on_this_thread = true;
        if (on_refused_) {
            std::string ip;
            int port = 0;
            get_remote_ip_and_port(ip, port);
            on_refused_(ip, status);
        }
        return false;
    }

    SSL* ssl_;
    int sock_;
    const ConnectionLimits& limits_;
    const std::atomic<socket_t>& server_socket_;
    const std::function<void(const std::string&, int)>& on_refused_;
    bool closed_ = false, refused_ = false, ending_ = false;
    Clock::time_point deadline_;
    RequestFramer framer_{limits_};
};

thread_local GuardedStream* stream_on_this_thread = nullptr;

// Closing with unread request bytes would reset the connection, and the peer
// could lose the answer; what it still sends is read and dropped for a moment.
void linger(int sock) {
    ::shutdown(sock, SHUT_WR);
    char sink[16 * 1024];
    std::size_t total = 0;
    auto until = Clock::now() + milliseconds(1000);
    while (total < 1024 * 1024) {
        auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now()).count();
        if (left <= 0) break;
        pollfd p{sock, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
        ssize_t n = ::recv(sock, sink, sizeof sink, 0);
        if (n <= 0) break;
        total += static_cast<std::size_t>(n);
    }
}

}  // namespace

GuardedServer::GuardedServer(const char* cert_file, const char* key_file, ConnectionLimits limits,
                             std::function<void(const std::string&, int)> on_refused)
    : SSLServer(cert_file, key_file), limits_(limits), on_refused_(std::move(on_refused)) {
    set_keep_alive_max_count(limits_.max_requests_per_connection);
    set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(limits_.keep_alive_idle).count());
    // The library's default also sets SO_REUSEPORT, with which a second instance
    // would share the port and silently take part of the traffic.
    set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // Every answer passes here just before its head is written. After an error, or when
    // the library answers before it has read the whole request, the bytes that follow
    // may belong to no request: the answer says so and is the connection's last.
    set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
        GuardedStream* stream = stream_on_this_thread;
        if (!stream || (res.status < 400 && stream->request_complete())) return;
        res.headers.erase("Keep-Alive");
        res.set_header("Connection", "close");
        stream->end_after_answer();
    });
}

bool GuardedServer::refused_here() { return refused_on_this_thread; }

void GuardedServer::set_backlog(int connections) {
    socket_t s = svr_sock_;
    if (s != INVALID_SOCKET) ::listen(s, connections);
}

bool GuardedServer::process_and_close_socket(socket_t sock) {
    int flags = fcntl(sock, F_GETFL, 0);
    fcntl(sock, F_SETFL, flags | O_NONBLOCK);
    int yes = 1;
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);

    SSL* ssl = nullptr;
    {
        std::lock_guard<std::mutex> lock(ssl_mutex_);
        ssl = SSL_new(ssl_context());
    }
    bool ok = false;
    if (ssl && SSL_set_fd(ssl, sock) == 1) {
        GuardedStream stream(ssl, sock, limits_, svr_sock_, on_refused_);
        stream_on_this_thread = &stream;
        if (stream.accept()) {
            ok = true;
            refused_on_this_thread = false;
            for (std::size_t left = limits_.max_requests_per_connection; ok && left > 0; --left) {
                if (!stream.wait_for_request()) break;
                stream.begin_request();
                bool closed = false;
                ok = process_request(stream, left == 1, closed, [ssl](httplib::Request& req) { req.ssl = ssl; });
                if (closed || stream.closed() || stream.ending()) break;
            }
            if ((ok && !stream.closed()) || stream.refused()) {
                ERR_clear_error();
                SSL_shutdown(ssl);
            }
            if (stream.refused() || stream.ending()) linger(sock);
        }
        stream_on_this_thread = nullptr;
    }
    if (ssl) SSL_free(ssl);
    ERR_clear_error();
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
}

}  // namespace velmora::service
