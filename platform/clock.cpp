#include "platform/clock.h"

#include <time.h>

uint8_t bios_tick_byte() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // In ten-thousandths of a tick: 182,065 of them a second.
    uint64_t units = static_cast<uint64_t>(now.tv_sec) * 182065u +
                     static_cast<uint64_t>(now.tv_nsec) * 182065u / 1000000000u;
    return static_cast<uint8_t>(units / 10000u);
}
