// The driver's "interrupt" side that does not depend on the port: the timer
// tick and the user break. The port backends call them; the POSIX one from
// the idle wait and from its signal handlers, the test fake from its virtual
// clock.
#pragma once

#include <cstddef>
#include <cstdint>

// ring_deposit of each of `count` bytes in turn, with one store of the
// write position: the same ring contents, without a call per byte.
void ring_deposit_bytes(const uint8_t* bytes, size_t count);

// One timer tick: timer_ticks lowered by one, never below 0. Safe against a
// break_handler that runs in the middle of it.
void tick_handler();

// A user break: abort_flag = -1, timer_ticks = 0. Touches only those two
// lock-free words, so a signal handler may call it.
void break_handler();

// The device went away (unplugged, the far end of a pseudo-terminal closed):
// taken like a change of the carrier-detect line. abort_flag = -1 and
// timer_ticks = 0, so the read or wait under way ends at once; the backend
// calls it again at every later wait, so no later read waits either.
// com_port_gone() tells it afterwards.
void port_gone_handler();

// After a user break a held line holds nothing more for the rest of the run
// (the cancel's CAN bytes are then dropped rather than waited on). Tests
// that simulate several runs in one process forget the break between them.
void breaks_forget();

// The steps of com_open that do not depend on the device, run by each port
// backend once the device is up: ring_limit set, the ring flushed, the
// settle wait of COM_SETTLE_TICKS through the idle wait (ended at once by a
// user break), the ring flushed again (what arrived while the line settled
// is dropped), the modem lines recorded. It forgets an earlier port that
// went away.
void com_settle();
