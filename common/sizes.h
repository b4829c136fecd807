// The sizes every layer shares: the transfer memory's regions, the largest
// block, the run-length code's limit and the timer's rate.
#pragma once

#include <cstddef>
#include <cstdint>

// Each of the four regions of the transfer memory, the receive ring among
// them; also the largest block length a receiver accepts.
constexpr size_t REGION_SIZE = 9216;
// The most file data one block carries, and so the longest run-length code
// a receiver expands.
constexpr uint16_t MAX_DATA = 8192;

// The tick that the line's timeouts and pauses are counted in: 18.2065 a
// second, one every 54.925 ms.
constexpr int64_t TICK_NS = 54925000;
constexpr uint32_t TICK_US = 54925;
constexpr uint64_t TICKS_PER_10000_S = 182065;
