/*
 * Accepts TLS connections, bounds how many are open and how long they may take, and hands their
 * requests to the HTTP library. serve() polls the listener, admits a connection and queues it; a
 * worker then runs serve_connection, which wraps the socket in a GuardedStream and loops over its
 * requests. The library reads through that stream, so the framer sees request bytes first and a
 * refusal is answered there. Thread-local variables link a worker's connection to the static
 * queries and the post-routing handler. Setting svr_sock_ to INVALID_SOCKET is the stop signal for
 * the accept loop and the stream's waits.
 */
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
#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "service/http/worker_pool.h"

namespace velmora::service {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const milliseconds kSlice{250};  // how often a waiting connection looks whether the server stops
// Set by refuse() and cleared when this thread starts on its next connection.
thread_local bool refused_on_this_thread = false;
thread_local Clock::time_point request_started_on_this_thread;

using Refusal = GuardedServer::Refusal;

// Gives the numeric host without a name lookup. On failure it returns an empty string and leaves
// port as it was.
std::string address_of(const sockaddr_storage& addr, socklen_t len, int& port) {
    char host[NI_MAXHOST] = "", serv[NI_MAXSERV] = "";
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&addr), len, host, sizeof host, serv, sizeof serv,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return {};
    port = std::atoi(serv);
    return host;
}

// Presents a nonblocking TLS socket to the library as a stream whose waits all have a deadline. It
// owns neither the SSL object nor the socket, and it refers to the server's limits and callbacks,
// so the server must outlive it.
class GuardedStream : public httplib::Stream {
public:
    GuardedStream(SSL* ssl, int sock, Clock::time_point accepted, const ConnectionLimits& limits,
                  const std::atomic<socket_t>& server_socket,
                  const std::function<void(const std::string&, int)>& on_refused,
                  const std::function<void(Refusal)>& count)
        : ssl_(ssl),
          sock_(sock),
          limits_(limits),
          server_socket_(server_socket),
          on_refused_(on_refused),
          count_(count),
          deadline_(accepted + limits.request_time),
          handshake_deadline_(std::min(deadline_, accepted + limits.handshake_time)) {}

    // TLS handshake within its deadline.
    bool accept() {
        for (;;) {
            // SSL_get_error also looks at this thread's error queue, so a stale entry would make a
            // mere "try again" look fatal.
            ERR_clear_error();
            int r = SSL_accept(ssl_);
            if (r == 1) return true;
            if (!wait_for(SSL_get_error(ssl_, r), handshake_deadline_)) return false;
        }
    }

    // Waits for the first byte of the next request; false when the peer is gone,
    // the connection stayed idle too long or the server stops. The first request
    // is still under the deadline that started at accept.
    bool wait_for_request() {
        if (closed_) return false;
        // Bytes OpenSSL has already taken from the socket no longer show up in poll, so waiting
        // for them there could time out.
        if (SSL_has_pending(ssl_)) return true;
        if (first_) return wait(POLLIN, deadline_);
        const bool ready = wait(POLLIN, Clock::now() + limits_.keep_alive_idle);
        expired_ = false;  // an idle connection that ends is no refusal
        return ready;
    }

    // Must run once the request's first byte is there and before it is read: it starts the clock
    // of a later request, and without the reset the framer would answer 400 to bytes after a
    // completed request.
    void begin_request() {
        request_started_on_this_thread = Clock::now();
        if (!first_) deadline_ = request_started_on_this_thread + limits_.request_time;
        first_ = false;
        framer_.reset();
        ending_ = false;
    }

    bool closed() const { return closed_; }
    bool refused() const { return refused_; }
    bool request_complete() const { return framer_.complete(); }
    // The answer being written is the connection's last.
    void end_after_answer() { ending_ = true; }
    bool ending() const { return ending_; }
    // A deadline passed: the handshake's, a request's, or a write's.
    bool expired() const { return expired_; }

    bool is_readable() const override {
        if (closed_) return false;
        if (SSL_pending(ssl_) > 0) return true;
        // The interface is const, but wait() may have to record an expired deadline.
        return const_cast<GuardedStream*>(this)->wait(POLLIN, deadline_);
    }

    bool is_writable() const override {
        return !closed_ && const_cast<GuardedStream*>(this)->wait(POLLOUT, Clock::now() + limits_.write_stall);
    }

