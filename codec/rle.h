// The run-length codec: one code format, a compressor and an expander.
//
// A code is a sequence of items read from the start. A literal is one byte
// other than RLE_SENTINEL and stands for itself. A run record is four bytes:
// RLE_SENTINEL, a 16-bit count (low byte first) and the value, and stands for
// count copies of value. Every RLE_SENTINEL byte of the data travels inside a
// run record. Both routines are single passes with no allocation and no
// state between calls.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/sizes.h"

constexpr uint8_t RLE_SENTINEL = 0xBB;
// compress: the code would be longer than the data.
constexpr uint16_t RLE_NO_GAIN = 0xFFFF;
// expand, rle_expanded_size: the code is malformed or its expansion does not
// fit the destination. No expansion has this size: one is never larger than
// 65,534 bytes.
constexpr uint16_t RLE_BAD_CODE = 0xFFFF;
// The longest code expand accepts: the largest data field a sender builds.
constexpr uint16_t RLE_MAX_CODE = MAX_DATA;

// Codes the first length bytes of src into dst, which must have room for
// length + 4 bytes. Returns the code's length when it is not longer than
// length (a code exactly as long as the data is a result), else RLE_NO_GAIN;
// dst then holds an unfinished code. Nothing after the data is read.
uint16_t compress(uint16_t length, const uint8_t* src, uint8_t* dst);

// Expands the length code bytes of src into dst, which has room for dst_size
// bytes and is never written past. Returns the number of bytes written.
// - length above RLE_MAX_CODE: 0, nothing written.
// - A run record with count 0 writes nothing and is not an error.
// - RLE_BAD_CODE when the code ends inside a run record or its expansion
//   would exceed dst_size (or 65,534 bytes). What fits has then been written;
//   the rest of dst is untouched. A caller that must not act on a bad code
//   checks it first with rle_expanded_size.
uint16_t expand(uint16_t length, const uint8_t* src, uint8_t* dst, size_t dst_size);

// What expand would return for the same code and dst_size, without writing
// anything, except that a length above RLE_MAX_CODE gives RLE_BAD_CODE: such
// a code never comes from a sender, and expand would lose its data.
uint16_t rle_expanded_size(uint16_t length, const uint8_t* src, size_t limit);
