// KARVTEST's slowly changing byte source.
#pragma once

#include <cstdint>

// The low byte of the count of 18.2065 Hz ticks (the PC timer's rate, one
// every 54.925 ms) since an arbitrary start, taken from the monotonic clock.
// It changes about 18 times a second, never goes back, and wraps after 255.
uint8_t bios_tick_byte();
