// The sizes a fuzz target draws from a seed in its input (pieces, rooms):
// a small linear congruential generator, the same sequence for the same
// seed on every machine.
#pragma once

#include <cstddef>
#include <cstdint>

struct FuzzRandom {
    uint32_t state;
    // A number below bound (bound > 0).
    size_t below(size_t bound) {
        state = state * 1103515245u + 12345u;
        return (state >> 16) % bound;
    }
};
