// Files to send: seeded random bytes, every value among them.
#pragma once

#include <cstddef>
#include <random>
#include <string>

// n bytes; the same seed gives the same bytes.
inline std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = char(rng());
    return s;
}
