// The port backend: what stands in for the UART, the interrupt controller
// and the BIOS timer.
//
// Exactly one backend is linked into a program: the POSIX tty port
// (karven_posix: port_posix.cpp, idle_posix.cpp, signals_posix.cpp) in
// karven, the fake port with a virtual clock (tests/support) in the tests.
// Each defines every routine of the first list below, and runs the
// "interrupt side" of the second list when its events happen; the line
// logic (line.cpp, com.h) is built on nothing else.
//
// A backend must:
// - open and close the device (com_open, com_close, com_error): com_open
//   finds the device for the PortSpec, takes it for this program alone, sets
//   it up raw, starts the user break (SIGINT for good, SIGTERM and SIGHUP
//   until com_close, unless they were ignored at start) and ends by calling
//   com_settle(); com_close hands every byte written on before it gives the
//   device back as it found it, and ends the SIGTERM/SIGHUP break;
// - report the modem lines as MSR bits (port_modem_status), and take bytes
//   for the line (port_tx_room, port_tx_put, port_tx_push) without holding
//   them back longer than the next wait;
// - wait (cpu_idle) until input arrives, the line takes output, the next
//   tick is due or a signal comes, then move what arrived into the ring
//   (ring_deposit_bytes) and run tick_handler once for every tick that fell
//   (timer_arm relies on ticks_catch_up doing the same without waiting);
// - run break_handler for a user break, carrier_handler when the
//   carrier-detect line changes during a wait (a device with modem lines is
//   looked at at least every 50 ms), and port_gone_handler when the device
//   goes away (at that moment and at every later wait);
// - keep the seconds clock (seconds_clock), which never jumps.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/status.h"

// ---- defined by the backend

// Opens the port named by spec. 0 when open; PORT_CANNOT_OPEN when the
// device could not be opened, in which case com_error() says why and nothing
// is held.
constexpr uint16_t PORT_CANNOT_OPEN = 1;
uint16_t com_open(PortSpec spec);
uint16_t com_close(PortSpec spec);
const char* com_error();

// Modem status as UART MSR bits (MSR_CTS, MSR_DSR, MSR_RI, MSR_DCD); 0 on a
// device without modem lines.
uint16_t port_modem_status();
// How many bytes the transmitter takes now without waiting (0: none yet).
size_t port_tx_room();
// Hands count bytes to the transmitter; at most what port_tx_room() said.
void port_tx_put(const uint8_t* bytes, size_t count);
// Hands what the transmitter holds on to the line; com_write calls it when
// it returns, so its last bytes do not wait for the next idle wait. It may
// wait (through cpu_idle) until the line has taken them, but never while the
// modem lines hold the sender, past the countdown, or after a break.
void port_tx_push();

// Blocks until a byte arrives on the open port, the port can take output,
// the next timer tick is due or a signal arrives; then runs the receive
// handler for what arrived and the tick handler for each tick due. With no
// port open it waits for the next tick only. Every wait loop calls it when it
// has nothing to do.
void cpu_idle();

// What the read under way still expects: the waits that follow need not wake
// before that many bytes have arrived (or the countdown runs out, or a break
// or a line change comes). 1 when nothing in particular is expected.
void port_expect(uint16_t count);

// Runs tick_handler for every tick that came due since the idle wait last
// ran, without waiting, so that ticks that passed while the main line was
// busy count against the wait that was running then, not the next one.
void ticks_catch_up();

// Whole seconds since an arbitrary start, from a clock that never jumps.
uint32_t seconds_clock();

// ---- the interrupt side, defined by the line logic, run by the backend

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

// The steps of com_open that do not depend on the device, run by each
// backend once the device is up: ring_limit set, the ring flushed, the
// settle wait of COM_SETTLE_TICKS through the idle wait (ended at once by a
// user break), the ring flushed again (what arrived while the line settled
// is dropped), the modem lines recorded. It forgets an earlier port that
// went away.
void com_settle();

// The carrier-detect line changed while a wait was under way: abort_flag =
// -1 and timer_ticks = 0, as com_write does when it sees the change.
void carrier_handler();

// After a user break a held line holds nothing more for the rest of the run
// (the cancel's CAN bytes are then dropped rather than waited on). Tests
// that simulate several runs in one process forget the break between them.
void breaks_forget();

// Recorded by com_settle, read by com_write and the backend's hand-over.
extern uint16_t modem_lines_at_open;  // MSR & (CTS|DSR|DCD) at open
extern uint16_t carrier_at_open;      // MSR & DCD at open
// ring_start + RING_SIZE - 1; set by com_settle before its first flush.
extern uint8_t* ring_limit;
