#pragma once
// A bare TLS connection to a service on 127.0.0.1, for requests no well-behaved
// client would send: exact bytes out, whatever comes back in.
#include <chrono>
#include <string>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace velmora::test {

class RawTlsClient {
public:
    // Connects from `source` (an address of 127.0.0.0/8), waits `before_handshake`
    // and completes the handshake (the certificate is not checked). Throws std::runtime_error.
    explicit RawTlsClient(int port, const std::string& source = "127.0.0.1",
                          std::chrono::milliseconds before_handshake = std::chrono::milliseconds(0));
    ~RawTlsClient();
    RawTlsClient(const RawTlsClient&) = delete;
    RawTlsClient& operator=(const RawTlsClient&) = delete;

    // False once the service has closed the connection or stopped reading.
    bool send(const std::string& bytes);
    // What arrives until a whole answer is in, the service closes the connection,
    // or `wait` passes without a byte.
    std::string receive(std::chrono::milliseconds wait = std::chrono::seconds(5));
    // Everything that arrives until the service closes the connection, or
    // `wait` passes without a byte.
    std::string receive_all(std::chrono::milliseconds wait = std::chrono::seconds(5));
    // Whether the service closed the connection within `wait`.
    bool closed_within(std::chrono::milliseconds wait);
    bool closed() const { return eof_; }

private:
    int sock_ = -1;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    bool eof_ = false;
};

// A plain TCP connection from `source` to 127.0.0.1:port, or -1.
int connect_from(const std::string& source, int port);
// Whether the peer closed the TCP connection `fd` within `wait`, with nothing sent to it.
bool closed_by_peer(int fd, std::chrono::milliseconds wait);

// GET of `path` over plain HTTP from 127.0.0.1 to 127.0.0.1:port: the whole answer, or "".
std::string plain_get(int port, const std::string& path);
// The body of the first answer in `raw`.
std::string body_of(const std::string& raw);

// The status of the first answer in `raw`, or 0.
int status_of(const std::string& raw);
// How many answers `raw` holds.
int answers_in(const std::string& raw);

}  // namespace velmora::test
