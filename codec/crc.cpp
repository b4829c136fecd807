/*
 * Sums each covered byte and rotates the sum left by the count of covered bytes still to go, then
 * either stores the result low byte first or returns its difference from the stored value.
 */
#include "codec/crc.h"

#include <bit>

uint16_t block_crc(uint16_t mode, uint16_t length, uint8_t* block) {
    if (length < 3) return 0xFFFF;
    const uint16_t covered = uint16_t(length - 2);
    uint16_t sum = 0;
    for (uint16_t i = 0; i < covered; ++i) {
        const uint16_t remaining = uint16_t(covered - i);
        // For covered = 3 the rotations are 3, 2 and then 1 bits.
        sum = std::rotl(uint16_t(sum + block[i]), remaining % 8);
    }
    if (mode != CRC_VERIFY) {
        block[covered] = uint8_t(sum);
        block[covered + 1] = uint8_t(sum >> 8);
        return sum;
    }
    const uint16_t stored = uint16_t(block[covered] | block[covered + 1] << 8);
    return uint16_t(sum - stored);
}
