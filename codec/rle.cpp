#include "codec/rle.h"

#include <cstring>

namespace {

// Keeps every valid result apart from RLE_BAD_CODE.
constexpr size_t MAX_EXPANSION = 0xFFFE;

// One pass over the code for both expand and rle_expanded_size; dst is null
// when only the size is wanted. Each item is checked before it is written.
uint16_t expand_walk(uint16_t length, const uint8_t* src, uint8_t* dst, size_t limit) {
    if (limit > MAX_EXPANSION) limit = MAX_EXPANSION;
    size_t in = 0;
    size_t out = 0;
    while (in < length) {
        if (src[in] != RLE_SENTINEL) {
            if (out == limit) return RLE_BAD_CODE;
            if (dst != nullptr) dst[out] = src[in];
            ++out;
            ++in;
            continue;
        }
        if (length - in < 4) return RLE_BAD_CODE;
        const size_t count = size_t(src[in + 1]) | size_t(src[in + 2]) << 8;
        if (count > limit - out) return RLE_BAD_CODE;
        if (dst != nullptr) std::memset(dst + out, src[in + 3], count);
        out += count;
        in += 4;
    }
    return uint16_t(out);
}

}  // namespace

uint16_t compress(uint16_t length, const uint8_t* src, uint8_t* dst) {
    // Wider than the result: near 65,535 the code may pass 16 bits before
    // it is found too long.
    size_t out = 0;
    size_t in = 0;
    while (in < length) {
        const uint8_t b = src[in];
        if (b == RLE_SENTINEL || (in + 1 < length && src[in + 1] == b)) {
            size_t run = 1;
            while (in + run < length && src[in + run] == b) ++run;
            dst[out] = RLE_SENTINEL;
            dst[out + 1] = uint8_t(run);
            dst[out + 2] = uint8_t(run >> 8);
            dst[out + 3] = b;
            out += 4;
            in += run;
        } else {
            dst[out++] = b;
            ++in;
        }
        if (out > length) return RLE_NO_GAIN;
    }
    return uint16_t(out);
}

uint16_t expand(uint16_t length, const uint8_t* src, uint8_t* dst, size_t dst_size) {
    if (length > RLE_MAX_CODE) return 0;
    return expand_walk(length, src, dst, dst_size);
}

uint16_t rle_expanded_size(uint16_t length, const uint8_t* src, size_t limit) {
    if (length > RLE_MAX_CODE) return RLE_BAD_CODE;
    return expand_walk(length, src, nullptr, limit);
}
