// The virtual clock that the fake host and the fake port share.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

// Something that happens at a virtual time: bytes arriving at the port, an
// action, or both.
struct FakeEvent {
    std::vector<uint8_t> bytes;
    std::function<void()> action;
};

// Clock 0, no events (the delivery of bytes stays as set).
void fake_clock_reset();
// Where arriving bytes go.
void fake_clock_deliver_to(std::function<void(const std::vector<uint8_t>&)> deliver);
uint64_t fake_clock_now_us();
// What host_now_ns adds to the virtual time.
void fake_clock_set_base_us(uint64_t base_us);
// An event at us (a time already passed means "now").
void fake_clock_schedule(uint64_t us, FakeEvent event);
// Runs every event due by now, including those that due events schedule;
// true when any ran.
bool fake_clock_run_due();
// Drops the bytes of events due by now (their actions stay).
void fake_clock_drop_due_input();
// Runs what is due now and returns; when nothing is, moves the clock to
// deadline_ns (host_now_ns's scale) or to the next event, whichever comes
// first, and runs what is due then. Counted as a wait (wait_count.h), and as
// a blocked one when the clock moved.
void fake_clock_advance(int64_t deadline_ns);
