// Byte strings for the port tests: what goes over the line, and how the
// cases build it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

inline Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline Bytes text_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Every byte value, `rounds` times, in an order that is not a pure count.
inline Bytes every_byte_value(size_t rounds) {
    Bytes bytes(256 * rounds);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 7 + i / 256);
    return bytes;
}