    // Returns bytes only after the framer has accepted them. On a violation the refusal is sent
    // from here and the library just sees a failed read.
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
            // The peer ended its TLS session properly, which is the end of the stream and not an
            // error.
            if (err == SSL_ERROR_ZERO_RETURN) return 0;
            if (!wait_for(err, deadline_)) {
                closed_ = true;
                return -1;
            }
        }
    }

    // Sends everything or returns -1. The stall deadline starts afresh at each wait, so a long
    // answer may take any time as long as it keeps moving.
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
            // After the wait, done is unchanged, so the same pointer and length are passed again,
            // as OpenSSL expects of a retried write.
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
    // Sleeps in slices so that a stop is noticed early: with 600 ms left it polls for about 250,
    // 250 and 100 ms. A stop returns false without setting expired_, so it is not counted as a
    // missed deadline.
    bool wait(short events, Clock::time_point deadline) {
        for (;;) {
            if (server_socket_ == INVALID_SOCKET) return false;
            auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                expired_ = true;
                return false;
            }
            pollfd p{sock_, events, 0};
            int r = ::poll(&p, 1, static_cast<int>(std::min(left, kSlice).count()));
            if (r > 0) return true;  // ready, closed or failed: the next call tells which
            // A signal only restarts the wait with the time still left; other poll errors end it.
            if (r < 0 && errno != EINTR) return false;
        }
    }

    // TLS may need the opposite direction, for instance a read that must first write, so the error
    // and not the caller's operation picks the event. Any other error is final.
    bool wait_for(int ssl_error, Clock::time_point deadline) {
        if (ssl_error == SSL_ERROR_WANT_READ) return wait(POLLIN, deadline);
        if (ssl_error == SSL_ERROR_WANT_WRITE) return wait(POLLOUT, deadline);
        return false;
    }

    // Answers the request without the library and marks the connection as finished. Statuses
    // without a case of their own keep the 400 texts set first.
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
        // Content-Length counts the bytes of the UTF-8 body, which is what size() gives, not its
        // characters.
        std::string answer =
            "HTTP/1.1 " + std::to_string(status) + " " + reason +
            "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\nConnection: close\r\n\r\n" + body;
        write(answer.data(), answer.size());
        // Must follow the write, which fails at once on a closed stream.
        closed_ = refused_ = refused_on_this_thread = true;
        // 400, 411 and 415 all count as Malformed.
        count_(status == 413                    ? Refusal::BodyLimit
               : status == 414 || status == 431 ? Refusal::HeadLimit
                                                : Refusal::Malformed);
        if (on_refused_) {
            // Stays empty when the peer's address can't be read, and the callback is still made.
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
    const std::function<void(Refusal)>& count_;
    bool closed_ = false, refused_ = false, ending_ = false, expired_ = false, first_ = true;
    // deadline_ must stay declared before handshake_deadline_, whose initialiser reads it;
    // likewise limits_ above must come before framer_.
    Clock::time_point deadline_, handshake_deadline_;
    RequestFramer framer_{limits_};
};

// The post-routing handler is given no stream, so it finds its connection here. serve_connection
// sets the pointer and clears it before the stream is destroyed.
thread_local GuardedStream* stream_on_this_thread = nullptr;

// Closing with unread request bytes would reset the connection, and the peer
// could lose the answer; what it still sends is read and dropped for a moment.
void linger(int sock) {
    ::shutdown(sock, SHUT_WR);
    char sink[16 * 1024];
    std::size_t total = 0;
    // A fixed end for the whole loop, so a peer that trickles bytes cannot hold the worker longer
    // by sending more.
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

// What the per-address cap counts by: the IPv4 address, or the /64 of an IPv6
// one, since a single IPv6 client may hold a whole /64.
std::string cap_key(const sockaddr_storage& addr, bool& loopback) {
    if (addr.ss_family == AF_INET) {
        const auto& a = reinterpret_cast<const sockaddr_in&>(addr);
        const auto* b = reinterpret_cast<const unsigned char*>(&a.sin_addr);
        // The address is in network order, so its first byte is the leading octet, and the whole
        // 127 block counts as loopback.
        loopback = b[0] == 127;
        return std::string(reinterpret_cast<const char*>(b), 4);
    }
    if (addr.ss_family == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(addr);
        const auto* b = reinterpret_cast<const unsigned char*>(&a.sin6_addr);
        // A dual-stack listener sees IPv4 peers in mapped form. Their last four bytes are the IPv4
        // address, so both forms share one key and one count.
        if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
            loopback = b[12] == 127;
            return std::string(reinterpret_cast<const char*>(b + 12), 4);
        }
        loopback = IN6_IS_ADDR_LOOPBACK(&a.sin6_addr);
        // Eight bytes are the /64 prefix; the different length keeps these keys apart from the
        // four-byte IPv4 ones.
        return std::string(reinterpret_cast<const char*>(b), 8);
    }
    loopback = false;
    return {};
}

}  // namespace

