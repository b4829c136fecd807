// The sockets of Windows (Winsock 2). Each socket has an event of its own,
// tied to it with WSAEventSelect, for the host to wait on; after a wait,
// WSAEnumNetworkEvents says what happened. Winsock records each kind of
// event once until the call that uses it up (room to send only after a
// send found none, input until the next recv), so what a socket showed is
// kept here until it no longer holds, and a watch on a socket that already
// shows what is wanted sets its event so that the wait ends at once.
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, which it needs.
#include <mstcpip.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "ports/socket.h"

struct SocketAddresses {
    addrinfo* first = nullptr;
    addrinfo* current = nullptr;
};

struct Socket {
    SOCKET s = INVALID_SOCKET;
    WSAEVENT event = WSA_INVALID_EVENT;
    bool room = false;           // a send may take bytes
    bool input = false;          // bytes or a caller wait
    bool ended = false;          // the peer sends no more
    bool failed = false;         // the connection broke
    bool connect_ended = false;  // the connect under way succeeded or failed
    int connect_error = 0;
    bool acks_asked = false;  // every segment acknowledged at once
};

namespace {

constexpr long EVENTS = FD_READ | FD_WRITE | FD_CLOSE | FD_CONNECT | FD_ACCEPT;
// The give-up time of a connect, in seconds (the system's TCP_MAXRT, which
// its headers here do not name).
constexpr int TCP_MAXRT_OPTION = 5;

struct Words {
    int code;
    const char* text;
};

// The reasons a user meets, in the words the POSIX side's system gives.
constexpr Words WORDS[] = {
    {WSAECONNREFUSED, "Connection refused"},
    {WSAEADDRINUSE, "Address already in use"},
    {WSAEADDRNOTAVAIL, "Cannot assign requested address"},
    {WSAETIMEDOUT, "Connection timed out"},
    {WSAENETUNREACH, "Network is unreachable"},
    {WSAEHOSTUNREACH, "No route to host"},
    {WSAENETDOWN, "Network is down"},
    {WSAECONNRESET, "Connection reset by peer"},
    {WSAECONNABORTED, "Software caused connection abort"},
    {WSAEACCES, "Permission denied"},
    {WSAEAFNOSUPPORT, "Address family not supported by protocol"},
    {WSAEMFILE, "Too many open files"},
    {WSAENOBUFS, "No buffer space available"},
    {WSAEINVAL, "Invalid argument"},
    {WSAHOST_NOT_FOUND, "Name or service not known"},
    {WSATRY_AGAIN, "Temporary failure in name resolution"},
    {WSANO_RECOVERY, "Non-recoverable failure in name resolution"},
    {WSANO_DATA, "No address associated with hostname"},
    {WSATYPE_NOT_FOUND, "Servname not supported for ai_socktype"},
    {WSASYSNOTREADY, "Network subsystem is unavailable"},
    {WSAVERNOTSUPPORTED, "Winsock 2.2 is not available"},
};

// Any other reason in the system's own words, with its number to look up.
void tell(SocketReason* why, int error) {
    for (const Words& w : WORDS) {
        if (w.code == error) {
            std::snprintf(why->text, sizeof why->text, "%s", w.text);
            return;
        }
    }
    char text[200] = "";
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                   DWORD(error), 0, text, sizeof text, nullptr);
    size_t n = std::strlen(text);
    while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == '.')) --n;
    text[n] = '\0';
    std::snprintf(why->text, sizeof why->text, "%s (Winsock error %d)",
                  n != 0 ? text : "socket error", error);
}

void tell_last(SocketReason* why) { tell(why, WSAGetLastError()); }

// Winsock is started once for the process and left to the system at exit.
bool started(SocketReason* why) {
    static const int error = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data);
    }();
    if (error != 0) tell(why, error);
    return error == 0;
}

