// What the line logic needs from the port underneath it. The POSIX backend
// provides these for a tty device; the tests link a fake with a virtual clock.
#pragma once

#include <cstdint>

// Modem status as UART MSR bits (MSR_CTS, MSR_DSR, MSR_DCD); 0 on a device
// without modem lines.
uint16_t port_modem_status();
// True when the transmitter can take another byte.
bool port_tx_empty();
// Hands one byte to the transmitter; only after port_tx_empty() said yes.
void port_tx_put(uint8_t byte);
// Hands what the transmitter holds on to the line now if the line can take
// it, without waiting; com_write calls it when it returns, so its last bytes
// do not wait for the next idle wait (a UART has nothing to do here).
void port_tx_push();

// Runs tick_handler for every tick that came due since the idle wait last
// ran, without waiting. Called before timer_ticks is armed, so that ticks
// that passed while the main line was busy count against the wait that was
// running then (as the PC's timer interrupt would have counted them), not
// against the one about to start.
void ticks_catch_up();

// Recorded by com_open, read by com_write.
extern uint16_t modem_lines_at_open;  // MSR & (CTS|DSR|DCD) at open
extern uint16_t carrier_at_open;      // MSR & DCD at open
// ring_start + RING_SIZE - 1; set by com_open before its first flush.
extern uint8_t* ring_limit;
