/*
 * Turns a monotonic clock reading into the low byte of a tick count, scaling seconds and
 * nanoseconds separately in ten-thousandths of a tick before dividing.
 */
#include "platform/clock.h"

#include "common/sizes.h"
#include "platform/host.h"

uint8_t tick_byte_at(uint64_t seconds, uint32_t nanoseconds) {
    // In ten-thousandths of a tick.
    uint64_t units =
        seconds * TICKS_PER_10000_S + uint64_t{nanoseconds} * TICKS_PER_10000_S / 1000000000u;
    return static_cast<uint8_t>(units / 10000u);
}

uint8_t tick_byte_now() {
    const int64_t now = host_now_ns();
    return tick_byte_at(static_cast<uint64_t>(now / 1000000000),
                        static_cast<uint32_t>(now % 1000000000));
}
