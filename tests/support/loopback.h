// The test's side of a network port's connection: sockets on 127.0.0.1
// only, on ports the system gives (bind to port 0), every call bounded in
// time so a port that misbehaves fails the test instead of hanging it.
// loopback.cpp on Linux; loopback_windows.cpp on Windows, where a socket is
// an int too (the system's socket handles fit in 32 bits).
#pragma once

#include <cstddef>
#include <cstdint>

#include "tests/support/test_bytes.h"

// Our receive buffer on the sockets below: small, so a peer that does not
// read soon holds the port's sending back.
constexpr int LOOPBACK_RECEIVE_BUFFER = 4096;

// A socket bound to 127.0.0.1 on a port the system chose (*port), listening
// when listen is true (its connections get the small receive buffer), else
// only holding the port so that nobody else listens on it.
int loopback_bind(uint16_t* port, bool listen);
// A port the system gave and that nobody holds any more (for a
// tcp-listen:// port to bind).
uint16_t loopback_free_port();
// The next connection on listener, or -1 after timeout_ms.
int loopback_accept(int listener, int timeout_ms);
// A connection to 127.0.0.1:port, tried again until something listens
// there or timeout_ms passed (-1).
int loopback_connect(uint16_t port, int timeout_ms);
// Lets a socket above go at once (-1 is let alone).
void loopback_close(int fd);

// These two serve a pseudo-terminal's master too.
// Every byte, waiting for room; false when the connection ended.
bool send_all(int fd, const Bytes& bytes);
// What arrives within timeout_ms (up to max bytes), appended to into;
// false once the other side ended the connection (or the line).
bool receive_some(int fd, Bytes& into, int timeout_ms, size_t max = 65536);
// The connection ends without a reset: what waits unread is read away
// first, then our side is shut and closed.
void hang_up_socket(int* fd);
