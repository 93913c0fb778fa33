#pragma once
// Loopback TCP sockets for tests, the same calls on POSIX and Winsock.
// Sockets are kept as int, as OpenSSL's SSL_set_fd takes them; a Winsock
// handle fits in one.

#include <cstddef>
#include <string>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#endif

namespace velmora::test {

// A TCP socket (not inherited by child processes); -1 when that fails.
int open_socket(bool nonblocking = false);
void close_socket(int fd);
// Shuts both directions down, waking a thread blocked on the socket.
void shutdown_socket(int fd);
int poll_sockets(pollfd* fds, std::size_t count, int timeout_ms);
inline pollfd poll_entry(int fd, short events) {
    pollfd entry{};
    entry.fd = static_cast<decltype(entry.fd)>(fd);
    entry.events = events;
    return entry;
}
// After a non-blocking connect that did not complete at once: true when it is under way.
bool connect_in_progress();

// Bound to 127.0.0.1 on a free port and listening; -1 when that fails.
int listen_on_loopback(int backlog, int& port);
// Connects to 127.0.0.1:port; -1 when that fails.
int connect_to_loopback(int port);

// Never raises SIGPIPE; what send returns.
long send_bytes(int fd, const char* data, std::size_t size);
long recv_bytes(int fd, char* data, std::size_t size);

// The name under which the client reaches a test service on 127.0.0.1:
// Windows' TLS (Schannel) matches no IP address in a certificate against a CA
// file of its own, so there it is "localhost".
std::string service_host();

}  // namespace velmora::test
