// The one block of memory a transfer works in, in four 9,216-byte regions.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/sizes.h"

constexpr size_t TRANSFER_MEMORY = 4 * REGION_SIZE;  // 36,864

struct TransferBuffers {
    uint8_t* rx_block;   // incoming block, read in place
    uint8_t* tx_block;   // outgoing block; the receiver's reply byte
    uint8_t* work_area;  // compress / expand output
    uint8_t* rx_ring;    // serial receive ring
};

// Takes the one allocation and divides it into the four regions. False when
// the memory cannot be had; nothing is then held.
bool buffers_allocate(TransferBuffers* buffers);
// Gives the allocation back; the regions are null afterwards.
void buffers_free(TransferBuffers* buffers);
