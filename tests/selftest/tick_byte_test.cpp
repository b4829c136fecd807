/*
 * Checks that tick_byte_at gives the low byte of the number of whole 54,925,438.7 ns ticks in a
 * seconds-and-nanoseconds time, and that tick_byte_now follows the host clock.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/clock.h"

namespace {

TEST(TickByte, CountsTicksOf54925MicrosecondsAndWraps) {
    struct Case {
        uint64_t seconds;
        uint32_t nanoseconds;
        uint8_t byte;
    };
    // 1 s holds 18.2 ticks, so the byte is 18; 14.07 s holds 256.2 ticks, whose low byte wraps to
    // 0.
    const Case cases[] = {
        {0, 0, 0},
        {0, 54925438, 0},  // a tick is 54,925,438.7 ns
        {0, 54925439, 1},
        {1, 0, 18},
        {10, 0, 182},
        {14, 60000000, 255},
        {14, 70000000, 0},  // tick 256
        {1000000000, 0, 160},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tick_byte_at(c.seconds, c.nanoseconds), c.byte)
            << c.seconds << " s " << c.nanoseconds << " ns";
    }
}

TEST(TickByte, FollowsTheHostsClock) {
    uint8_t before = tick_byte_now();
    std::this_thread::sleep_for(std::chrono::milliseconds(120));  // two ticks at least
    EXPECT_NE(tick_byte_now(), before);
}

}  // namespace
