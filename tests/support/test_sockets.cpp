/*
 * Gives tests one set of TCP calls over two socket APIs, with descriptors held as int and -1 for
 * failure. Each platform branch supplies the same primitives, and the two loopback helpers at the
 * end are written once on top of them. On Windows open_socket also starts Winsock, so a socket has
 * to be opened through it before the other calls can work.
 */
#include "test_sockets.h"

#ifndef _WIN32
#include <unistd.h>

#include <cerrno>
#endif

#include <cstdint>
#include <stdexcept>

namespace velmora::test {

#ifdef _WIN32
namespace {

void start_winsock() {
    // The static runs its initializer once, even with several threads arriving together; if it
    // throws, the next call tries again.
    static const bool started = [] {
        WSADATA data;
        if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) throw std::runtime_error("WSAStartup failed");
        return true;
    }();
    (void)started;
}

}  // namespace

int open_socket(bool nonblocking) {
    start_winsock();
    const SOCKET s =
        ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return -1;
    u_long on = 1;
    if (nonblocking) ::ioctlsocket(s, FIONBIO, &on);
    return static_cast<int>(s);
}

void close_socket(int fd) { ::closesocket(static_cast<SOCKET>(fd)); }

void shutdown_socket(int fd) { ::shutdown(static_cast<SOCKET>(fd), SD_BOTH); }

int poll_sockets(pollfd* fds, std::size_t count, int timeout_ms) {
    return ::WSAPoll(fds, static_cast<ULONG>(count), timeout_ms);
}

// Reads the thread's last socket error, so it must be asked straight after connect, before another
// call replaces it.
bool connect_in_progress() { return ::WSAGetLastError() == WSAEWOULDBLOCK; }

long send_bytes(int fd, const char* data, std::size_t size) {
    return ::send(static_cast<SOCKET>(fd), data, static_cast<int>(size), 0);
}

long recv_bytes(int fd, char* data, std::size_t size) {
    return ::recv(static_cast<SOCKET>(fd), data, static_cast<int>(size), 0);
}

std::string service_host() { return "localhost"; }
#else
int open_socket(bool nonblocking) {
    return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
}

void close_socket(int fd) { ::close(fd); }

void shutdown_socket(int fd) { ::shutdown(fd, SHUT_RDWR); }

int poll_sockets(pollfd* fds, std::size_t count, int timeout_ms) {
    return ::poll(fds, static_cast<nfds_t>(count), timeout_ms);
}

bool connect_in_progress() { return errno == EINPROGRESS; }

// With MSG_NOSIGNAL a peer that has gone away shows up as -1 with EPIPE instead of a signal that
// would end the test process.
long send_bytes(int fd, const char* data, std::size_t size) { return ::send(fd, data, size, MSG_NOSIGNAL); }

long recv_bytes(int fd, char* data, std::size_t size) { return ::recv(fd, data, size, 0); }

std::string service_host() { return "127.0.0.1"; }
#endif

// The zeroed address leaves sin_port at 0, which makes bind pick a free port; getsockname then
// reads back which one. On failure port keeps its old value.
int listen_on_loopback(int backlog, int& port) {
    const int fd = open_socket();
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close_socket(fd);
        return -1;
    }
    // The port is stored in network order: 8080 is 0x1F90, which a little-endian machine would
    // read as 0x901F, or 36895, without ntohs.
    port = ntohs(address.sin_port);
    return fd;
}

int connect_to_loopback(int port) {
    const int fd = open_socket();
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close_socket(fd);
        return -1;
    }
    return fd;
}

}  // namespace velmora::test
