// The countdown and the user break: the words the signal handlers share
// with the main line, and the ticks taken from the host's clock.
#include "platform/host.h"
#include "serial/com.h"

static_assert(std::atomic<uint16_t>::is_always_lock_free,
              "the words shared with the signal handlers must be lock-free");

std::atomic<uint16_t> timer_ticks{0};
std::atomic<uint16_t> abort_flag{0};

namespace {

constexpr uint16_t ABORT = 0xFFFF;
// Set by every user break and kept for the rest of the run: cancel_transfer
// clears abort_flag to send its CAN bytes, and a line that still holds must
// not make the user break once more for each of them.
std::atomic<uint16_t> user_break_seen{0};
bool ticking = false;
int64_t next_tick = 0;

}  // namespace

void tick_handler() {
    // A break may store 0 between the load and the store; the exchange then
    // fails and sees the 0 instead of bringing the countdown back to life.
    uint16_t t = timer_ticks.load();
    while (t != 0 && !timer_ticks.compare_exchange_weak(t, uint16_t(t - 1))) {
    }
}

void break_handler() {
    abort_flag.store(ABORT);
    user_break_seen.store(1);
    timer_ticks.store(0);
}

void breaks_forget() { user_break_seen.store(0); }
bool user_break_seen_in_run() { return user_break_seen.load() != 0; }

void ticks_restart() {
    ticking = true;
    next_tick = host_now_ns() + TICK_NS;
}

// Every tick that fell since the last look is applied, however long the
// main line was busy.
void ticks_catch_up() {
    const int64_t now = host_now_ns();
    if (!ticking) {
        ticks_restart();
        return;
    }
    if (now < next_tick) return;
    const int64_t due = (now - next_tick) / TICK_NS + 1;
    next_tick += due * TICK_NS;
    for (int64_t i = 0; i < due && timer_ticks.load() != 0; ++i) tick_handler();
}

int64_t next_tick_ns() { return next_tick; }

void timer_arm(uint16_t ticks) {
    ticks_catch_up();
    timer_ticks.store(ticks);
}

uint32_t seconds_clock() { return uint32_t(host_now_ns() / 1000000000); }
