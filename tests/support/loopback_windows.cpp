// The test's sockets on Windows (Winsock 2), blocking ones waited on with
// WSAPoll; a pseudo-terminal has no counterpart here.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <thread>

#include "tests/support/loopback.h"

namespace {

// The function-local static runs WSAStartup once, on first use, and remembers the outcome, so
// after a failed start every new_socket gives INVALID_SOCKET.
bool started() {
    static const bool ok = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return ok;
}

// An int carries the SOCKET handle between calls.
SOCKET socket_of(int fd) { return SOCKET(unsigned(fd)); }

// INVALID_SOCKET becomes -1, so callers test fd < 0 as they do on Linux.
int fd_of(SOCKET s) { return s == INVALID_SOCKET ? -1 : int(s); }

sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Winsock's setsockopt takes the option value as const char*. The buffer is set before listen or
// connect, as on Linux.
void small_receive_buffer(SOCKET s) {
    const int size = LOOPBACK_RECEIVE_BUFFER;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&size), sizeof size);
    const BOOL on = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}

// True only when WSAPoll reports the socket ready within timeout_ms; a timeout or SOCKET_ERROR
// gives false.
bool wait_for(int fd, short events, int timeout_ms) {
    WSAPOLLFD p{socket_of(fd), events, 0};
    return WSAPoll(&p, 1, timeout_ms) > 0;
}

// WSA_FLAG_NO_HANDLE_INHERIT keeps the socket out of child processes, as SOCK_CLOEXEC does on
// Linux.
SOCKET new_socket() {
    if (!started()) return INVALID_SOCKET;
    return WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                      WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

}  // namespace

int loopback_bind(uint16_t* port, bool listen) {
    const SOCKET s = new_socket();
    if (s == INVALID_SOCKET) return -1;
    if (listen) small_receive_buffer(s);
    sockaddr_in a = loopback(0);
    int size = sizeof a;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &size) != 0 ||
        (listen && ::listen(s, 4) != 0)) {
        closesocket(s);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd_of(s);
}

uint16_t loopback_free_port() {
    uint16_t port = 0;
    // loopback_close lets -1 alone, so a failed bind gives port 0 and nothing to close.
    loopback_close(loopback_bind(&port, false));
    return port;
}

// POLLRDNORM on a listener means a connection is waiting to be accepted.
int loopback_accept(int listener, int timeout_ms) {
    if (!wait_for(listener, POLLRDNORM, timeout_ms)) return -1;
    return fd_of(accept(socket_of(listener), nullptr, nullptr));
}

// This is the same retry loop as on Linux: a fresh socket per try, 5 ms apart, with at least one
// try.
int loopback_connect(uint16_t port, int timeout_ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    do {
        const SOCKET s = new_socket();
        if (s == INVALID_SOCKET) return -1;
        small_receive_buffer(s);
        const sockaddr_in a = loopback(port);
        if (connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) return fd_of(s);
        closesocket(s);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (std::chrono::steady_clock::now() < until);
    return -1;
}

void loopback_close(int fd) {
    if (fd >= 0) closesocket(socket_of(fd));
}

// There is no pseudo-terminal fallback here. The length is cast to int because send takes int.
bool send_all(int fd, const Bytes& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
        if (!wait_for(fd, POLLWRNORM, 10000)) return false;
        const int n = send(socket_of(fd), reinterpret_cast<const char*>(bytes.data() + at),
                           int(bytes.size() - at), 0);
        if (n <= 0) return false;
        at += size_t(n);
    }
    return true;
}

// A return of 0 means the peer closed. Any recv error also gives false here, unlike on Linux,
// where EAGAIN and EINTR keep the connection alive.
bool receive_some(int fd, Bytes& into, int timeout_ms, size_t max) {
    if (!wait_for(fd, POLLRDNORM, timeout_ms)) return true;
    char chunk[65536];
    const int n = recv(socket_of(fd), chunk, int(max < sizeof chunk ? max : sizeof chunk), 0);
    if (n > 0) into.insert(into.end(), chunk, chunk + n);
    return n > 0;
}

// Unread data is drained first and the socket is shut both ways, so the close is not a reset.
void hang_up_socket(int* fd) {
    if (*fd < 0) return;
    Bytes scrap;
    while (wait_for(*fd, POLLRDNORM, 0) && receive_some(*fd, scrap, 0) && !scrap.empty())
        scrap.clear();
    shutdown(socket_of(*fd), SD_BOTH);
    closesocket(socket_of(*fd));
    *fd = -1;
}
