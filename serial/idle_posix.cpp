#include <poll.h>
#include <signal.h>
#include <time.h>

#include <cstdint>

#include "common/sizes.h"
#include "platform/video.h"
#include "serial/backend.h"
#include "serial/com.h"
#include "serial/port_posix.h"

namespace {

bool ticking = false;
int64_t next_tick_ns = 0;

int64_t monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Every tick that fell since the last call is applied, however long the main
// line was busy.
void apply_due_ticks(int64_t now) {
    if (!ticking) {
        ticking = true;
        next_tick_ns = now + TICK_NS;
        return;
    }
    if (now < next_tick_ns) return;
    int64_t due = (now - next_tick_ns) / TICK_NS + 1;
    next_tick_ns += due * TICK_NS;
    for (int64_t i = 0; i < due && timer_ticks.load() != 0; ++i) tick_handler();
}

}  // namespace

void ticks_catch_up() { apply_due_ticks(monotonic_ns()); }

// The signals of the user break stay blocked from the moment the countdown
// is read until the wait begins, and the wait lets them in: a break that
// comes in between ends the wait at once instead of after the countdown.
void cpu_idle() {
    video_flush();
    sigset_t breaks, open_mask;
    sigemptyset(&breaks);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&breaks, sig);
    sigprocmask(SIG_BLOCK, &breaks, &open_mask);
    int64_t now = monotonic_ns();
    apply_due_ticks(now);
    // Asleep until the countdown would run out, not woken for every tick:
    // the ticks are applied from the clock on waking, and a break or a line
    // change wakes the wait anyway. Without a port there is nothing to wake
    // it but the clock, and the loop that waits then (the pause after a
    // failure) watches the clock, not a countdown left by an earlier read.
    const uint16_t ticks = port_is_open() ? timer_ticks.load() : 0;
    const int64_t until = next_tick_ns + (ticks > 1 ? int64_t(ticks - 1) * TICK_NS : 0);
    int64_t wait = until - now;
    if (wait < 0) wait = 0;
    timespec timeout{time_t(wait / 1000000000), long(wait % 1000000000)};
    if (!port_wait(&timeout, &open_mask)) ppoll(nullptr, 0, &timeout, &open_mask);
    sigprocmask(SIG_SETMASK, &open_mask, nullptr);
    apply_due_ticks(monotonic_ns());
}

// Monotonic, so a change of the wall clock neither stretches the failure
// pause nor makes a rate negative.
uint32_t seconds_clock() { return uint32_t(monotonic_ns() / 1000000000); }
