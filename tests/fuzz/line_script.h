// What the receive fuzz target plays on the line: a script of timed chunks.
//
// Each chunk is a 3-byte header, then its bytes: the delay since the previous
// chunk in units of LINE_DELAY_UNIT_MS (one byte, so up to about 10 s, past
// the receiver's 4.9 s timeout), and a 16-bit word, low byte first: the chunk
// length (low 15 bits) and LINE_SEAL. A chunk cut short by the end of the
// input carries what is there. The first chunk's delay counts from
// LINE_START_MS, when the receiver's port is open.
//
// A sealed chunk of 6 to 9,216 bytes is a block whose length field and check
// value are made right before it goes out, so that mutated blocks still reach
// the checks behind the check value (number, flags, run-length code).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "codec/crc.h"

constexpr uint64_t LINE_START_MS = 600;
constexpr uint64_t LINE_DELAY_UNIT_MS = 40;
constexpr size_t LINE_MAX_CHUNKS = 256;
constexpr uint16_t LINE_SEAL = 0x8000;

struct LineChunk {
    uint64_t at_ms;
    std::vector<uint8_t> bytes;
};

// At most LINE_MAX_CHUNKS chunks; what follows them is ignored.
inline std::vector<LineChunk> line_script_parse(const uint8_t* data, size_t size) {
    std::vector<LineChunk> chunks;
    uint64_t at = LINE_START_MS;
    size_t pos = 0;
    while (pos + 3 <= size && chunks.size() < LINE_MAX_CHUNKS) {
        at += data[pos] * LINE_DELAY_UNIT_MS;
        const uint16_t word = uint16_t(data[pos + 1] | data[pos + 2] << 8);
        size_t length = word & ~LINE_SEAL;
        pos += 3;
        if (length > size - pos) length = size - pos;
        LineChunk chunk{at, std::vector<uint8_t>(data + pos, data + pos + length)};
        if ((word & LINE_SEAL) != 0 && length >= 6 && length <= 9216) {
            chunk.bytes[0] = uint8_t(length);
            chunk.bytes[1] = uint8_t(length >> 8);
            block_crc(CRC_COMPUTE, uint16_t(length), chunk.bytes.data());
        }
        chunks.push_back(std::move(chunk));
        pos += length;
    }
    return chunks;
}

// The inverse, for making seeds: one chunk appended to a script.
inline void line_script_add(std::vector<uint8_t>& script, uint8_t delay_units,
                            const std::vector<uint8_t>& bytes, bool seal = false) {
    const uint16_t word = uint16_t(bytes.size() | (seal ? LINE_SEAL : 0));
    script.push_back(delay_units);
    script.push_back(uint8_t(word));
    script.push_back(uint8_t(word >> 8));
    script.insert(script.end(), bytes.begin(), bytes.end());
}