GuardedServer::GuardedServer(const char* cert_file, const char* key_file, ConnectionLimits limits,
                             std::function<void(const std::string&, int)> on_refused)
    : SSLServer(cert_file, key_file),
      limits_(limits),
      on_refused_(std::move(on_refused)),
      count_([this](Refusal reason) { count(reason); }) {
    set_keep_alive_max_count(limits_.max_requests_per_connection);
    // Whole seconds only: 5000 ms becomes 5, and 1500 ms would become 1.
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
        // Without a stream there is nothing to end; a success with its request fully read may keep
        // the connection open.
        if (!stream || (res.status < 400 && stream->request_complete())) return;
        res.headers.erase("Keep-Alive");
        res.set_header("Connection", "close");
        stream->end_after_answer();
    });
}

GuardedServer::~GuardedServer() {
    stop();
    const socket_t listener = stopped_socket_.exchange(INVALID_SOCKET);
    // Once serve() has run past its first check, it closes the listener itself; closing it here
    // too could hit a descriptor number that is already in use again.
    if (!served_ && listener != INVALID_SOCKET) ::close(listener);
}

bool GuardedServer::refused_here() { return refused_on_this_thread; }

std::chrono::steady_clock::time_point GuardedServer::request_started_here() { return request_started_on_this_thread; }

void GuardedServer::set_backlog(int connections) {
    socket_t s = svr_sock_;
    if (s != INVALID_SOCKET) ::listen(s, connections);
}

void GuardedServer::stop() {
    // The exchange hands the listener to one caller only, so repeated or concurrent calls do
    // nothing more.
    const socket_t listener = svr_sock_.exchange(INVALID_SOCKET);
    if (listener == INVALID_SOCKET) return;
    // Wakes serve(), which closes the socket, so that no other socket can take its number meanwhile.
    ::shutdown(listener, SHUT_RDWR);
    stopped_socket_ = listener;
}

