// Faults put between karvtest and the real codec, chosen by KARVTEST_FAULT.
// This file stands in for codec/rle.cpp and codec/crc.cpp at the link: it
// defines each of their routines (compress, expand, rle_expanded_size,
// block_crc), so karven_core's copies are never linked. The real code is
// compiled in once more below, inside namespace real, and each routine here
// calls it and may then spoil its result.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "codec/crc.h"
#include "codec/rle.h"

// The headers are in already (include guards), so only the definitions land
// in the namespace; the names they use resolve to the global ones.
namespace real {
#include "codec/crc.cpp"
#include "codec/rle.cpp"
}  // namespace real

namespace {

bool fault(const char* name) {
    const char* chosen = std::getenv("KARVTEST_FAULT");
    return chosen != nullptr && std::strcmp(chosen, name) == 0;
}

}  // namespace

uint16_t compress(uint16_t length, const uint8_t* src, uint8_t* dst) {
    uint16_t result = real::compress(length, src, dst);
    if (result == RLE_NO_GAIN || result == 0) return result;
    if (fault("compress-damages-code")) dst[result - 1] ^= 0x01;
    if (fault("compress-overlong")) return static_cast<uint16_t>(length + 1);
    return result;
}

uint16_t expand(uint16_t length, const uint8_t* src, uint8_t* dst, size_t dst_size) {
    uint16_t result = real::expand(length, src, dst, dst_size);
    if (result == 0 || result == RLE_BAD_CODE) return result;
    if (fault("expand-short")) return static_cast<uint16_t>(result - 1);
    if (fault("expand-damages-data")) dst[0] ^= 0x20;
    return result;
}

uint16_t rle_expanded_size(uint16_t length, const uint8_t* src, size_t limit) {
    return real::rle_expanded_size(length, src, limit);
}

uint16_t block_crc(uint16_t mode, uint16_t length, uint8_t* block) {
    uint16_t result = real::block_crc(mode, length, block);
    if (mode != 0 && length >= 3 && fault("crc-stores-wrong")) block[length - 1] ^= 0x01;
    return result;
}