// A socket of ours around s: nonblocking, with its event tied to it.
Socket* socket_of(SOCKET s, SocketReason* why) {
    u_long on = 1;
    auto* socket = new Socket;
    socket->s = s;
    socket->event = WSACreateEvent();
    if (socket->event == WSA_INVALID_EVENT || ioctlsocket(s, FIONBIO, &on) != 0 ||
        WSAEventSelect(s, socket->event, EVENTS) != 0) {
        tell_last(why);
        socket_close(socket);
        return nullptr;
    }
    return socket;
}

// Not inherited by programs we start, as a descriptor closed on exec.
Socket* new_socket(const addrinfo* ai, SocketReason* why) {
    const SOCKET s = WSASocketW(ai->ai_family, ai->ai_socktype, ai->ai_protocol, nullptr, 0,
                                WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
        tell_last(why);
        return nullptr;
    }
    return socket_of(s, why);
}

// What Winsock recorded since the last look, added to what is kept.
void look(Socket* socket) {
    WSANETWORKEVENTS e{};
    if (WSAEnumNetworkEvents(socket->s, socket->event, &e) != 0) {
        socket->failed = true;
        return;
    }
    if (e.lNetworkEvents & (FD_READ | FD_ACCEPT)) socket->input = true;
    if (e.lNetworkEvents & FD_WRITE) socket->room = true;
    if (e.lNetworkEvents & FD_CONNECT) {
        socket->connect_ended = true;
        socket->connect_error = e.iErrorCode[FD_CONNECT_BIT];
        socket->room = socket->connect_error == 0;
    }
    if (e.lNetworkEvents & FD_CLOSE) {
        socket->ended = true;
        if (e.iErrorCode[FD_CLOSE_BIT] != 0) socket->failed = true;
    }
}

// As a poll would show the socket: a connect that failed shows room (the
// send tells why), as does a connection that broke.
unsigned shows(const Socket* socket) {
    const bool connect_failed = socket->connect_ended && socket->connect_error != 0;
    return (socket->input || socket->ended ? HOST_READABLE : 0u) |
           (socket->room || connect_failed || socket->failed ? HOST_WRITABLE : 0u) |
           (socket->ended ? HOST_HANG_UP : 0u) | (socket->failed ? HOST_FAILED : 0u);
}

}  // namespace

SocketAddresses* socket_resolve(const char* host, const char* port, bool passive,
                                SocketReason* why) {
    if (!started(why)) return nullptr;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = passive ? AI_NUMERICHOST | AI_PASSIVE : 0;
    addrinfo* found = nullptr;
    const int err = getaddrinfo(host, port, &hints, &found);
    if (err != 0) {
        SocketReason words{};
        tell(&words, err);
        std::snprintf(why->text, sizeof why->text, "cannot resolve %s: %s", host, words.text);
        return nullptr;
    }
    return new SocketAddresses{found, found};
}

bool socket_next_address(SocketAddresses* addresses) {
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
    Socket* socket = new_socket(ai, why);
    if (socket == nullptr) return nullptr;
    // The time a first packet sent again that many times with its wait
    // doubled takes: 3 retries, 15 seconds.
    const int seconds = (2 << syn_retries) - 1;
    setsockopt(socket->s, IPPROTO_TCP, TCP_MAXRT_OPTION, reinterpret_cast<const char*>(&seconds),
               sizeof seconds);
    if (connect(socket->s, ai->ai_addr, int(ai->ai_addrlen)) == 0 ||
        WSAGetLastError() == WSAEWOULDBLOCK)
        return socket;
    tell_last(why);
    socket_close(socket);
    return nullptr;
}

long socket_connect_result(Socket* socket, SocketReason* why) {
    look(socket);
    if (!socket->connect_ended) return SOCKET_AGAIN;
    if (socket->connect_error == 0) return 0;
    tell(why, socket->connect_error);
    return SOCKET_GONE;
}

// SO_EXCLUSIVEADDRUSE: on Windows SO_REUSEADDR would let a second program
// take an address someone listens on already.
Socket* socket_listen(const SocketAddresses* addresses, SocketReason* why) {
    const addrinfo* ai = addresses->current;
    Socket* socket = new_socket(ai, why);
    if (socket == nullptr) return nullptr;
    BOOL on = TRUE;
    if (setsockopt(socket->s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                   sizeof on) != 0 ||
        bind(socket->s, ai->ai_addr, int(ai->ai_addrlen)) != 0 || listen(socket->s, 1) != 0) {
        tell_last(why);
        socket_close(socket);
        return nullptr;
    }
    return socket;
}

