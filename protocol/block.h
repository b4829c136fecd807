// What travels on the line: the block and the single control bytes.
//
// A block, little-endian, recognised by position alone (no marker, no
// escaping):
//   0  length  16 bits: the whole block, this field and the check value
//              included (data length + BLOCK_OVERHEAD)
//   2  flags   BLOCK_DATA, plus BLOCK_COMPRESSED and/or BLOCK_EOF
//   3  number  position in the transfer from 1, modulo 256
//   4  data    length - 6 bytes: the file's data, or its run-length code
//   length-2   check value (block_crc) over every byte before it
#pragma once

#include <cstdint>

#include "common/sizes.h"

constexpr uint8_t BLOCK_DATA = 1;        // set on every block sent
constexpr uint8_t BLOCK_COMPRESSED = 2;  // the data is run-length code
constexpr uint8_t BLOCK_EOF = 4;         // the file's last block

// Each sent on its own, outside any block; CAN always as a run of six.
constexpr uint8_t ACK = 0x06;
constexpr uint8_t NAK = 0x15;
constexpr uint8_t CAN = 0x18;

constexpr uint16_t BLOCK_LENGTH_FIELD = 2;          // the length word
constexpr uint16_t BLOCK_HEADER = 4;                // length, flags, number
constexpr uint16_t BLOCK_OVERHEAD = 6;              // header and check value
constexpr uint16_t BLOCK_MAX_DATA = MAX_DATA;       // the most file data a block carries
constexpr uint16_t BLOCK_MAX_LENGTH = REGION_SIZE;  // the largest length a receiver accepts

// Finishes the block whose data_length bytes of file data already stand at
// block + BLOCK_HEADER: codes them into work (room for data_length + 4
// bytes) and puts the code in their place only when it is strictly shorter,
// then writes length, flags (1, 3, 5 or 7), number and the check value.
// Returns the block's length field; 0 when data_length is above
// BLOCK_MAX_DATA, and nothing is then written.
uint16_t block_build(uint8_t* block, uint16_t data_length, uint8_t number, bool last,
                     uint8_t* work);

// A received block taken apart; data points into the block.
struct BlockView {
    const uint8_t* data;
    uint16_t data_length;  // bytes in the block, code bytes when compressed
    bool compressed;
    bool eof;
};

enum BlockCheck : uint16_t {
    BLOCK_GOOD = 0,
    BLOCK_BAD_LENGTH = 1,  // length field below 6 or above BLOCK_MAX_LENGTH
    BLOCK_BAD_CRC = 2,
    BLOCK_BAD_NUMBER = 3,  // includes a repeat of the previous block
};

// Checks the block as received (its length field gives its size) and that
// its number is expected_number modulo 256; fills *view only when the block
// is good. BLOCK_DATA is not looked at. A compressed block's code is not
// checked here: see rle_expanded_size.
BlockCheck block_check(const uint8_t* block, uint16_t expected_number, BlockView* view);

// The length field of the block at block.
uint16_t block_length(const uint8_t* block);

// The block at block taken apart by its fields, unchecked: its length field
// must be at least BLOCK_OVERHEAD (as after block_check or receive_block).
BlockView block_view(const uint8_t* block);

// Where a block's data goes, for filling it before block_build.
uint8_t* block_data(uint8_t* block);
// Where a block's bytes after the length word go as they are read.
uint8_t* block_after_length(uint8_t* block);
// The flags byte: whatever stands at that offset of a block (or of a
// region that holds a part of one).
uint8_t block_flags(const uint8_t* block);
// The number byte.
uint8_t block_number(const uint8_t* block);
