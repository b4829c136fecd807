// KARVTEST's slowly changing byte source.
#pragma once

#include <cstdint>

// The low byte of the count of ticks (18.2065 a second, the rate the line's
// timeouts are counted at) since an arbitrary start, taken from the
// host's clock (platform/host.h). It changes about 18 times a second, never goes back, and
// wraps after 255.
uint8_t tick_byte_now();

// The same for a monotonic clock reading of seconds and nanoseconds.
uint8_t tick_byte_at(uint64_t seconds, uint32_t nanoseconds);