// The caller's socket comes tied to the listener's event; socket_of ties
// it to one of its own.
Socket* socket_accept(Socket* listener, long* result, SocketReason* why) {
    listener->input = false;
    const SOCKET s = accept(listener->s, nullptr, nullptr);
    if (s == INVALID_SOCKET) {
        const int error = WSAGetLastError();
        *result = error == WSAEWOULDBLOCK ? SOCKET_AGAIN : SOCKET_GONE;
        tell(why, error);
        return nullptr;
    }
    Socket* caller = socket_of(s, why);
    if (caller == nullptr) {
        *result = SOCKET_GONE;
        return nullptr;
    }
    caller->room = true;
    return caller;
}

long socket_send(Socket* socket, const uint8_t* bytes, size_t count) {
    const int n = count < size_t(INT_MAX) ? int(count) : INT_MAX;
    const int sent = send(socket->s, reinterpret_cast<const char*>(bytes), n, 0);
    if (sent >= 0) return long(sent);
    if (WSAGetLastError() != WSAEWOULDBLOCK) return SOCKET_GONE;
    socket->room = false;
    return SOCKET_AGAIN;
}

long socket_receive(Socket* socket, uint8_t* dst, size_t room) {
    socket->input = false;
    const int n = room < size_t(INT_MAX) ? int(room) : INT_MAX;
    const int got = recv(socket->s, reinterpret_cast<char*>(dst), n, 0);
    if (got > 0) return long(got);
    return got < 0 && WSAGetLastError() == WSAEWOULDBLOCK ? SOCKET_AGAIN : SOCKET_GONE;
}

void socket_shutdown_sending(Socket* socket) { shutdown(socket->s, SD_SEND); }

void socket_no_delay(Socket* socket) {
    BOOL on = TRUE;
    setsockopt(socket->s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}

// Windows has no request that lasts until the next send; from Windows 8 on
// it acknowledges every segment at once when asked once. Else its delayed
// acknowledgement holds a server with Nagle's algorithm on for up to 200 ms
// a block. Where it cannot be asked (Wine, older Windows) nothing changes.
void socket_acknowledge_at_once(Socket* socket) {
    if (socket->acks_asked) return;
    socket->acks_asked = true;
    TCP_ACK_FREQUENCY_PARAMETERS every_segment{1};
    DWORD size = 0;
    WSAIoctl(socket->s, SIO_TCP_SET_ACK_FREQUENCY, &every_segment, sizeof every_segment, nullptr, 0,
             &size, nullptr, nullptr);
}

bool socket_peer(Socket* socket, char* host, size_t host_room, char* service, size_t service_room) {
    sockaddr_storage a{};
    int size = sizeof a;
    if (getpeername(socket->s, reinterpret_cast<sockaddr*>(&a), &size) == 0 &&
        getnameinfo(reinterpret_cast<sockaddr*>(&a), size, host, DWORD(host_room), service,
                    DWORD(service_room), NI_NUMERICHOST | NI_NUMERICSERV) == 0)
        return true;
    host[0] = service[0] = '\0';
    return false;
}

void socket_close(Socket* socket) {
    if (socket == nullptr) return;
    if (socket->s != INVALID_SOCKET) closesocket(socket->s);
    if (socket->event != WSA_INVALID_EVENT) WSACloseEvent(socket->event);
    delete socket;
}

HostWatch socket_watch(Socket* socket, unsigned want) {
    if ((shows(socket) & (want | HOST_FAILED)) != 0) WSASetEvent(socket->event);
    return HostWatch{reinterpret_cast<intptr_t>(socket->event), want, 0};
}

unsigned socket_seen(Socket* socket, const HostWatch& watch) {
    look(socket);
    return shows(socket) & (watch.want | HOST_FAILED);
}
