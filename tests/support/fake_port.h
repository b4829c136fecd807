// The fake port kind with a virtual clock, the tests' stand-in for the tty
// and network kinds: its table of kinds (port_kinds) holds it alone, and
// the fake host (fake_host.cpp) keeps the clock it runs on.
//
// Time: a virtual clock that starts at 0 at fake_port_reset() and moves only
// inside a wait, which jumps straight to the next event: the wait's deadline
// (the next timer tick, or the end of the countdown) or the next scheduled
// input or action. Ticks fall every 54.925 ms exactly (tick n at n * 54,925
// microseconds), so a 90-tick timeout takes about 4,943 virtual ms and no
// real time. A test that waits for more than 24 virtual hours is stopped
// with a message (abort), never left hanging.
//
// Input: bytes scheduled with fake_input_at() are "in the kernel" from their
// time on and reach the ring at the first wait at or after it, as on a real
// port. So a reply that the peer callback schedules for "now" still arrives
// after a com_flush that follows the write, never before it.
//
// Output: the port takes one byte per hand-over, as a UART's holding
// register does (or up to 512 at once with fake_watch_lines); every byte is
// recorded with the virtual time it was put and the peer callback sees each
// one as it goes.
//
// Link: karven_test_support (it brings karven_core; a test that calls any
// fake_* routine gets this port) and a screen(): the recording one of the
// kit or one of the test's own. Call fake_port_reset() at the start of every
// test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "common/status.h"

// Everything back to the start: clock 0, no scheduled input or actions, no
// output, no peer, MSR 0, transmitter ready, timer_ticks and abort_flag 0,
// seconds base 0, port closed, open failure off. The line works on the fake
// from here on (com_adopt) with ring as its receive ring, or a 9,216-byte
// ring of the fake's own when ring is null, so the line logic works without
// com_open; com_open opens it for real (settle included).
void fake_port_reset(uint8_t* ring = nullptr);

uint64_t fake_now_ms();
uint64_t fake_now_us();
// Ticks that have fallen since the reset.
uint64_t fake_tick_count();
// Waits on the port since the reset.
uint64_t fake_idle_calls();

// Bytes that arrive at virtual time ms (a time already passed means "now").
void fake_input_at(uint64_t ms, std::vector<uint8_t> bytes);
void fake_input_at(uint64_t ms, std::initializer_list<uint8_t> bytes);
void fake_input_at(uint64_t ms, const std::string& bytes);
// An action run by a wait at virtual time ms (e.g. fake_set_msr).
// Actions and input at the same time run in the order they were scheduled.
void fake_at(uint64_t ms, std::function<void()> action);
// A user break at ms, as the break handler does it: abort_flag = -1,
// timer_ticks = 0.
void fake_break_at(uint64_t ms);

// The modem status register (MSR_CTS, MSR_DSR, MSR_DCD; other bits kept as
// given, so RI 40h can be set too).
void fake_set_msr(uint16_t msr);
// Whether the transmitter takes another byte; while false com_write waits.
void fake_set_tx_ready(bool ready);
// The port has modem lines the line layer watches, as a tty with them has:
// it looks at them before every hand-over and at least every 50 ms, and
// gathers up to 512 bytes for one hand-over instead of handing each byte
// over alone. Off at the reset.
void fake_watch_lines(bool watched);
// The MSR becomes msr right after the next look at the lines: a change that
// falls between two looks with no wait in between (the look before a write
// and the one before its hand-over).
void fake_set_msr_after_next_look(uint16_t msr);
// The line's speed the port reports (0, the start: not known), 8N1.
void fake_set_line_speed(uint32_t bits_per_second);
// The device goes away at virtual time ms, as an unplugged adapter or a
// closed connection does: from then on take (once what arrived before is
// taken), hand_over and modem_lines answer PORT_WENT_AWAY and every wait
// reports PORT_GONE at once. The next open (or reset) brings it back.
void fake_go_away_at(uint64_t ms);

struct FakeOutByte {
    uint8_t byte;
    uint64_t ms;  // virtual time it was put
};
// The bytes sent since the reset (or the last fake_clear_output()).
std::vector<uint8_t> fake_output();
const std::vector<FakeOutByte>& fake_output_log();
void fake_clear_output();
// Called for every byte sent, after it was recorded. It may schedule input
// (a reply) and actions; fake_now_ms() is the time the byte was put.
void fake_on_output(std::function<void(uint8_t)> peer);

// seconds_clock() = base + whole virtual seconds since the reset. Call it
// right after fake_port_reset(): the ticks count from here.
void fake_set_seconds_base(uint32_t base);

// Make com_open fail with error as com_error()'s text ("<device>: <reason>");
// an empty string opens normally again.
void fake_fail_open(const std::string& error);

// What com_open/com_close saw.
bool fake_is_open();
int fake_open_calls();
int fake_close_calls();