bool GuardedServer::serve() {
    const socket_t listener = svr_sock_;
    if (listener == INVALID_SOCKET) return false;
    served_ = true;
    // A connection can vanish between poll and accept. A blocking accept4 would then hang and the
    // loop would miss a stop.
    fcntl(listener, F_SETFL, fcntl(listener, F_GETFL, 0) | O_NONBLOCK);
    {
        WorkerPool pool(limits_.max_connections, 8, std::chrono::seconds(30));
        while (svr_sock_ != INVALID_SOCKET) {
            pollfd p{listener, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(kSlice.count())) <= 0) continue;
            sockaddr_storage addr{};
            socklen_t len = sizeof addr;
            const int sock = ::accept4(listener, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
            if (sock < 0) {
                // Out of descriptors or memory: the waiting connections stay queued meanwhile.
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            // Taken before queueing, so time spent waiting for a worker counts: after 4 s in the
            // queue, a 10 s request_time leaves 6 s.
            const auto accepted = Clock::now();
            bool loopback = false;
            const std::string address = cap_key(addr, loopback);
            // Decided once and passed along to release, so changing the exemption while the
            // connection is open cannot unbalance the address count.
            const bool capped = !(loopback && exempt_loopback_);
            if (!admit(address, capped)) {
                ::close(sock);
                continue;
            }
            try {
                // The job takes over the socket. serve_connection closes it before release runs,
                // so a connection keeps its place in the counts until its descriptor is gone.
                pool.enqueue([this, sock, address, capped, accepted] {
                    serve_connection(sock, accepted);
                    release(address, capped);
                });
            } catch (const std::exception&) {
                ::close(sock);
                release(address, capped);
            }
        }
        // The listener is marked invalid by now, so connections waiting for their peer give up
        // within one slice of 250 ms.
        pool.shutdown();
    }
    ::close(listener);
    return true;
}

// Takes a place in the total and, if capped, in the address's count, or changes neither count.
// Each success must be matched by one release with the same arguments.
bool GuardedServer::admit(const std::string& address, bool capped) {
    std::lock_guard<std::mutex> lock(admission_mutex_);
    // With the default limits this is 2048 + 1024, so a connection is turned away while 3072 are
    // open.
    if (open_ >= limits_.max_connections + limits_.max_waiting_connections) {
        count(Refusal::ConnectionCap);
        return false;
    }
    if (capped) {
        // A new address starts at 0 here.
        std::size_t& held = per_address_[address];
        if (held >= limits_.max_connections_per_address) {
            count(Refusal::PerAddressCap);
            return false;
        }
        ++held;
    }
    ++open_;
    return true;
}

void GuardedServer::release(const std::string& address, bool capped) {
    std::lock_guard<std::mutex> lock(admission_mutex_);
    --open_;
    if (!capped) return;
    auto it = per_address_.find(address);
    // Dropping the entry at zero keeps the map from growing with addresses that have no connection
    // left.
    if (it != per_address_.end() && --it->second == 0) per_address_.erase(it);
}

// The enumerator's value is the array index, so kRefusalKinds must match the number of
// enumerators.
void GuardedServer::count(Refusal reason) { ++refusals_[static_cast<std::size_t>(reason)]; }

std::size_t GuardedServer::open_connections() const {
    std::lock_guard<std::mutex> lock(admission_mutex_);
    return open_;
}

std::uint64_t GuardedServer::refusals(Refusal reason) const { return refusals_[static_cast<std::size_t>(reason)]; }

// A socket that comes this way brings no accept time, so its deadline starts now, and it takes no
// place in the admission counts.
bool GuardedServer::process_and_close_socket(socket_t sock) {
    serve_connection(sock, Clock::now());
    return true;
}

void GuardedServer::serve_connection(socket_t sock, Clock::time_point accepted) {
    int flags = fcntl(sock, F_GETFL, 0);
    // Nonblocking mode makes OpenSSL return "want read" or "want write" instead of blocking, which
    // is what lets the stream apply its deadlines.
    fcntl(sock, F_SETFL, flags | O_NONBLOCK);
    int yes = 1;
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);

    SSL* ssl = nullptr;
    {
        std::lock_guard<std::mutex> lock(ssl_mutex_);
        ssl = SSL_new(ssl_context());
    }
    if (ssl && SSL_set_fd(ssl, sock) == 1) {
        GuardedStream stream(ssl, sock, accepted, limits_, svr_sock_, on_refused_, count_);
        stream_on_this_thread = &stream;
        if (stream.accept()) {
            bool ok = true;
            // Worker threads are reused, so a refusal on an earlier connection must not show here.
            // Once per connection is enough, as a refusal ends the loop.
            refused_on_this_thread = false;
            for (std::size_t left = limits_.max_requests_per_connection; ok && left > 0; --left) {
                if (!stream.wait_for_request()) break;
                stream.begin_request();
                bool closed = false;
                // left == 1 tells the library that this is the last request the connection may
                // carry.
                ok = process_request(stream, left == 1, closed, [ssl](httplib::Request& req) { req.ssl = ssl; });
                if (closed || stream.closed() || stream.ending()) break;
            }
            // The TLS close message is skipped after a failed read or write, since OpenSSL forbids
            // SSL_shutdown after a fatal error. A refusal also sets closed_, hence the second
            // test.
            if ((ok && !stream.closed()) || stream.refused()) {
                ERR_clear_error();
                SSL_shutdown(ssl);
            }
            // Must come after SSL_shutdown, because linger closes the sending side of the socket.
            if (stream.refused() || stream.ending()) linger(sock);
        }
        // Counted at most once per connection, a failed handshake included; idle endings have
        // cleared the flag.
        if (stream.expired()) count(Refusal::Deadline);
        stream_on_this_thread = nullptr;
    }
    // SSL_set_fd leaves the socket with the caller, so freeing the SSL object does not close it.
    if (ssl) SSL_free(ssl);
    ERR_clear_error();
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
}

}  // namespace velmora::service
