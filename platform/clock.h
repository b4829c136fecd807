// KARVTEST's slowly changing byte source.
#pragma once

#include <cstdint>

// The low byte of the count of 18.2065 Hz ticks (the PC timer's rate, one
// every 54.925 ms) since an arbitrary start, taken from the monotonic clock.
// It changes about 18 times a second, never goes back, and wraps after 255.
uint8_t bios_tick_byte();

// The same for a monotonic clock reading of seconds and nanoseconds.
uint8_t tick_byte_at(uint64_t seconds, uint32_t nanoseconds);
