/*
 * Builds outgoing blocks in place and takes received ones apart by fixed offsets. block_build
 * wraps header and check value around data already at block_data; block_check admits a block only
 * after its length and check value pass, then views it through block_view.
 */
#include "protocol/block.h"

#include <cstring>

#include "codec/crc.h"
#include "codec/rle.h"

// Little-endian: bytes 06h, 02h give length 0206h, 518.
uint16_t block_length(const uint8_t* block) { return uint16_t(block[0] | block[1] << 8); }

uint16_t block_build(uint8_t* block, uint16_t data_length, uint8_t number, bool last,
                     uint8_t* work) {
    if (data_length > BLOCK_MAX_DATA) return 0;
    uint8_t flags = last ? BLOCK_DATA | BLOCK_EOF : BLOCK_DATA;
    uint16_t carried = data_length;
    // The code goes to work first, so the raw data stays in the block when coding does not help.
    const uint16_t code_length = compress(data_length, block + BLOCK_HEADER, work);
    // Unsigned: RLE_NO_GAIN is never below data_length.
    if (code_length < data_length) {
        std::memcpy(block + BLOCK_HEADER, work, code_length);
        carried = code_length;
        flags |= BLOCK_COMPRESSED;
    }
    const uint16_t length = uint16_t(carried + BLOCK_OVERHEAD);
    block[0] = uint8_t(length);
    block[1] = uint8_t(length >> 8);
    block[BLOCK_LENGTH_FIELD] = flags;
    block[BLOCK_LENGTH_FIELD + 1] = number;
    // Written last because the check value covers length, flags and number.
    block_crc(CRC_COMPUTE, length, block);
    return length;
}

BlockCheck block_check(const uint8_t* block, uint16_t expected_number, BlockView* view) {
    const uint16_t length = block_length(block);
    // Bounded first, because block_crc reads length bytes.
    if (length < BLOCK_OVERHEAD || length > BLOCK_MAX_LENGTH) return BLOCK_BAD_LENGTH;
    // Verify mode only reads.
    if (block_crc(CRC_VERIFY, length, const_cast<uint8_t*>(block)) != 0) return BLOCK_BAD_CRC;
    // Modulo 256: expected 257 matches number 1.
    if (block_number(block) != uint8_t(expected_number)) return BLOCK_BAD_NUMBER;
    *view = block_view(block);
    return BLOCK_GOOD;
}

BlockView block_view(const uint8_t* block) {
    BlockView view{};
    view.data = block + BLOCK_HEADER;
    view.data_length = uint16_t(block_length(block) - BLOCK_OVERHEAD);
    view.compressed = (block_flags(block) & BLOCK_COMPRESSED) != 0;
    view.eof = (block_flags(block) & BLOCK_EOF) != 0;
    return view;
}

uint8_t* block_data(uint8_t* block) { return block + BLOCK_HEADER; }

uint8_t* block_after_length(uint8_t* block) { return block + BLOCK_LENGTH_FIELD; }

uint8_t block_flags(const uint8_t* block) { return block[BLOCK_LENGTH_FIELD]; }

uint8_t block_number(const uint8_t* block) { return block[BLOCK_LENGTH_FIELD + 1]; }
