// The host's services under the serial line and the screen: a clock that
// never jumps, the wait on the system's handles or on the clock alone, and
// the user break (Ctrl-C and the requests to end the program).
//
// One seam that names no system's types, chosen at link time: karven links
// host_posix.cpp (CLOCK_MONOTONIC, ppoll, sigaction) or on Windows
// host_windows.cpp (QueryPerformanceCounter, WaitForMultipleObjects, a
// console control handler); the tests link the fake host of
// tests/support, whose virtual clock moves only inside its waits. Every
// time the program reads (the ticks of every countdown, the pause after a
// failure, the plain lines' progress, the outcome's seconds and rate, the
// log's time stamps) comes from host_now_ns, so the fake's clock drives
// all of them.
#pragma once

#include <cstdint>

// Nanoseconds since an arbitrary start; never goes back, whatever the wall
// clock does.
int64_t host_now_ns();

// What a wait watches on one handle and what it saw there.
constexpr unsigned HOST_READABLE = 1;  // input waits (or a caller, or the end of the stream)
constexpr unsigned HOST_WRITABLE = 2;  // room for output
constexpr unsigned HOST_HANG_UP = 4;   // the other end stopped sending (a socket's peer)
constexpr unsigned HOST_FAILED = 8;    // the handle went bad or its device away (seen only)

// One handle of the system's own, as an integer: a descriptor on POSIX; on
// Windows a HANDLE that is signalled when the wait should end (an
// overlapped operation's event, a socket's WSAEventSelect event), where
// `seen` is then `want` whole.
struct HostWatch {
    intptr_t handle;
    unsigned want;
    unsigned seen;
};

// Waits until one of count handles shows what it is watched for (count may
// be 0), the clock reaches deadline_ns, or a break comes. While the breaks
// are held (host_breaks_hold), the wait lets them in for its own length
// only, so a break that came while the caller got ready ends it at once.
// Returns how many handles saw something (their `seen` filled in, the
// others' 0), 0 at the deadline, -1 for a break.
int host_wait(HostWatch* watches, int count, int64_t deadline_ns);

// Keeps the breaks pending, from hold to let_in; a wait in between lets
// them in.
void host_breaks_hold();
void host_breaks_let_in();

// From now on Ctrl-C (SIGINT; on Windows also Ctrl-Break) runs on_break
// until the program ends, and the requests to end (SIGTERM and SIGHUP; on
// Windows closing the console window, logging off, shutting down) until
// host_breaks_release(). on_break may touch only lock-free words. A signal
// ignored when this runs (as nohup or a service manager leaves it) stays
// ignored. A break interrupts a wait.
void host_breaks_catch(void (*on_break)());
// The requests to end back to what they did before host_breaks_catch().
void host_breaks_release();
