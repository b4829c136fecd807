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

// Recorded by com_open, read by com_write.
extern uint16_t modem_lines_at_open;  // MSR & (CTS|DSR|DCD) at open
extern uint16_t carrier_at_open;      // MSR & DCD at open
// ring_start + RING_SIZE - 1; set by com_open before its first flush.
extern uint8_t* ring_limit;
