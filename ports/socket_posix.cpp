// The sockets of a POSIX system: descriptors made nonblocking and closed on
// exec, sends that never raise SIGPIPE, and the peer's hang-up watched with
// POLLRDHUP by the host.
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ports/socket.h"

// The list getaddrinfo returned: first is kept only to free the whole list, while current is the
// entry that connect and listen use, moved on by socket_next_address.
struct SocketAddresses {
    addrinfo* first = nullptr;
    addrinfo* current = nullptr;
};

struct Socket {
    int fd = -1;
};

namespace {

void tell(SocketReason* why, int error) {
    std::snprintf(why->text, sizeof why->text, "%s", std::strerror(error));
}

// EINTR counts as try-again along with EAGAIN and EWOULDBLOCK, so a call cut short by a signal
// gives SOCKET_AGAIN, not a lost connection.
bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

Socket* socket_of(int fd) {
    auto* s = new Socket;
    s->fd = fd;
    return s;
}

int new_socket(const addrinfo* ai) {
    // The flags go on the type, so the descriptor is nonblocking and close-on-exec from the moment
    // it exists.
    return socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
}

}  // namespace

SocketAddresses* socket_resolve(const char* host, const char* port, bool passive,
                                SocketReason* why) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = passive ? AI_NUMERICHOST | AI_PASSIVE : 0;
    addrinfo* found = nullptr;
    const int err = getaddrinfo(host, port, &hints, &found);
    if (err != 0) {
        // getaddrinfo's failures are not errno values, so gai_strerror, not tell, puts them in
        // words.
        std::snprintf(why->text, sizeof why->text, "cannot resolve %s: %s", host,
                      gai_strerror(err));
        return nullptr;
    }
    return new SocketAddresses{found, found};
}

bool socket_next_address(SocketAddresses* addresses) {
    // Once current is null it stays null, so later calls keep returning false.
    if (addresses->current != nullptr) addresses->current = addresses->current->ai_next;
    return addresses->current != nullptr;
}

void socket_free_addresses(SocketAddresses* addresses) {
    if (addresses == nullptr) return;
    freeaddrinfo(addresses->first);
    delete addresses;
}

Socket* socket_connect(const SocketAddresses* addresses, int syn_retries, SocketReason* why) {
    const addrinfo* ai = addresses->current;
    const int fd = new_socket(ai);
    if (fd < 0) {
        tell(why, errno);
        return nullptr;
    }
    // TCP_SYNCNT caps how often the SYN is sent again before the connect gives up; a failure to
    // set it is ignored.
    setsockopt(fd, IPPROTO_TCP, TCP_SYNCNT, &syn_retries, sizeof syn_retries);
    // On a nonblocking socket connect normally fails with EINPROGRESS; the socket is still
    // returned, and socket_connect_result reports the outcome later.
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0 || errno == EINPROGRESS) return socket_of(fd);
    tell(why, errno);
    close(fd);
    return nullptr;
}

long socket_connect_result(Socket* socket, SocketReason* why) {
    HostWatch w{socket->fd, HOST_WRITABLE, 0};
    // A zero wait polls once: not yet writable means the connect is still under way.
    if (host_wait(&w, 1, 0) <= 0) return SOCKET_AGAIN;
    int err = 0;
    socklen_t size = sizeof err;
    // Once the socket is writable, SO_ERROR holds the connect's outcome, where 0 is success.
    getsockopt(socket->fd, SOL_SOCKET, SO_ERROR, &err, &size);
    if (err == 0) return 0;
    tell(why, err);
    return SOCKET_GONE;
}

Socket* socket_listen(const SocketAddresses* addresses, SocketReason* why) {
    const addrinfo* ai = addresses->current;
    const int fd = new_socket(ai);
    int on = 1;
    // The chain stops at the first failing step, so errno names that step. SO_REUSEADDR lets bind
    // succeed while old connections on the port linger, and the backlog is 1.
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || listen(fd, 1) != 0) {
        tell(why, errno);
        if (fd >= 0) close(fd);
        return nullptr;
    }
    return socket_of(fd);
}

Socket* socket_accept(Socket* listener, long* result, SocketReason* why) {
    const int fd = accept4(listener->fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) return socket_of(fd);
    *result = would_block(errno) ? SOCKET_AGAIN : SOCKET_GONE;
    tell(why, errno);
    return nullptr;
}

long socket_send(Socket* socket, const uint8_t* bytes, size_t count) {
    // MSG_NOSIGNAL turns a send to a closed peer into EPIPE, which gives SOCKET_GONE, instead of a
    // SIGPIPE.
    const ssize_t sent = send(socket->fd, bytes, count, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent >= 0) return long(sent);
    return would_block(errno) ? SOCKET_AGAIN : SOCKET_GONE;
}

long socket_receive(Socket* socket, uint8_t* dst, size_t room) {
    const ssize_t n = recv(socket->fd, dst, room, MSG_DONTWAIT);
    // A return of 0 is the peer's orderly shutdown, which gives SOCKET_GONE like a hard error.
    if (n > 0) return long(n);
    return n < 0 && would_block(errno) ? SOCKET_AGAIN : SOCKET_GONE;
}

void socket_shutdown_sending(Socket* socket) { shutdown(socket->fd, SHUT_WR); }

void socket_no_delay(Socket* socket) {
    int on = 1;
    setsockopt(socket->fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void socket_acknowledge_at_once(Socket* socket) {
    int on = 1;
    setsockopt(socket->fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

bool socket_peer(Socket* socket, char* host, size_t host_room, char* service, size_t service_room) {
    sockaddr_storage a{};
    socklen_t size = sizeof a;
    if (getpeername(socket->fd, reinterpret_cast<sockaddr*>(&a), &size) == 0 &&
        getnameinfo(reinterpret_cast<sockaddr*>(&a), size, host, socklen_t(host_room), service,
                    socklen_t(service_room), NI_NUMERICHOST | NI_NUMERICSERV) == 0)
        return true;
    // On any failure both outputs become empty strings, which needs at least one byte of room in
    // each.
    host[0] = service[0] = '\0';
    return false;
}

void socket_close(Socket* socket) {
    if (socket == nullptr) return;
    close(socket->fd);
    delete socket;
}

// Here the watch is the descriptor itself; host_wait fills seen, and socket_seen hands it back
// unchanged.
HostWatch socket_watch(Socket* socket, unsigned want) { return HostWatch{socket->fd, want, 0}; }

unsigned socket_seen(Socket*, const HostWatch& watch) { return watch.seen; }
