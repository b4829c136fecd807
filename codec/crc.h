// The block check value: a 16-bit add-and-rotate checksum (not a polynomial
// code) over all of a buffer but its last two bytes, which hold it low byte
// first.
#pragma once

#include <cstdint>

constexpr uint16_t CRC_VERIFY = 0;
constexpr uint16_t CRC_COMPUTE = 1;

// The running value starts at 0; each covered byte is added and the sum
// rotated left by (covered bytes not yet taken, this one included) mod 8.
//
// length counts the whole buffer, the two check bytes included.
// - length < 3: FFFFh in both modes; nothing is read or written.
// - mode 0 (verify): the computed value minus the stored one, modulo 65,536;
//   0 exactly when the block is good. Nothing is written.
// - any other mode (compute): stores the value in the last two bytes and
//   returns it. A value of FFFFh is possible here, but never for a block,
//   which is at least 6 bytes long and so never takes the short path.
uint16_t block_crc(uint16_t mode, uint16_t length, uint8_t* block);
