// What a misbehaving peer puts on the line, shared by the tests that play it
// against the fake port and against a real receiver process.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "codec/crc.h"
#include "protocol/block.h"
#include "tests/support/random_bytes.h"
#include "transfer/buffers.h"

using Bytes = std::vector<uint8_t>;

inline Bytes repeat(uint8_t byte, size_t n) { return Bytes(n, byte); }

inline Bytes operator+(Bytes a, const Bytes& b) {
    // Room made first: growing a short vector by insert draws a false
    // -Warray-bounds from GCC 12 in an optimized build.
    a.reserve(a.size() + b.size());
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A block as an honest sender builds it.
inline Bytes good_block(const Bytes& data, uint8_t number, bool last) {
    Bytes block(REGION_SIZE), work(REGION_SIZE);
    std::copy(data.begin(), data.end(), block.begin() + BLOCK_HEADER);
    block.resize(block_build(block.data(), uint16_t(data.size()), number, last, work.data()));
    return block;
}

// A block that passes the check value and carries the expected number, with
// whatever flags and data field.
inline Bytes sealed_block(uint8_t flags, uint8_t number, const Bytes& data) {
    Bytes block(data.size() + BLOCK_OVERHEAD);
    block[0] = uint8_t(block.size());
    block[1] = uint8_t(block.size() >> 8);
    block[2] = flags;
    block[3] = number;
    std::copy(data.begin(), data.end(), block.begin() + BLOCK_HEADER);
    block_crc(CRC_COMPUTE, uint16_t(block.size()), block.data());
    return block;
}

// The first bytes of a block with this length field, as far as they go.
inline Bytes length_field(uint16_t length, size_t bytes) {
    Bytes b(bytes < 2 ? 2 : bytes, BLOCK_DATA | BLOCK_EOF);
    b[0] = uint8_t(length);
    b[1] = uint8_t(length >> 8);
    return b;
}

struct HostileCode {
    const char* name;
    uint8_t flags;
    Bytes code;
};

// Run-length codes no compressor makes, in blocks that are otherwise good.
inline std::vector<HostileCode> hostile_codes() {
    constexpr uint8_t coded = BLOCK_DATA | BLOCK_COMPRESSED;
    return {
        {"run_past_the_work_area", coded, {0xBB, 0x60, 0xEA, 'A'}},
        {"runs_adding_up_past_the_work_area", coded, {0xBB, 0x88, 0x13, 1, 0xBB, 0x88, 0x13, 2}},
        {"code_ending_inside_a_run_record", coded | BLOCK_EOF, {'a', 0xBB, 0x05}},
        {"sentinel_as_the_last_byte", coded | BLOCK_EOF, {'a', 'b', 0xBB}},
        {"code_longer_than_any_sender_makes", coded, repeat('x', 8193)},
    };
}
