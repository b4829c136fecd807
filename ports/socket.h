// The system's TCP sockets as the network kind (net.cpp) uses them, in
// words of our own: a socket is a structure of the system's side, results
// are small integers, and why something failed is text in the words of the
// system's own messages ("Connection refused"). Chosen at link time:
// socket_posix.cpp (BSD sockets) or socket_windows.cpp (Winsock 2).
//
// Every call answers at once; waiting is the host's (platform/host.h), on
// the watch socket_watch gives. No call raises a signal: a send to a peer
// that went away is SOCKET_GONE.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/host.h"

// Results of the calls below other than a count of bytes.
constexpr long SOCKET_AGAIN = -1;  // nothing can be done now: wait on the socket and ask again
constexpr long SOCKET_GONE = -2;   // the connection ended, or failed

// Room for the peer's address as numbers ("::ffff:127.0.0.1") and port.
constexpr size_t SOCKET_HOST_ROOM = 1025;
constexpr size_t SOCKET_SERVICE_ROOM = 32;

// Why a call failed, in words.
struct SocketReason {
    char text[256];
};

// What a name resolved to, walked one address at a time.
struct SocketAddresses;

// Resolves host and port for a TCP connection (passive: host is an
// address in numbers, to listen on). The first address is the current one;
// null with why filled in when the name does not resolve ("cannot resolve
// HOST: <reason>").
SocketAddresses* socket_resolve(const char* host, const char* port, bool passive,
                                SocketReason* why);
// Moves on to the next address: false when there is none (and stays so).
bool socket_next_address(SocketAddresses* addresses);
// Null is let alone.
void socket_free_addresses(SocketAddresses* addresses);

// One socket of the system's, with what its side keeps about it.
struct Socket;

// A socket for the current address, its connect started without waiting,
// giving up after about syn_retries retries of its first packet (where the
// system can be told). Null with why filled in when the connect failed at
// once.
Socket* socket_connect(const SocketAddresses* addresses, int syn_retries, SocketReason* why);
// How the connect under way went: 0 connected, SOCKET_AGAIN still under
// way, SOCKET_GONE failed (why filled in).
long socket_connect_result(Socket* socket, SocketReason* why);

// A socket bound to the current address that takes callers, one at a time
// (an address in use is refused, not shared); null with why filled in.
Socket* socket_listen(const SocketAddresses* addresses, SocketReason* why);
// The next caller as a socket of its own; null with *result SOCKET_AGAIN
// when none waits, or SOCKET_GONE (why filled in) when the listening failed.
Socket* socket_accept(Socket* listener, long* result, SocketReason* why);

// Sends up to count bytes without waiting: how many the system took (at
// least 1), SOCKET_AGAIN when it has no room, or SOCKET_GONE.
long socket_send(Socket* socket, const uint8_t* bytes, size_t count);
// Moves up to room (at least 1) bytes that arrived into dst without
// waiting: how many, SOCKET_AGAIN when none are there now, or SOCKET_GONE
// when the peer ended the connection (after every byte it sent was read)
// or it failed.
long socket_receive(Socket* socket, uint8_t* dst, size_t room);
// Our side sends no more; the peer reads the end of the stream after the
// bytes already sent.
void socket_shutdown_sending(Socket* socket);

// Sends small writes at once instead of gathering them into a segment.
void socket_no_delay(Socket* socket);
// Acknowledges what arrived at once rather than after the system's delay,
// until we next send (nothing where the system has no such request).
void socket_acknowledge_at_once(Socket* socket);

// The peer's address and port in numbers; false (both empty) when it
// cannot be told.
bool socket_peer(Socket* socket, char* host, size_t host_room, char* service, size_t service_room);

// Lets the socket go: bytes sent and not yet on their way still leave,
// as after a close on the system. Null is let alone.
void socket_close(Socket* socket);

// The watch for host_wait on the socket, for want (HOST_READABLE: bytes,
// a caller or the end of the stream wait; HOST_WRITABLE: room to send, or
// the connect under way ended; HOST_HANG_UP: the peer sends no more, shown
// at the latest once the bytes it sent before are read, as Windows tells
// it). The wait ends at once when the socket already shows what is wanted.
HostWatch socket_watch(Socket* socket, unsigned want);
// After a host_wait that saw the watch: what the socket shows of the
// watch's want, and HOST_FAILED when it went bad.
unsigned socket_seen(Socket* socket, const HostWatch& watch);
