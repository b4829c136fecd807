/*
 * Checks the run-length codec. compress turns data into literals and 4-byte records (sentinel,
 * 16-bit little-endian count, value), or gives RLE_NO_GAIN when the code would outgrow the data.
 * expand and rle_expanded_size read such code back under a destination limit. Table cases pin
 * exact bytes and overruns, and buffers sized to the limit let AddressSanitizer catch stray
 * writes. A seeded random round trip checks compress against model_code_length and expand against
 * the original.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "codec/rle.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes repeat(size_t count, uint8_t value) { return Bytes(count, value); }

// Byte i is i modulo 256, so counting(187) holds 00h to BAh with no BBh, while counting(188) ends
// with one BBh and so costs 187 + 4 = 191 bytes.
Bytes counting(size_t count) {
    Bytes data(count);
    for (size_t i = 0; i < count; ++i) data[i] = uint8_t(i);
    return data;
}

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// dst is exactly as large as compress may need, so a write past it is an
// AddressSanitizer error.
struct Compressed {
    uint16_t result;
    Bytes dst;
};

Compressed run_compress(const Bytes& data) {
    // The 0xEE fill shows which dst bytes compress left unwritten.
    Compressed c{0, Bytes(data.size() + 4, 0xEE)};
    c.result = compress(uint16_t(data.size()), data.data(), c.dst.data());
    return c;
}

// The code length compress should reach, worked out from the data's maximal
// runs: a run of two or more, or any run of BBh, is a 4-byte record; a lone
// other byte is a literal.
size_t model_code_length(const Bytes& data) {
    size_t total = 0;
    for (size_t i = 0; i < data.size();) {
        size_t run = 1;
        while (i + run < data.size() && data[i + run] == data[i]) ++run;
        // Worked: "aaab" is a run of three, 4 bytes, then b, 1 byte, 5 in all; that is more than
        // its 4 data bytes, so compress must refuse.
        total += (run >= 2 || data[i] == RLE_SENTINEL) ? 4 : 1;
        i += run;
    }
    return total;
}

struct CompressCase {
    const char* name;
    Bytes data;
    uint16_t result;
    Bytes code;  // checked when result is not RLE_NO_GAIN
};

const Bytes NO_CODE;

// An equal length still counts as a gain: "ab" stays two literals and "aaaa" becomes one record,
// while "aa" would need 4 bytes for 2. Counts are little-endian: 8192 zeros give 00h 20h.
std::vector<CompressCase> compress_cases() {
    return {
        {"empty", {}, 0, {}},
        {"aaaaab", bytes_of("aaaaab"), 5, {0xBB, 0x05, 0x00, 0x61, 0x62}},
        {"ab_as_long_as_data", bytes_of("ab"), 2, {0x61, 0x62}},
        {"aaaa_as_long_as_data", bytes_of("aaaa"), 4, {0xBB, 0x04, 0x00, 0x61}},
        {"aaab", bytes_of("aaab"), RLE_NO_GAIN, NO_CODE},
        {"aa", bytes_of("aa"), RLE_NO_GAIN, NO_CODE},
        {"aab", bytes_of("aab"), RLE_NO_GAIN, NO_CODE},
        {"three_equal", repeat(3, 0x00), RLE_NO_GAIN, NO_CODE},
        {"single_sentinel", {0xBB}, RLE_NO_GAIN, NO_CODE},
        {"abbbbbbba", bytes_of("abbbbbbba"), 6, {0x61, 0xBB, 0x07, 0x00, 0x62, 0x61}},
        {"run_at_end", bytes_of("abcdddddd"), 7, {0x61, 0x62, 0x63, 0xBB, 0x06, 0x00, 0x64}},
        {"sentinel_run_between_literals",
         join({bytes_of("ab"), repeat(5, 0xBB), bytes_of("cd")}),
         8,
         {0x61, 0x62, 0xBB, 0x05, 0x00, 0xBB, 0x63, 0x64}},
        {"counting_187", counting(187), 187, counting(187)},
        {"counting_188", counting(188), RLE_NO_GAIN, NO_CODE},
        {"zeros_8192", repeat(8192, 0), 4, {0xBB, 0x00, 0x20, 0x00}},
        {"zeros_8191", repeat(8191, 0), 4, {0xBB, 0xFF, 0x1F, 0x00}},
        {"run_of_65535", repeat(65535, 'x'), 4, {0xBB, 0xFF, 0xFF, 'x'}},
        // The code passes the data's length by the full 4 bytes on the last
        // record: dst's length + 4 is all used.
        {"gives_up_at_length_plus_4", join({repeat(8, 'a'), bytes_of("bbccddee")}), RLE_NO_GAIN,
         NO_CODE},
    };
}

class CompressTable : public ::testing::TestWithParam<CompressCase> {};

TEST_P(CompressTable, GivesTheCode) {
    const CompressCase& c = GetParam();
    Compressed out = run_compress(c.data);
    ASSERT_EQ(out.result, c.result);
    if (c.result == RLE_NO_GAIN) return;
    EXPECT_EQ(Bytes(out.dst.begin(), out.dst.begin() + c.result), c.code);
    // Nothing beyond the code is written.
    for (size_t i = c.result; i < out.dst.size(); ++i) ASSERT_EQ(out.dst[i], 0xEE) << i;
}

INSTANTIATE_TEST_SUITE_P(Rle, CompressTable, ::testing::ValuesIn(compress_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Only two bytes of "xaa" are passed, so the a lying after them in memory must not join a run;
// both stay literals.
TEST(Compress, LastByteIsALiteralWhateverFollowsItInMemory) {
    const Bytes memory = bytes_of("xaa");
    Bytes dst(2 + 4);
    ASSERT_EQ(compress(2, memory.data(), dst.data()), 2);
    EXPECT_EQ(dst[0], 'x');
    EXPECT_EQ(dst[1], 'a');
}

struct ExpandCase {
    const char* name;
    Bytes code;
    size_t dst_size;
    uint16_t result;
    Bytes written;  // what dst starts with afterwards; the rest stays untouched
};

// A record's whole count is checked before any copy, so record_overruns_destination writes
// nothing. Literals go out one by one, so a failing code can leave a prefix in dst. A count of 0
// writes nothing and is no error. An expansion of 65535 is refused even with room.
std::vector<ExpandCase> expand_cases() {
    return {
        {"empty", {}, 16, 0, {}},
        {"aaaaab", {0xBB, 0x05, 0x00, 0x61, 0x62}, 6, 6, bytes_of("aaaaab")},
        {"two_records_aabb",
         {0xBB, 0x02, 0x00, 0x61, 0xBB, 0x02, 0x00, 0x62},
         4,
         4,
         bytes_of("aabb")},
        {"sentinel_between_literals",
         {0x61, 0xBB, 0x01, 0x00, 0xBB, 0x62},
         3,
         3,
         {0x61, 0xBB, 0x62}},
        {"count_0_writes_nothing", {0x61, 0xBB, 0x00, 0x00, 0x7A, 0x62}, 2, 2, bytes_of("ab")},
        {"count_0_at_full_destination", {0x61, 0xBB, 0x00, 0x00, 0x7A}, 1, 1, bytes_of("a")},
        {"record_fills_destination", {0xBB, 0x00, 0x10, 0x61}, 4096, 4096, repeat(4096, 'a')},
        {"record_overruns_destination", {0xBB, 0x01, 0x10, 0x61}, 4096, RLE_BAD_CODE, {}},
        {"literal_overruns_destination", bytes_of("abc"), 2, RLE_BAD_CODE, bytes_of("ab")},
        {"literal_after_full_record",
         {0xBB, 0x02, 0x00, 0x61, 0x62},
         2,
         RLE_BAD_CODE,
         bytes_of("aa")},
        {"ends_after_sentinel", {0x61, 0xBB}, 16, RLE_BAD_CODE, bytes_of("a")},
        {"ends_inside_count", {0x61, 0xBB, 0x05}, 16, RLE_BAD_CODE, bytes_of("a")},
        {"ends_before_value", {0x61, 0xBB, 0x05, 0x00}, 16, RLE_BAD_CODE, bytes_of("a")},
        {"largest_expansion", {0xBB, 0xFE, 0xFF, 0x00}, 65534, 65534, repeat(65534, 0)},
        {"expansion_of_65535_is_refused", {0xBB, 0xFF, 0xFF, 0x00}, 65536, RLE_BAD_CODE, {}},
        {"max_code_8192", repeat(8192, 'x'), 8192, 8192, repeat(8192, 'x')},
        {"code_of_8193_refused_with_0", repeat(8193, 'x'), 9216, 0, {}},
    };
}

class ExpandTable : public ::testing::TestWithParam<ExpandCase> {};

// dst is a heap buffer of exactly dst_size bytes: a write past it is an
// AddressSanitizer error.
TEST_P(ExpandTable, WritesOnlyWhatFits) {
    const ExpandCase& c = GetParam();
    Bytes dst(c.dst_size, 0xEE);
    const uint16_t result = expand(uint16_t(c.code.size()), c.code.data(), dst.data(), dst.size());
    ASSERT_EQ(result, c.result);
    ASSERT_EQ(Bytes(dst.begin(), dst.begin() + c.written.size()), c.written);
    for (size_t i = c.written.size(); i < dst.size(); ++i) ASSERT_EQ(dst[i], 0xEE) << i;
}

TEST_P(ExpandTable, SizeCheckAgreesAndWritesNothing) {
    const ExpandCase& c = GetParam();
    // code_of_8193 gets 0 from expand, but the size check must give RLE_BAD_CODE for any code
    // longer than RLE_MAX_CODE; every other case must match expand.
    const uint16_t expected = c.code.size() > RLE_MAX_CODE ? RLE_BAD_CODE : c.result;
    EXPECT_EQ(rle_expanded_size(uint16_t(c.code.size()), c.code.data(), c.dst_size), expected);
}

INSTANTIATE_TEST_SUITE_P(Rle, ExpandTable, ::testing::ValuesIn(expand_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Two records already make 131070 bytes, past 65535, so even the first 8 code bytes are refused
// under a SIZE_MAX limit.
TEST(Expand, SizeCheckRefusesExpansionsPastAnyDestination) {
    // 2,048 records of 65,535 copies: far past 16 bits.
    Bytes code;
    for (int i = 0; i < 2048; ++i) code.insert(code.end(), {0xBB, 0xFF, 0xFF, 0x00});
    EXPECT_EQ(rle_expanded_size(uint16_t(code.size()), code.data(), SIZE_MAX), RLE_BAD_CODE);
    EXPECT_EQ(rle_expanded_size(8, code.data(), SIZE_MAX), RLE_BAD_CODE);
}

// Data with the shapes the codec meets: noise, long and short runs, BBh
// alone and in runs, text.
Bytes sample(std::mt19937& rng, size_t length) {
    Bytes data;
    data.reserve(length);
    // shape sets one pattern for the whole sample: 0 gives single random bytes, 1 makes every
    // value a run, 2 makes about a third of them runs, and 3 draws from a, b, space and BBh. About
    // one value in eight is forced to the sentinel. Runs are mostly 1 to 5 long, and one draw in
    // four allows up to 600.
    const int shape = int(rng() % 4);
    while (data.size() < length) {
        size_t room = length - data.size();
        uint8_t value = shape == 3 ? uint8_t("ab \xBB"[rng() % 4]) : uint8_t(rng());
        if (rng() % 8 == 0) value = RLE_SENTINEL;
        size_t run = 1;
        if (shape == 1 || (shape == 2 && rng() % 3 == 0))
            run = 1 + rng() % (rng() % 4 == 0 ? 600 : 5);
        // Clipping to room makes the sample exactly length bytes long.
        run = std::min(run, room);
        data.insert(data.end(), run, value);
    }
    return data;
}

TEST(RleRoundTrip, ExpandGivesBackEveryCodeCompressMakes) {
    std::mt19937 rng(20240607);
    const size_t lengths[] = {0, 1, 2, 3, 4, 5, 7, 8, 64, 187, 188, 511, 512, 4096, 8191, 8192};
    int coded = 0;
    for (int round = 0; round < 3000; ++round) {
        // The first 640 rounds cycle the 16 fixed lengths 40 times each, covering edges such as
        // 187/188 and 8191/8192; later rounds draw from 0 to 8192.
        const size_t length = round < 16 * 40 ? lengths[round % 16] : rng() % 8193;
        const Bytes data = sample(rng, length);
        SCOPED_TRACE(testing::Message() << "round " << round << " length " << length);

        const Compressed c = run_compress(data);
        const size_t model = model_code_length(data);
        // If the model's code is longer than the data, compress must refuse, and there is nothing
        // to expand.
        if (model > length) {
            ASSERT_EQ(c.result, RLE_NO_GAIN);
            continue;
        }
        ASSERT_EQ(c.result, model);
        ++coded;
        // back has one spare byte past length that must stay 0xEE, so an overrun of one byte shows
        // even without AddressSanitizer.
        Bytes back(length + 1, 0xEE);
        ASSERT_EQ(rle_expanded_size(c.result, c.dst.data(), length), length);
        ASSERT_EQ(expand(c.result, c.dst.data(), back.data(), length), length);
        ASSERT_TRUE(std::equal(data.begin(), data.end(), back.begin()));
        ASSERT_EQ(back[length], 0xEE);
        // One byte less room is an overrun, never a short result.
        if (length > 0) {
            ASSERT_EQ(rle_expanded_size(c.result, c.dst.data(), length - 1), RLE_BAD_CODE);
        }
    }
    // The samples must exercise the coding path, not only the refusals.
    EXPECT_GT(coded, 1000);
}

}  // namespace
