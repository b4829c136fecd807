// The real host's waits, counted: this program's ppoll and poll stand in
// front of the C library's (and the sanitizer's). A wait first looks
// without waiting; only when nothing is ready and it has time to wait does
// it count as blocked. Apart from wait_count() (wait_count.cpp), so that a
// test on the fake host that calls poll itself takes these and not a
// second wait_count().
#include "tests/support/wait_count.h"

#include <dlfcn.h>
#include <poll.h>
#include <signal.h>

thread_local WaitCount real_host_waits;

namespace {

template <typename F>
F next_in_line(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

bool has_time(const timespec* timeout) {
    return timeout == nullptr || timeout->tv_sec != 0 || timeout->tv_nsec != 0;
}

}  // namespace

extern "C" {

int ppoll(pollfd* fds, nfds_t count, const timespec* timeout, const sigset_t* mask) {
    static auto next =
        next_in_line<int (*)(pollfd*, nfds_t, const timespec*, const sigset_t*)>("ppoll");
    ++real_host_waits.waits;
    if (!has_time(timeout)) return next(fds, count, timeout, mask);
    const timespec now{0, 0};
    const int ready = next(fds, count, &now, mask);
    if (ready != 0) return ready;
    ++real_host_waits.blocked;
    return next(fds, count, timeout, mask);
}

int poll(pollfd* fds, nfds_t count, int timeout_ms) {
    static auto next = next_in_line<int (*)(pollfd*, nfds_t, int)>("poll");
    ++real_host_waits.waits;
    if (timeout_ms == 0) return next(fds, count, 0);
    const int ready = next(fds, count, 0);
    if (ready != 0) return ready;
    ++real_host_waits.blocked;
    return next(fds, count, timeout_ms);
}

}  // extern "C"
