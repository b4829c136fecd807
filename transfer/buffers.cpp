/*
 * Carves one malloc'd block of TRANSFER_MEMORY bytes into four consecutive REGION_SIZE regions;
 * rx_block holds the base pointer, which buffers_free frees.
 */
#include "transfer/buffers.h"

#include <cstdlib>

bool buffers_allocate(TransferBuffers* buffers) {
    auto* memory = static_cast<uint8_t*>(std::malloc(TRANSFER_MEMORY));
    if (memory == nullptr) return false;
    buffers->rx_block = memory;
    buffers->tx_block = memory + REGION_SIZE;
    buffers->work_area = memory + 2 * REGION_SIZE;
    buffers->rx_ring = memory + 3 * REGION_SIZE;
    return true;
}

void buffers_free(TransferBuffers* buffers) {
    std::free(buffers->rx_block);
    *buffers = TransferBuffers{};
}
