// Fuzz target: the run-length expander on any code and any destination size,
// and the compressor on any data.
//
// Input: three bytes that give the destination size (17 bits, low byte first,
// so sizes past the 65,534-byte cap of an expansion occur too), then the code.
// The same code bytes are also compressed as data and expanded back.
//
// Every buffer is a heap block of exactly the size the contract promises, so
// AddressSanitizer reports any byte written or read past it.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "codec/rle.h"
#include "tests/fuzz/reference_rle.h"

namespace {

void require(bool ok) {
    if (!ok) std::abort();
}

void check_expand(const uint8_t* code, size_t length, size_t dst_size) {
    constexpr uint8_t FILL = 0xA5;
    auto dst = std::make_unique<uint8_t[]>(dst_size);  // exactly dst_size: no slack
    std::memset(dst.get(), FILL, dst_size);
    const uint16_t got = expand(uint16_t(length), code, dst.get(), dst_size);
    const uint16_t size = rle_expanded_size(uint16_t(length), code, dst_size);

    if (length > RLE_MAX_CODE) {
        require(got == 0);
        require(size == RLE_BAD_CODE);
        for (size_t i = 0; i < dst_size; ++i) require(dst[i] == FILL);
        return;
    }
    const ReferenceExpansion ref = reference_expand(code, length, dst_size);
    require(got == (ref.good ? ref.written.size() : RLE_BAD_CODE));
    require(size == got);
    // What the reference wrote, and nothing else.
    if (!ref.written.empty())
        require(std::memcmp(dst.get(), ref.written.data(), ref.written.size()) == 0);
    for (size_t i = ref.written.size(); i < dst_size; ++i) require(dst[i] == FILL);
}

// Senders compress at most a block's data, and expand takes no longer code.
void check_round_trip(const uint8_t* data, size_t length) {
    if (length > RLE_MAX_CODE) return;
    auto code = std::make_unique<uint8_t[]>(length + 4);  // the room compress asks for
    const uint16_t n = compress(uint16_t(length), data, code.get());
    if (n == RLE_NO_GAIN) return;
    require(n <= length);
    auto back = std::make_unique<uint8_t[]>(length);
    require(expand(n, code.get(), back.get(), length) == length);
    require(std::memcmp(back.get(), data, length) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const size_t dst_size = data[0] | data[1] << 8 | (data[2] & 1) << 16;
    const uint8_t* code = data + 3;
    size_t length = size - 3;
    if (length > 0xFFFF) length = 0xFFFF;
    // The code on the heap by itself, so a read past its end is seen too.
    auto own = std::make_unique<uint8_t[]>(length);
    if (length != 0) std::memcpy(own.get(), code, length);
    check_expand(own.get(), length, dst_size);
    check_round_trip(own.get(), length);
    return 0;
}
