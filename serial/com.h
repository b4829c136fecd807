// The serial driver's line logic: the receive ring, reads with an inactivity
// timeout, flow-controlled transmit, and the two words shared with the
// "interrupt" side (the idle wait and the signal handlers).
#pragma once

#include <atomic>
#include <cstdint>

#include "common/sizes.h"
#include "common/status.h"
#include "serial/backend.h"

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

// Start of the receive ring (the rx_ring region); set by the entry code
// before any port is opened.
extern uint8_t* ring_start;

// Arms the countdown: ticks that fell while the main line was busy are
// applied first (they belong to the wait that was running then), then
// timer_ticks = ticks.
void timer_arm(uint16_t ticks);

void ring_deposit(uint8_t byte);
uint16_t com_read(uint16_t count, uint8_t* dst);
void com_flush();
// Whether a byte received and not yet read (one that com_flush would drop)
// equals byte.
bool com_holds(uint8_t byte);
// 7 when the carrier changed (abort_flag is then -1); 0 otherwise.
uint16_t com_write(uint16_t count, const uint8_t* src);

// com_open, com_close and com_error are the backend's (serial/backend.h).
// Whether the open port's device went away since com_open (see
// port_gone_handler); the transfer then ended as on a carrier change.
bool com_port_gone();
