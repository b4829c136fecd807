// The host with a virtual clock (platform/host.h), for the tests: time moves
// only inside a wait, which jumps straight to its deadline or to the next
// scheduled event, whichever comes first. The fake port (fake_port.cpp)
// schedules its input and actions on the same clock.
#include <cstdio>
#include <cstdlib>

#include "platform/host.h"
#include "tests/support/fake_clock.h"
#include "tests/support/wait_count.h"

namespace {

// 24 virtual hours in microseconds (86,400,000,000); fake_clock_advance aborts instead of moving
// the clock past it.
constexpr uint64_t TIME_LIMIT_US = 24ull * 3600 * 1000 * 1000;

// base_us shifts only what host_now_ns reports; now_us counts from the reset, so
// fake_clock_advance subtracts the base from each deadline before comparing.
struct Clock {
    uint64_t now_us = 0;
    uint64_t base_us = 0;
    // Equal keys keep the order of insertion.
    std::multimap<uint64_t, FakeEvent> events;
    std::function<void(const std::vector<uint8_t>&)> deliver;
};

Clock clock;
WaitCount counted;

}  // namespace

void fake_clock_reset() {
    // Clock{} would clear the delivery target, so it is kept across the reset.
    auto deliver = std::move(clock.deliver);
    clock = Clock{};
    clock.deliver = std::move(deliver);
}

void fake_clock_deliver_to(std::function<void(const std::vector<uint8_t>&)> deliver) {
    clock.deliver = std::move(deliver);
}

uint64_t fake_clock_now_us() { return clock.now_us; }
void fake_clock_set_base_us(uint64_t base_us) { clock.base_us = base_us; }

void fake_clock_schedule(uint64_t us, FakeEvent event) {
    // A past time is clamped to now, so the event runs at the next fake_clock_run_due.
    if (us < clock.now_us) us = clock.now_us;
    clock.events.emplace(us, std::move(event));
}

bool fake_clock_run_due() {
    bool ran = false;
    while (!clock.events.empty() && clock.events.begin()->first <= clock.now_us) {
        // The event leaves the map before it runs, so an action that schedules more events leaves
        // this iteration intact; any it schedules for now or earlier are run by this same loop.
        FakeEvent event = std::move(clock.events.begin()->second);
        clock.events.erase(clock.events.begin());
        if (event.action) event.action();
        // The action runs before its bytes reach the port.
        if (!event.bytes.empty() && clock.deliver) clock.deliver(event.bytes);
        ran = true;
    }
    return ran;
}

void fake_clock_drop_due_input() {
    // Due events that carry an action keep it with their bytes cleared; pure input events are
    // erased.
    for (auto it = clock.events.begin(); it != clock.events.end() && it->first <= clock.now_us;) {
        if (it->second.action) {
            it->second.bytes.clear();
            ++it;
        } else {
            it = clock.events.erase(it);
        }
    }
}

void fake_clock_advance(int64_t deadline_ns) {
    ++counted.waits;
    // A wait that finds due events returns without moving time: counted as a wait but not as
    // blocked.
    if (fake_clock_run_due()) return;
    const int64_t since_base = deadline_ns - int64_t(clock.base_us) * 1000;
    // Rounds up to whole microseconds so the clock reaches the deadline: base 1,000,000 us and
    // deadline 1,500,000,500 ns give since_base 500,000,500 and target 500,001 us. A deadline at
    // or before the base leaves the target at now.
    uint64_t target = since_base <= 0 ? clock.now_us : uint64_t(since_base + 999) / 1000;
    if (!clock.events.empty() && clock.events.begin()->first < target)
        target = clock.events.begin()->first;
    if (target > TIME_LIMIT_US) {
        std::fprintf(stderr,
                     "fake host: nothing ended the wait within 24 virtual hours; "
                     "the test waits forever\n");
        std::abort();
    }
    // A target not past now leaves the clock where it is and is not counted as blocked.
    if (target > clock.now_us) {
        clock.now_us = target;
        ++counted.blocked;
    }
    fake_clock_run_due();
}

WaitCount wait_count() { return counted; }

int64_t host_now_ns() { return int64_t(clock.base_us + clock.now_us) * 1000; }

// Returns 0 for every wait on no handles; any handle aborts the test.
int host_wait(HostWatch*, int count, int64_t deadline_ns) {
    if (count != 0) {
        std::fprintf(stderr, "fake host: a wait on handles; link the real host for them\n");
        std::abort();
    }
    fake_clock_advance(deadline_ns);
    return 0;
}

// Break hooks do nothing here.
void host_breaks_hold() {}
void host_breaks_let_in() {}
void host_breaks_catch(void (*)()) {}
void host_breaks_release() {}
