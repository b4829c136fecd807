// Fuzz target: taking a received block apart, and the receiver's test of a
// compressed block's code before it answers ACK.
//
// Input: a control byte, the expected block number, then the block's bytes as
// they stand in the receive region. Control bit 0 makes the length field the
// block's size (6 to 9,216 bytes), bit 1 stores a correct check value, so
// mutated blocks still reach the checks behind the check value. The block lies in a heap buffer of
// exactly its length field's size (as receive_block leaves it: the region holds that many bytes),
// or of the two length bytes alone when the field names no block, so
// AddressSanitizer reports any read past what the check may look at.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "codec/crc.h"
#include "codec/rle.h"
#include "protocol/block.h"
#include "transfer/buffers.h"

namespace {

void require(bool ok) {
    if (!ok) std::abort();
}

std::unique_ptr<uint8_t[]> exact_copy(const uint8_t* data, size_t size, size_t length) {
    auto copy = std::make_unique<uint8_t[]>(length);
    std::memset(copy.get(), 0, length);
    std::memcpy(copy.get(), data, size < length ? size : length);
    return copy;
}

// A code that the receiver lets through must expand within work_area to the
// size it was told, also into a buffer of exactly that size.
void check_code(const BlockView& view) {
    const uint16_t size = rle_expanded_size(view.data_length, view.data, REGION_SIZE);
    auto work = std::make_unique<uint8_t[]>(REGION_SIZE);
    const uint16_t got = expand(view.data_length, view.data, work.get(), REGION_SIZE);
    if (size == RLE_BAD_CODE) {
        // Refused before the ACK; expand alone would also have stopped.
        require(got == RLE_BAD_CODE || view.data_length > RLE_MAX_CODE);
        return;
    }
    require(size <= REGION_SIZE);
    require(got == size);
    auto tight = std::make_unique<uint8_t[]>(size);
    require(expand(view.data_length, view.data, tight.get(), size) == size);
    require(std::memcmp(tight.get(), work.get(), size) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    const uint8_t control = data[0];
    const uint8_t expected = data[1];
    std::vector<uint8_t> bytes(data + 2, data + size);
    size -= 2;
    if ((control & 1) != 0 && size >= BLOCK_OVERHEAD && size <= BLOCK_MAX_LENGTH) {
        bytes[0] = uint8_t(size);
        bytes[1] = uint8_t(size >> 8);
    }
    const uint16_t length = uint16_t(bytes[0] | bytes[1] << 8);
    const bool sized = length >= BLOCK_OVERHEAD && length <= BLOCK_MAX_LENGTH;
    const size_t held = sized ? length : 2;
    auto block = exact_copy(bytes.data(), size, held);
    if ((control & 2) != 0 && sized) block_crc(CRC_COMPUTE, length, block.get());
    std::vector<uint8_t> before(block.get(), block.get() + held);

    BlockView view{};
    const BlockCheck check = block_check(block.get(), expected, &view);
    require(std::memcmp(before.data(), block.get(), held) == 0);  // only read

    if (!sized) {
        require(check == BLOCK_BAD_LENGTH);
        return 0;
    }
    const bool crc_ok = block_crc(CRC_VERIFY, length, block.get()) == 0;
    if (!crc_ok) {
        require(check == BLOCK_BAD_CRC);
        return 0;
    }
    if (block[3] != expected) {
        require(check == BLOCK_BAD_NUMBER);
        return 0;
    }
    require(check == BLOCK_GOOD);
    require(view.data == block.get() + BLOCK_HEADER);
    require(view.data_length == length - BLOCK_OVERHEAD);
    require(view.compressed == ((block[2] & BLOCK_COMPRESSED) != 0));
    require(view.eof == ((block[2] & BLOCK_EOF) != 0));
    if (view.compressed) check_code(view);
    return 0;
}
