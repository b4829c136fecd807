// The host's services under the serial line and the screen: a clock that
// never jumps, the wait on descriptors or on the clock alone, and the
// signals that stand for the user break.
//
// One seam, chosen at link time: karven links host_posix.cpp
// (CLOCK_MONOTONIC, ppoll, sigaction); the tests link the fake host of
// tests/support, whose virtual clock moves only inside its waits. Every
// time the program reads (the ticks of every countdown, the pause after a
// failure, the plain lines' progress, the outcome's seconds and rate, the
// log's time stamps) comes from host_now_ns, so the fake's clock drives
// all of them.
#pragma once

#include <poll.h>

#include <cstdint>

// Nanoseconds since an arbitrary start; never goes back, whatever the wall
// clock does.
int64_t host_now_ns();

// Waits until one of count descriptors is ready (count may be 0), the clock
// reaches deadline_ns, or a signal comes. While the break signals are held
// (host_breaks_hold), the wait lets them in for its own length only, so a
// break that came while the caller got ready ends it at once. Returns the
// number of ready descriptors (revents filled in), 0 at the deadline, -1
// for a signal.
int host_wait(pollfd* fds, int count, int64_t deadline_ns);

// Keeps the break signals pending, from hold to let_in; a wait in between
// lets them in.
void host_breaks_hold();
void host_breaks_let_in();

// From now on SIGINT runs on_break until the program ends, and SIGTERM and
// SIGHUP until host_breaks_release(). on_break may touch only lock-free
// words. A signal ignored when this runs (as nohup or a service manager
// leaves it) stays ignored. No SA_RESTART: a break interrupts a wait.
void host_breaks_catch(void (*on_break)());
// SIGTERM and SIGHUP back to what they did before host_breaks_catch().
void host_breaks_release();
