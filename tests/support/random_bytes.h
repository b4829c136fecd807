// Files to send and bytes for the line: seeded random bytes, every value
// among them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

// n bytes; the same seed gives the same bytes. Each is at most top (every
// value when top is 0xFF).
template <typename Bytes = std::string>
Bytes random_bytes(std::size_t n, unsigned seed, uint8_t top = 0xFF) {
    std::mt19937 rng(seed);
    Bytes bytes(n, 0);
    for (auto& b : bytes) b = static_cast<typename Bytes::value_type>(rng() % (top + 1u));
    return bytes;
}
