// The serial line: the receive ring, reads with an inactivity timeout,
// flow-controlled writes, the ticks that count every timeout down, the idle
// wait, and the open and close of a port through its kind (ports/port.h).
// The words shared with the signal handlers are lock-free atomics.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "common/sizes.h"
#include "common/status.h"
#include "ports/port.h"

constexpr uint16_t COM_TIMEOUT_TICKS = 90;  // about 4.9 seconds
constexpr uint16_t COM_SETTLE_TICKS = 9;    // about half a second
constexpr uint16_t RING_SIZE = REGION_SIZE;

constexpr uint16_t MSR_CTS = 0x10;
constexpr uint16_t MSR_DSR = 0x20;
constexpr uint16_t MSR_RI = 0x40;
constexpr uint16_t MSR_DCD = 0x80;

// Counted down by tick_handler about 18.2 times a second, never below 0;
// forced to 0 by a user break.
extern std::atomic<uint16_t> timer_ticks;
// Nonzero (-1) after a user break or a carrier change; cleared only by
// cancel_transfer.
extern std::atomic<uint16_t> abort_flag;

// The receive ring: the buffer handed to com_open (ring_start), and its last
// slot (ring_start + RING_SIZE - 1). Both null while no port is open.
extern uint8_t* ring_start;
extern uint8_t* ring_limit;
// Recorded at the end of com_open: MSR & (CTS|DSR|DCD), and MSR & DCD.
extern uint16_t modem_lines_at_open;
extern uint16_t carrier_at_open;

// ---- open and close

// Opens the port named by spec on the kind that claims its device name,
// with ring (RING_SIZE bytes, owned by the caller, used until com_close) as
// the receive ring. The sequence: the kind opens the device; the user break
// is caught (SIGINT for good, SIGTERM and SIGHUP until com_close); the line
// layer waits for a connection under way without limit (a user break ends
// the wait, and the port is then not opened); the input that waits is
// purged; the line settles for COM_SETTLE_TICKS (a user break ends the
// wait) and what arrived meanwhile is dropped; the modem lines are
// recorded. An open port is closed first. 0 when open; PORT_CANNOT_OPEN
// when not, with com_error() saying why and nothing held.
constexpr uint16_t PORT_CANNOT_OPEN = 1;
uint16_t com_open(PortSpec spec, uint8_t* ring);
// Hands our last bytes over (waiting at most COM_TIMEOUT_TICKS, ended by a
// user break), lets the kind give the device back, ends the SIGTERM/SIGHUP
// break, and gives the ring back: nothing is written to it afterwards.
uint16_t com_close(PortSpec spec);
const char* com_error();
// The port being opened or open, as a person names it: "COM1 (/dev/ttyS0)",
// "(3F8:4) (/dev/ttyS0)"; "" before the first com_open.
const char* com_port_name();
// The open port's line speed in bits a second (0 where not known), and what
// one byte takes on it in *bits_per_character.
uint32_t com_line_speed(uint8_t* bits_per_character);
// Whether the open port's device went away since com_open; the transfer then
// ended as on a carrier change.
bool com_port_gone();

// ---- reads and writes

// Arms the countdown: ticks that fell while the main line was busy are
// applied first (they belong to the wait that was running then), then
// timer_ticks = ticks.
void timer_arm(uint16_t ticks);

void ring_deposit(uint8_t byte);
// ring_deposit of each byte in turn, with one store of the write position.
void ring_deposit_bytes(const uint8_t* bytes, size_t count);
// Up to count bytes into dst; returns after COM_TIMEOUT_TICKS without a
// byte, and at once while abort_flag is set (a stop under way), also when it
// was set before the call.
uint16_t com_read(uint16_t count, uint8_t* dst);
// What a read watches for at the end of what it took: once the bytes from
// `from` (at or before the read's dst) to the last one taken end in `run`
// bytes of value `byte` (counting `carried` more in front of from when all of
// them are), the read ends after quiet_ticks without a byte instead of the
// whole timeout. A byte that follows starts the whole timeout again. A run
// of 0 bytes ends the read after quiet_ticks without a byte, from its start
// on: a drain of what is still arriving.
struct ReadTail {
    const uint8_t* from;
    uint8_t byte;
    uint16_t run;
    uint16_t carried;
    uint16_t quiet_ticks;
};
uint16_t com_read(uint16_t count, uint8_t* dst, const ReadTail* tail);
void com_flush();
// Whether a byte received and not yet read (one that com_flush would drop)
// equals byte.
bool com_holds(uint8_t byte);
// 7 when the carrier changed (abort_flag is then -1); 0 otherwise.
uint16_t com_write(uint16_t count, const uint8_t* src);

// Whether our bytes may be handed over: not while CTS or DSR differ from
// their state at open (lines as MSR bits), and not while the port still
// holds hand_over bytes or more for the line (queued; below 0 where it
// cannot tell), so that a hold stops the line within about one hand-over.
bool tx_may_hand_over(uint16_t lines_now, uint16_t lines_at_open, long queued, size_t hand_over);

// ---- time

// Blocks until input arrives on the open port, the port takes bytes of ours
// that wait, the next tick is due (or, while a port is open, the countdown
// would run out), or a signal comes; then moves what arrived into the ring
// and runs tick_handler for every tick that fell. With no port open it waits
// for the next tick only. Every wait loop calls it when it has nothing to do.
void cpu_idle();
// Runs tick_handler for every tick that came due since the last look,
// without waiting.
void ticks_catch_up();
// Whole seconds of the host's clock, which never jumps.
uint32_t seconds_clock();

// ---- what the signal handlers and the ticks run

// One timer tick: timer_ticks lowered by one, never below 0.
void tick_handler();
// A user break: abort_flag = -1, timer_ticks = 0, and the run's record of a
// user break set. Touches only those three lock-free words, so a signal
// handler may call it.
void break_handler();

// ---- between the line's own parts (ring.cpp, ticks.cpp, com_port.cpp,
// line.cpp)

// Up to count bytes out of the ring; how many.
uint16_t ring_take(uint8_t* dst, uint16_t count);
// The time of the next tick, on the host's clock.
int64_t next_tick_ns();
// Whether a user break came in this run (see breaks_forget).
bool user_break_seen_in_run();
// The open port's modem lines as MSR bits, read afresh (0 with no port).
uint16_t port_lines();
// Whether the other end of the open port asks us to stop sending for now.
bool port_held();
// Room in our transmit buffer before the next hand-over; bytes put there are
// handed over once a hand-over's worth waits, at every wait, and by tx_push,
// which returns once the port has them all (or a hold, a break, the
// countdown or the device's end stops it).
size_t tx_room();
void tx_put(const uint8_t* bytes, size_t count);
void tx_push();
// What the read under way still expects (see PortKind::wait); 1 when
// nothing in particular.
void port_expect(uint16_t count);

// ---- for tests that drive the line alone

// The line works on port (opened by its kind) from now on as if com_open had
// opened it (ring as the receive ring), without the open sequence: no
// settle, nothing dropped. The caller closes it.
void com_adopt(Port* port, uint8_t* ring);
// The open port, for tests that speak to its kind directly; null when none.
Port* com_port();
// Ticks counted from now on: the next one falls one tick from now.
void ticks_restart();
// After a user break a held line holds nothing more for the rest of the run
// (the cancel's CAN bytes are then dropped rather than waited on). Tests
// that simulate several runs in one process forget the break between them.
void breaks_forget();
