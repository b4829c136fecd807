// The receive ring. Bytes are put into it only on the main line (from the
// idle wait and right before our bytes are handed over), so between a test
// of the write position and a reset of it no byte can arrive: the ring
// needs no lock.
#include <cstring>

#include "serial/com.h"

uint8_t* ring_start = nullptr;
uint8_t* ring_limit = nullptr;

namespace {

// Offsets from ring_start.
std::atomic<uint16_t> ring_write_pos{0};
uint16_t ring_read_pos = 0;

}  // namespace

void ring_deposit(uint8_t byte) {
    uint16_t w = ring_write_pos.load();
    ring_start[w] = byte;
    if (ring_start + w < ring_limit) ring_write_pos.store(uint16_t(w + 1));
}

void ring_deposit_bytes(const uint8_t* bytes, size_t count) {
    if (count == 0 || ring_start == nullptr) return;
    uint16_t w = ring_write_pos.load();
    size_t room = size_t(ring_limit - (ring_start + w));
    size_t fit = count < room ? count : room;
    std::memcpy(ring_start + w, bytes, fit);
    w = uint16_t(w + fit);
    // Past the limit each byte overwrites the one before it in the last slot.
    if (fit < count) ring_start[w] = bytes[count - 1];
    ring_write_pos.store(w);
}

uint16_t ring_take(uint8_t* dst, uint16_t count) {
    const uint16_t available = uint16_t(ring_write_pos.load() - ring_read_pos);
    const uint16_t n = available < count ? available : count;
    std::memcpy(dst, ring_start + ring_read_pos, n);
    ring_read_pos = uint16_t(ring_read_pos + n);
    // Emptied: the next bytes go to the start again.
    if (ring_write_pos.load() == ring_read_pos) com_flush();
    return n;
}

void com_flush() {
    ring_write_pos.store(0);
    ring_read_pos = 0;
}

bool com_holds(uint8_t byte) {
    const uint16_t end = ring_write_pos.load();
    for (uint16_t i = ring_read_pos; i < end; ++i) {
        if (ring_start[i] == byte) return true;
    }
    return false;
}
