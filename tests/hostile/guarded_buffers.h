// Transfer memory laid out for AddressSanitizer: the four regions of
// TransferBuffers in one allocation (so buffers_free still frees it), each
// followed by a poisoned gap. A write that leaves its region is then reported
// instead of landing silently in the region next to it. Without
// AddressSanitizer the gaps are plain unused memory.
#pragma once

#include <cstdlib>

#include "transfer/buffers.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KARVEN_GUARDED_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define KARVEN_GUARDED_ASAN 1
#endif

#ifdef KARVEN_GUARDED_ASAN
#include <sanitizer/asan_interface.h>
#define KARVEN_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#else
#define KARVEN_POISON(p, n) ((void)(p), (void)(n))
#endif

constexpr size_t GUARD_GAP = 4096;

// False when the memory cannot be had. Freed by buffers_free (the transfer's
// common ending does that) like the real allocation.
inline bool guarded_buffers_allocate(TransferBuffers* buffers) {
    constexpr size_t stride = REGION_SIZE + GUARD_GAP;
    auto* memory = static_cast<uint8_t*>(std::malloc(4 * stride));
    if (memory == nullptr) return false;
    uint8_t** regions[] = {&buffers->rx_block, &buffers->tx_block, &buffers->work_area,
                           &buffers->rx_ring};
    for (size_t i = 0; i < 4; ++i) {
        *regions[i] = memory + i * stride;
        KARVEN_POISON(memory + i * stride + REGION_SIZE, GUARD_GAP);
    }
    return true;
}
