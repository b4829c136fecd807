#include "tests/support/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace {

sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// The buffer size is set on the listener before listen so that accepted sockets start with it too.
// TCP_NODELAY sends small writes at once rather than holding them back to combine them. Failures
// are ignored and leave the system defaults.
void small_receive_buffer(int fd) {
    const int size = LOOPBACK_RECEIVE_BUFFER;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// A timeout (0) and a poll error (-1) both give false; POLLHUP or POLLERR in revents still counts
// as ready.
bool wait_for(int fd, short events, int timeout_ms) {
    pollfd p{fd, events, 0};
    return poll(&p, 1, timeout_ms) > 0;
}

}  // namespace

// Binding to port 0 lets the system choose, and getsockname reads back its choice. On any failure
// the socket is closed and *port is left as it was.
int loopback_bind(uint16_t* port, bool listen) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (listen) small_receive_buffer(fd);
    sockaddr_in a = loopback(0);
    socklen_t size = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) != 0 ||
        (listen && ::listen(fd, 4) != 0)) {
        close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

// Gives 0 when binding failed. Another process may take the port between this close and the test's
// own bind.
uint16_t loopback_free_port() {
    uint16_t port = 0;
    const int fd = loopback_bind(&port, false);
    if (fd >= 0) close(fd);
    return port;
}

int loopback_accept(int listener, int timeout_ms) {
    if (!wait_for(listener, POLLIN, timeout_ms)) return -1;
    return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

// Each try uses a fresh socket, since a refused connect leaves the old one unusable. The do-while
// makes at least one try even with timeout_ms 0, with 5 ms between tries.
int loopback_connect(uint16_t port, int timeout_ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    do {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        small_receive_buffer(fd);
        const sockaddr_in a = loopback(port);
        if (connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) return fd;
        close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (std::chrono::steady_clock::now() < until);
    return -1;
}

void loopback_close(int fd) {
    if (fd >= 0) close(fd);
}

// MSG_NOSIGNAL turns a vanished peer into an error rather than SIGPIPE. ENOTSOCK means fd is a
// pseudo-terminal master, which takes write instead. A send returning 0, or 10 s without room,
// gives false.
bool send_all(int fd, const Bytes& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
        if (!wait_for(fd, POLLOUT, 10000)) return false;
        ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n < 0 && errno == ENOTSOCK) n = write(fd, bytes.data() + at, bytes.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += size_t(n);
    }
    return true;
}

// A timeout gives true with nothing appended. A read of 0 means the other side ended and gives
// false, while EAGAIN or EINTR gives true. For example, max 10 reads at most 10 bytes.
bool receive_some(int fd, Bytes& into, int timeout_ms, size_t max) {
    if (!wait_for(fd, POLLIN, timeout_ms)) return true;
    uint8_t chunk[65536];
    const ssize_t n = read(fd, chunk, max < sizeof chunk ? max : sizeof chunk);
    if (n > 0) into.insert(into.end(), chunk, chunk + n);
    return n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR));
}

// Unread data is read away in 0 ms polls until none waits, the connection ends, or a read brings
// nothing. Closing with unread data would send a reset.
void hang_up_socket(int* fd) {
    if (*fd < 0) return;
    Bytes scrap;
    while (wait_for(*fd, POLLIN, 0) && receive_some(*fd, scrap, 0) && !scrap.empty()) scrap.clear();
    shutdown(*fd, SHUT_RDWR);
    close(*fd);
    *fd = -1;
}
