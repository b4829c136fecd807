// Faults put between karvtest and the real codec (the link wraps compress,
// expand and block_crc), chosen by KARVTEST_FAULT, to show that the test
// catches a codec that goes wrong.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "codec/rle.h"

extern "C" {
uint16_t __real__Z8compresstPKhPh(uint16_t length, const uint8_t* src, uint8_t* dst);
uint16_t __real__Z6expandtPKhPhm(uint16_t length, const uint8_t* src, uint8_t* dst, size_t dst_size);
uint16_t __real__Z9block_crcttPh(uint16_t mode, uint16_t length, uint8_t* block);
}

namespace {

bool fault(const char* name) {
    const char* chosen = std::getenv("KARVTEST_FAULT");
    return chosen != nullptr && std::strcmp(chosen, name) == 0;
}

}  // namespace

extern "C" uint16_t __wrap__Z8compresstPKhPh(uint16_t length, const uint8_t* src, uint8_t* dst) {
    uint16_t result = __real__Z8compresstPKhPh(length, src, dst);
    if (result == RLE_NO_GAIN || result == 0) return result;
    if (fault("compress-damages-code")) dst[result - 1] ^= 0x01;
    if (fault("compress-overlong")) return static_cast<uint16_t>(length + 1);
    return result;
}

extern "C" uint16_t __wrap__Z6expandtPKhPhm(uint16_t length, const uint8_t* src, uint8_t* dst,
                                            size_t dst_size) {
    uint16_t result = __real__Z6expandtPKhPhm(length, src, dst, dst_size);
    if (result == 0 || result == RLE_BAD_CODE) return result;
    if (fault("expand-short")) return static_cast<uint16_t>(result - 1);
    if (fault("expand-damages-data")) dst[0] ^= 0x20;
    return result;
}

extern "C" uint16_t __wrap__Z9block_crcttPh(uint16_t mode, uint16_t length, uint8_t* block) {
    uint16_t result = __real__Z9block_crcttPh(mode, length, block);
    if (mode != 0 && length >= 3 && fault("crc-stores-wrong")) block[length - 1] ^= 0x01;
    return result;
}
