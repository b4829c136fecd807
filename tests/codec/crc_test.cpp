/*
 * Checks block_crc on buffers whose last two bytes hold the check value. Compute mode writes the
 * CRC there low byte first and returns it. Verify mode returns the computed value minus the stored
 * one, so an intact block gives 0.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "codec/crc.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The covered bytes followed by two check bytes.
Bytes with_room(const std::string& covered) {
    Bytes block(covered.begin(), covered.end());
    block.push_back(0);
    block.push_back(0);
    return block;
}

struct CrcCase {
    const char* covered;
    uint16_t crc;
};

class CrcTable : public ::testing::TestWithParam<CrcCase> {};

TEST_P(CrcTable, ComputeStoresLowByteFirstAndVerifyAccepts) {
    Bytes block = with_room(GetParam().covered);
    // length counts the two check bytes, so "abc" is passed as 5.
    const uint16_t length = uint16_t(block.size());
    ASSERT_EQ(block_crc(CRC_COMPUTE, length, block.data()), GetParam().crc);
    EXPECT_EQ(block[length - 2], uint8_t(GetParam().crc));
    EXPECT_EQ(block[length - 1], uint8_t(GetParam().crc >> 8));
    EXPECT_EQ(block_crc(CRC_VERIFY, length, block.data()), 0);
}

INSTANTIATE_TEST_SUITE_P(Crc, CrcTable,
                         ::testing::Values(CrcCase{"a", 0x00C2}, CrcCase{"ab", 0x03CC},
                                           CrcCase{"abc", 0x1C16}, CrcCase{"abcdefgh", 0xEE27},
                                           CrcCase{"abcdefghi", 0xB29E}));

// Lengths 0 to 2 cover no data byte; both modes then return FFFFh and write nothing.
TEST(Crc, ShortBuffersGiveFFFFAndStayUntouched) {
    for (uint16_t mode : {CRC_VERIFY, CRC_COMPUTE}) {
        for (uint16_t length = 0; length < 3; ++length) {
            Bytes buffer{0x11, 0x22, 0x33};
            EXPECT_EQ(block_crc(mode, length, buffer.data()), 0xFFFF);
            EXPECT_EQ(buffer, (Bytes{0x11, 0x22, 0x33}));
        }
    }
}

TEST(Crc, AnyNonzeroModeComputes) {
    for (uint16_t mode : {uint16_t(1), uint16_t(2), uint16_t(0xFFFF)}) {
        Bytes block = with_room("abc");
        EXPECT_EQ(block_crc(mode, 5, block.data()), 0x1C16) << mode;
        EXPECT_EQ(block, (Bytes{0x61, 0x62, 0x63, 0x16, 0x1C})) << mode;
    }
}

// The stored check is 1C10h while abc computes to 1C16h, so verify returns 1C16h - 1C10h = 6 and
// leaves the block unchanged.
TEST(Crc, VerifyReturnsComputedMinusStored) {
    Bytes block{0x61, 0x62, 0x63, 0x10, 0x1C};
    EXPECT_EQ(block_crc(CRC_VERIFY, 5, block.data()), 6);
    EXPECT_EQ(block, (Bytes{0x61, 0x62, 0x63, 0x10, 0x1C}));
}

// Every index, the check bytes included, is flipped by 01h, 80h and FFh in turn, and each altered
// copy must fail verify.
TEST(Crc, EverySingleByteChangeIsSeen) {
    Bytes good = with_room("a block of some length, 41 bytes or so!");
    const uint16_t length = uint16_t(good.size());
    block_crc(CRC_COMPUTE, length, good.data());
    for (size_t i = 0; i < good.size(); ++i) {
        for (uint8_t flip : {uint8_t(0x01), uint8_t(0x80), uint8_t(0xFF)}) {
            Bytes bad = good;
            bad[i] ^= flip;
            EXPECT_NE(block_crc(CRC_VERIFY, length, bad.data()), 0) << i << " " << int(flip);
        }
    }
}

}  // namespace
