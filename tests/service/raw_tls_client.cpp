/*
 * Sends exact bytes to a service on the loopback address and collects what comes back, over TLS or
 * plain TCP. Both ways start at connect_from, which binds the source address before connecting.
 * The TLS client reads until complete() sees a whole answer, the wait runs out or the connection
 * ends; the end is remembered in eof_, and no read is tried after it. The helpers at the bottom
 * take the collected text apart.
 */
#include "raw_tls_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cctype>
#include <csignal>
#include <stdexcept>

namespace velmora::test {

namespace {

// A whole answer with a Content-Length has arrived.
bool complete(const std::string& raw) {
    auto end = raw.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    std::string head = raw.substr(0, end);
    // Header names may come in any case, so the head is lowered before the search; the body is
    // left alone.
    for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto at = head.find("\r\ncontent-length:");
    // Without a length the end cannot be told from the bytes, so the reader goes on until the
    // connection closes or falls silent.
    if (at == std::string::npos) return false;
    // 17 is the length of the searched text with its line break. With the blank line at 60 and a
    // length of 5, the answer is whole at 60 + 4 + 5 = 69 bytes.
    return raw.size() >= end + 4 + std::stoull(head.substr(at + 17));
}

}  // namespace

int connect_from(const std::string& source, int port) {
    // Holds for the whole process. Writing to a connection the service has closed would otherwise
    // kill the test program instead of returning an error.
    std::signal(SIGPIPE, SIG_IGN);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    // The port stays 0, so the system picks a free one; only the source address is fixed.
    sockaddr_in from{};
    from.sin_family = AF_INET;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool closed_by_peer(int fd, std::chrono::milliseconds wait) {
    pollfd p{fd, POLLIN, 0};
    // Silence until the time is up, or a failing poll, counts as still open.
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    char byte = 0;
    // 0 is an orderly close and a negative result a reset, and both count as closed. Peeking
    // leaves a waiting byte for a later read.
    return ::recv(fd, &byte, 1, MSG_PEEK) <= 0;
}

RawTlsClient::RawTlsClient(int port, const std::string& source, std::chrono::milliseconds before_handshake) {
    sock_ = connect_from(source, port);
    if (sock_ < 0) throw std::runtime_error("cannot connect to port " + std::to_string(port) + " from " + source);
    // poll with no descriptors is just a sleep; the TCP connection stays open and silent
    // meanwhile.
    if (before_handshake.count() > 0) ::poll(nullptr, 0, static_cast<int>(before_handshake.count()));
    ctx_ = SSL_CTX_new(TLS_client_method());
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, sock_);
    if (SSL_connect(ssl_) != 1) {
        // A constructor that throws gets no destructor call, so all three are released here.
        SSL_free(ssl_);
        SSL_CTX_free(ctx_);
        ::close(sock_);
        throw std::runtime_error("TLS handshake failed");
    }
}

RawTlsClient::~RawTlsClient() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    // SSL_set_fd leaves the socket to the caller, so SSL_free does not close it.
    if (sock_ >= 0) ::close(sock_);
}

bool RawTlsClient::send(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ERR_clear_error();
        int n = SSL_write(ssl_, bytes.data() + done, static_cast<int>(bytes.size() - done));
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::string RawTlsClient::receive(std::chrono::milliseconds wait) {
    std::string out;
    char buf[16384];
    while (!eof_) {
        // Bytes OpenSSL has already decrypted no longer show on the socket; polling for them would
        // wait in vain.
        if (SSL_pending(ssl_) == 0) {
            pollfd p{sock_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) break;
        }
        ERR_clear_error();
        int n = SSL_read(ssl_, buf, sizeof buf);
        // Any failed read ends the connection for this client, not only an orderly close.
        if (n <= 0) {
            eof_ = true;
            break;
        }
        out.append(buf, static_cast<std::size_t>(n));
        if (complete(out)) break;
    }
    return out;
}

std::string RawTlsClient::receive_all(std::chrono::milliseconds wait) {
    std::string out;
    while (!eof_) {
        // The wait starts anew with each call, so the total may be longer than `wait`; a round
        // that brings nothing ends the loop.
        std::string more = receive(wait);
        if (more.empty()) break;
        out += more;
    }
    return out;
}

bool RawTlsClient::closed_within(std::chrono::milliseconds wait) {
    // What arrives meanwhile is read and dropped, so a later receive() will not see it.
    receive(wait);
    return eof_;
}

std::string plain_get(int port, const std::string& path) {
    const int fd = connect_from("127.0.0.1", port);
    if (fd < 0) return {};
    // Connection: close makes the end of the answer the end of the connection, so the loop below
    // needs no length.
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    std::string out;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char buf[16384];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0) break;
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return out;
}

std::string body_of(const std::string& raw) {
    const auto end = raw.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : raw.substr(end + 4);
}

int answers_in(const std::string& raw) {
    int n = 0;
    for (auto at = raw.find("HTTP/1.1 "); at != std::string::npos; at = raw.find("HTTP/1.1 ", at + 1)) ++n;
    return n;
}

int status_of(const std::string& raw) {
    // The status line starts with 9 characters and then 3 digits, so 12 is the least that can be
    // read: "HTTP/1.1 200" gives 200.
    if (raw.rfind("HTTP/1.1 ", 0) != 0 || raw.size() < 12) return 0;
    return std::stoi(raw.substr(9, 3));
}

}  // namespace velmora::test
