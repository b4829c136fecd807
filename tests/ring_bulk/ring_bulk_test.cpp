// The receive handler hands each read to the ring in one piece
// (ring_deposit_bytes); the ring must end up exactly as if every byte had
// gone through ring_deposit, the limit's last slot included.
#include <gtest/gtest.h>

#include <vector>

#include "screen/screen.h"
#include "serial/com.h"
#include "tests/support/fake_port.h"

void screen(uint16_t, TransferStatus*) {}

namespace {

struct Case {
    const char* name;
    size_t already;  // bytes deposited one by one before the piece
    size_t piece;    // bytes in the piece
};

// The ring after `already` single deposits and then `piece` more bytes,
// given either byte by byte or in one piece; returns the ring's contents
// and, through `waiting`, what a reader of everything gets.
std::vector<uint8_t> fill(const Case& c, bool in_one_piece, std::vector<uint8_t>& waiting) {
    std::vector<uint8_t> ring(RING_SIZE, 0xEE);
    fake_port_reset(ring.data());
    for (size_t i = 0; i < c.already; ++i) ring_deposit(uint8_t(i * 7));
    std::vector<uint8_t> piece(c.piece);
    for (size_t i = 0; i < piece.size(); ++i) piece[i] = uint8_t(i * 31 + 5);
    if (in_one_piece) {
        ring_deposit_bytes(piece.data(), piece.size());
    } else {
        for (uint8_t b : piece) ring_deposit(b);
    }
    std::vector<uint8_t> contents = ring;
    waiting.assign(RING_SIZE, 0);
    waiting.resize(com_read(uint16_t(RING_SIZE), waiting.data()));
    return contents;
}

TEST(RingBulk, OnePieceFillsTheRingAsSingleBytesDo) {
    const Case cases[] = {
        {"empty piece", 10, 0},
        {"into an empty ring", 0, 512},
        {"behind waiting bytes", 100, 4096},
        {"ends one short of the limit", 0, RING_SIZE - 2},
        {"ends exactly at the limit", 0, RING_SIZE - 1},
        {"one past the limit", 0, RING_SIZE},
        {"far past the limit", 9000, 4096},
        {"ring already at the limit", RING_SIZE - 1, 3},
        {"single byte at the limit", RING_SIZE + 5, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> read_single, read_piece;
        std::vector<uint8_t> single = fill(c, false, read_single);
        std::vector<uint8_t> piece = fill(c, true, read_piece);
        EXPECT_EQ(piece, single);
        EXPECT_EQ(read_piece, read_single);
        EXPECT_LE(read_piece.size(), size_t(RING_SIZE - 1));
    }
}

}  // namespace
