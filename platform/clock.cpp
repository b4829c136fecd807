#include "platform/clock.h"

#include <time.h>

#include "common/sizes.h"

uint8_t tick_byte_at(uint64_t seconds, uint32_t nanoseconds) {
    // In ten-thousandths of a tick.
    uint64_t units =
        seconds * TICKS_PER_10000_S + uint64_t{nanoseconds} * TICKS_PER_10000_S / 1000000000u;
    return static_cast<uint8_t>(units / 10000u);
}

uint8_t tick_byte_now() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return tick_byte_at(static_cast<uint64_t>(now.tv_sec), static_cast<uint32_t>(now.tv_nsec));
}
