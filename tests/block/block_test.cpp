/*
 * Tests the block layer: block_build frames data in place in a tx region, replacing it with its
 * compressed code when the code comes out shorter, and block_check takes a received region apart
 * again. Built blocks are checked by length, header bytes, a zero CRC_VERIFY result or a round
 * trip through block_check and expand. The second fixture writes hand-made blocks into an rx
 * region to drive the refusals. As the tests use it, a block holds its length low byte first, then
 * flags and number, with data from offset 4 and six bytes of overhead in all.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "codec/crc.h"
#include "codec/rle.h"
#include "protocol/block.h"
#include "tests/support/random_bytes.h"
#include "transfer/buffers.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A sender's tx region and work area, both heap buffers of the real size.
class BlockBuild : public ::testing::Test {
protected:
    // Filled with 0xEE so that a byte the builder did not write stands out, and so the refusal
    // test can tell that the region was left alone.
    Bytes tx = Bytes(REGION_SIZE, 0xEE);
    Bytes work = Bytes(REGION_SIZE, 0xEE);

    // The data goes after the header, as a sender lays it out; the return is the block's whole
    // length, or 0 when block_build refuses.
    uint16_t build(const Bytes& data, uint8_t number, bool last) {
        std::copy(data.begin(), data.end(), tx.begin() + BLOCK_HEADER);
        return block_build(tx.data(), uint16_t(data.size()), number, last, work.data());
    }
    Bytes sent(uint16_t length) const { return Bytes(tx.begin(), tx.begin() + length); }
};

TEST_F(BlockBuild, FirstBlockOfAbc) {
    ASSERT_EQ(build({0x61, 0x62, 0x63}, 1, false), 9);
    EXPECT_EQ(sent(9), (Bytes{0x09, 0x00, 0x01, 0x01, 0x61, 0x62, 0x63, 0x17, 0x30}));
}

TEST_F(BlockBuild, EmptyLastBlock) {
    ASSERT_EQ(build({}, 1, true), 6);
    EXPECT_EQ(sent(6), (Bytes{0x06, 0x00, 0x05, 0x01, 0x2A, 0x18}));
}

// 8192 equal bytes compress to four code bytes, so the block is 6 + 4 = 10 bytes; the two passes
// differ in the flags byte only by the last-block mark.
TEST_F(BlockBuild, RunOf8192IsATenByteCompressedBlock) {
    for (bool last : {false, true}) {
        ASSERT_EQ(build(Bytes(8192, 'z'), 2, last), 10);
        EXPECT_EQ(tx[2], last ? 7 : 3);
        EXPECT_EQ(Bytes(tx.begin() + 4, tx.begin() + 8), (Bytes{0xBB, 0x00, 0x20, 'z'}));
        EXPECT_EQ(block_crc(CRC_VERIFY, 10, tx.data()), 0);
    }
}

// Four 'a' code to as many bytes as they are, so the data stays raw: 6 + 4 = 10 bytes.
TEST_F(BlockBuild, CodeAsLongAsTheDataGoesRaw) {
    for (bool last : {false, true}) {
        ASSERT_EQ(build({'a', 'a', 'a', 'a'}, 9, last), 10);
        EXPECT_EQ(tx[2], last ? 5 : 1);
        EXPECT_EQ(sent(8), (Bytes{0x0A, 0x00, tx[2], 0x09, 'a', 'a', 'a', 'a'}));
    }
}

// Six bytes code to five, so the code is sent in their place: 6 + 5 = 11 bytes.
TEST_F(BlockBuild, ShorterCodeReplacesTheData) {
    ASSERT_EQ(build({'a', 'a', 'a', 'a', 'a', 'b'}, 4, false), 11);
    EXPECT_EQ(sent(9), (Bytes{0x0B, 0x00, 0x03, 0x04, 0xBB, 0x05, 0x00, 0x61, 0x62}));
    EXPECT_EQ(block_crc(CRC_VERIFY, 11, tx.data()), 0);
}

// Random bytes do not compress: 8192 + 6 = 8198, stored low byte first as 0x06, 0x20.
TEST_F(BlockBuild, LargestRawBlockIs8198Bytes) {
    const Bytes noise = random_bytes<Bytes>(8192, 7);
    const uint16_t length = build(noise, 200, false);
    ASSERT_EQ(length, 8198);
    EXPECT_EQ(tx[0], 0x06);
    EXPECT_EQ(tx[1], 0x20);
    EXPECT_EQ(tx[2], BLOCK_DATA);
    EXPECT_EQ(Bytes(tx.begin() + 4, tx.begin() + 8196), noise);
    EXPECT_EQ(block_crc(CRC_VERIFY, length, tx.data()), 0);
}

TEST_F(BlockBuild, RefusesMoreThan8192BytesAndWritesNothing) {
    const Bytes before = tx;
    EXPECT_EQ(block_build(tx.data(), 8193, 1, false, work.data()), 0);
    EXPECT_EQ(tx, before);
}

// Only the low byte of the number goes into the block, and block_check compares it the same way:
// an expected 256 matches a stored 0, and 255 no longer does.
TEST_F(BlockBuild, NumberWrapsFrom255To0) {
    BlockView view{};
    build({'x'}, uint8_t(255), false);
    EXPECT_EQ(tx[3], 255);
    EXPECT_EQ(block_check(tx.data(), 255, &view), BLOCK_GOOD);
    build({'x'}, uint8_t(256), false);
    EXPECT_EQ(tx[3], 0);
    EXPECT_EQ(block_check(tx.data(), 256, &view), BLOCK_GOOD);
    EXPECT_EQ(block_check(tx.data(), 255, &view), BLOCK_BAD_NUMBER);
}

TEST_F(BlockBuild, CheckTakesBuiltBlocksApart) {
    struct Case {
        Bytes data;
        bool last;
        bool compressed;
    };
    // A raw block, an empty last block, a compressed last block and a compressed block of the
    // largest size.
    const Case cases[] = {
        {{'a', 'b', 'c'}, false, false},
        {{}, true, false},
        {Bytes(500, 0xBB), true, true},
        {Bytes(8192, 0), false, true},
    };
    for (const Case& c : cases) {
        build(c.data, 17, c.last);
        BlockView view{};
        ASSERT_EQ(block_check(tx.data(), 17, &view), BLOCK_GOOD);
        EXPECT_EQ(view.data, tx.data() + 4);
        EXPECT_EQ(view.compressed, c.compressed);
        EXPECT_EQ(view.eof, c.last);
        Bytes back(view.data, view.data + view.data_length);
        if (view.compressed) {
            back.assign(REGION_SIZE, 0);
            back.resize(expand(view.data_length, view.data, back.data(), back.size()));
        }
        EXPECT_EQ(back, c.data);
    }
}

// A received block in an rx region of the real size.
class BlockCheckTest : public ::testing::Test {
protected:
    Bytes rx = Bytes(REGION_SIZE, 0);
    BlockView view{};

    void put(const Bytes& block) { std::memcpy(rx.data(), block.data(), block.size()); }
};

TEST_F(BlockCheckTest, RefusesDamageAndWrongNumbers) {
    const Bytes good{0x09, 0x00, 0x01, 0x01, 0x61, 0x62, 0x63, 0x17, 0x30};
    put(good);
    EXPECT_EQ(block_check(rx.data(), 1, &view), BLOCK_GOOD);
    EXPECT_EQ(view.data_length, 3);
    EXPECT_FALSE(view.compressed);
    EXPECT_FALSE(view.eof);
    // The previous block again, or one ahead.
    EXPECT_EQ(block_check(rx.data(), 2, &view), BLOCK_BAD_NUMBER);
    EXPECT_EQ(block_check(rx.data(), 0, &view), BLOCK_BAD_NUMBER);
    // From the flags byte on, a single flipped bit anywhere in the block must show as a CRC
    // failure.
    for (size_t i = 2; i < good.size(); ++i) {
        Bytes bad = good;
        bad[i] ^= 0x20;
        put(bad);
        EXPECT_EQ(block_check(rx.data(), 1, &view), BLOCK_BAD_CRC) << i;
    }
}

TEST_F(BlockCheckTest, RefusesLengthsNoBlockHas) {
    // Lengths below 6, the size of an empty block, or above the largest block.
    for (uint16_t length : {0, 1, 5, 9217, 0xFFFF}) {
        put({uint8_t(length), uint8_t(length >> 8), 0x01, 0x01});
        EXPECT_EQ(block_check(rx.data(), 1, &view), BLOCK_BAD_LENGTH) << length;
    }
}

TEST_F(BlockCheckTest, AcceptsTheLargestLength) {
    rx[0] = uint8_t(BLOCK_MAX_LENGTH);
    rx[1] = uint8_t(BLOCK_MAX_LENGTH >> 8);
    rx[2] = BLOCK_DATA | BLOCK_EOF;
    rx[3] = 3;
    // Fills in the CRC over the whole length, so that only the length itself is on trial.
    block_crc(CRC_COMPUTE, BLOCK_MAX_LENGTH, rx.data());
    ASSERT_EQ(block_check(rx.data(), 3, &view), BLOCK_GOOD);
    EXPECT_EQ(view.data_length, BLOCK_MAX_LENGTH - 6);
    EXPECT_TRUE(view.eof);
}

TEST_F(BlockCheckTest, ActsOnCompressedAndEofOnly) {
    // Flags 6: BLOCK_DATA missing; the receiver does not test it.
    put({0x0A, 0x00, 0x06, 0x01, 0xBB, 0x03, 0x00, 0x41});
    block_crc(CRC_COMPUTE, 10, rx.data());
    ASSERT_EQ(block_check(rx.data(), 1, &view), BLOCK_GOOD);
    EXPECT_TRUE(view.compressed);
    EXPECT_TRUE(view.eof);
}

}  // namespace
