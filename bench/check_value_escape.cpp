// How often a block damaged on the line still passes the check value, next
// to what a 16-bit CRC (CCITT polynomial 1021h) would let through for the
// same damage. Blocks are built as the sender builds them, from random data;
// the damage is random bit flips, bit bursts and bytes replaced by noise,
// anywhere in the block. The receiver's view decides: a damaged length field
// that makes the block shorter is verified over that shorter span (a longer
// one never completes, as the sender sends nothing more until it has a
// reply).
//
//   karven_check_escape [--trials N] [--seed S]
//
// Prints a markdown table: for each block length and kind of damage the
// fraction of damaged blocks that pass.
#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codec/crc.h"
#include "protocol/block.h"

namespace {

using Rng = std::mt19937_64;

enum DamageKind { FLIPS, BIT_BURST, BYTE_BURST, LENGTH_FLIP };

struct Damage {
    DamageKind kind;
    unsigned size;  // flips, burst bits or burst bytes
};

// One damaged byte: its offset in the block and the bits that changed.
struct ByteError {
    uint16_t offset;
    uint8_t mask;
};
using Errors = std::vector<ByteError>;

// CRC-16, CCITT polynomial, most significant bit first, initial value FFFFh.
struct Crc16 {
    uint16_t table[256];
    Crc16() {
        for (unsigned v = 0; v < 256; ++v) {
            uint16_t r = uint16_t(v << 8);
            for (int i = 0; i < 8; ++i) r = uint16_t(r & 0x8000 ? (r << 1) ^ 0x1021 : r << 1);
            table[v] = r;
        }
    }
    uint16_t step(uint16_t crc, uint8_t byte) const {
        return uint16_t((crc << 8) ^ table[((crc >> 8) ^ byte) & 0xFF]);
    }
    uint16_t over(const uint8_t* data, size_t n) const {
        uint16_t crc = 0xFFFF;
        for (size_t i = 0; i < n; ++i) crc = step(crc, data[i]);
        return crc;
    }
};
const Crc16 crc16;

// A block as the sender sends it, with what a fast test of damage needs:
// the running check value after each covered byte, and for the CRC the
// change to the remainder that each single flipped bit makes (the CRC is
// linear, so damage passes when the changes cancel the check field's).
class Subject {
public:
    explicit Subject(uint16_t data_length) : data_length_(data_length) {}

    void refill(Rng& rng) {
        block_.assign(size_t(data_length_) + BLOCK_OVERHEAD + 4, 0);
        for (uint16_t i = 0; i < data_length_; ++i) block_[BLOCK_HEADER + i] = uint8_t(rng());
        std::vector<uint8_t> work(size_t(data_length_) + 4);
        length_ = block_build(block_.data(), data_length_, uint8_t(rng()), false, work.data());
        block_.resize(length_);
        const uint16_t covered = uint16_t(length_ - 2);
        prefix_.assign(covered + 1u, 0);
        for (uint16_t i = 0; i < covered; ++i) {
            prefix_[i + 1u] = std::rotl(uint16_t(prefix_[i] + block_[i]), (covered - i) % 8);
        }
        crc_block_ = block_;
        const uint16_t crc = crc16.over(crc_block_.data(), covered);
        crc_block_[covered] = uint8_t(crc);
        crc_block_[covered + 1u] = uint8_t(crc >> 8);
        if (syndrome_.size() != covered) {
            syndrome_.assign(covered, {});
            for (int bit = 0; bit < 8; ++bit) {
                uint16_t r = crc16.table[1u << bit];
                for (int i = covered - 1; i >= 0; --i) {
                    syndrome_[size_t(i)][bit] = r;
                    r = uint16_t((r << 8) ^ crc16.table[r >> 8]);
                }
            }
        }
    }

    uint16_t length() const { return length_; }
    const std::vector<uint8_t>& bytes(bool crc) const { return crc ? crc_block_ : block_; }

    // Whether the block, damaged so, passes the add-and-rotate check value.
    bool passes_sum(const Errors& errors) const {
        if (errors.front().offset < 2) return passes_whole(errors, false);
        const uint16_t covered = uint16_t(length_ - 2);
        size_t e = 0;
        uint16_t i = errors.front().offset;
        if (i >= covered) return false;  // only the check field changed
        uint16_t sum = prefix_[i];
        uint16_t last = i;
        for (; e < errors.size() && errors[e].offset < covered; ++e) last = errors[e].offset;
        for (size_t k = 0; i <= last; ++i) {
            uint8_t byte = block_[i];
            if (errors[k].offset == i) byte ^= errors[k++].mask;
            sum = std::rotl(uint16_t(sum + byte), (covered - i) % 8);
        }
        if (e == errors.size()) return sum == prefix_[last + 1u];
        // The check field is damaged too: carry on to its end.
        for (; i < covered; ++i) sum = std::rotl(uint16_t(sum + block_[i]), (covered - i) % 8);
        uint16_t stored = uint16_t(block_[covered] | block_[covered + 1u] << 8);
        for (; e < errors.size(); ++e) {
            stored ^= uint16_t(errors[e].mask << (errors[e].offset == covered ? 0 : 8));
        }
        return sum == stored;
    }

    // The same for a block that carries the CRC-16 in place of the sum.
    bool passes_crc(const Errors& errors) const {
        if (errors.front().offset < 2) return passes_whole(errors, true);
        const uint16_t covered = uint16_t(length_ - 2);
        uint16_t change = 0;
        uint16_t field = 0;
        for (const ByteError& e : errors) {
            if (e.offset >= covered) {
                field ^= uint16_t(e.mask << (e.offset == covered ? 0 : 8));
                continue;
            }
            for (unsigned m = e.mask; m != 0; m &= m - 1) {
                change ^= syndrome_[e.offset][std::countr_zero(m)];
            }
        }
        return change == field;
    }

    // Checked the slow way, as the receiver does: from the length field the
    // damaged block carries.
    bool passes_whole(const Errors& errors, bool crc) const {
        std::vector<uint8_t> copy = crc ? crc_block_ : block_;
        for (const ByteError& e : errors) copy[e.offset] ^= e.mask;
        const uint16_t seen = uint16_t(copy[0] | copy[1] << 8);
        if (seen < BLOCK_OVERHEAD || seen > length_) return false;
        if (!crc) return block_crc(CRC_VERIFY, seen, copy.data()) == 0;
        const uint16_t stored = uint16_t(copy[seen - 2u] | copy[seen - 1u] << 8);
        return crc16.over(copy.data(), seen - 2u) == stored;
    }

private:
    uint16_t data_length_;
    uint16_t length_ = 0;
    std::vector<uint8_t> block_;
    std::vector<uint8_t> crc_block_;
    std::vector<uint16_t> prefix_;
    std::vector<std::array<uint16_t, 8>> syndrome_;
};

// Adds a flip of bit `bit` of the block (bit 0 of byte 0 first on the wire).
void flip(Errors& errors, uint32_t bit) {
    const uint16_t offset = uint16_t(bit / 8);
    const uint8_t mask = uint8_t(1u << (bit % 8));
    for (ByteError& e : errors) {
        if (e.offset == offset) {
            e.mask ^= mask;
            return;
        }
    }
    errors.push_back({offset, mask});
}

// Damage of one kind at a random place, sorted by offset; never empty.
void draw(const Damage& d, uint16_t length, Rng& rng, Errors& errors) {
    const uint32_t bits = uint32_t(length) * 8;
    do {
        errors.clear();
        switch (d.kind) {
        case FLIPS:
            for (unsigned k = 0; k < d.size;) {
                const uint32_t bit = uint32_t(rng() % bits);
                bool taken = false;
                for (const ByteError& e : errors) {
                    taken |= e.offset == bit / 8 && (e.mask >> (bit % 8) & 1);
                }
                if (taken) continue;
                flip(errors, bit);
                ++k;
            }
            break;
        case BIT_BURST: {
            // First and last bit wrong, those between at random.
            const uint32_t start = uint32_t(rng() % (bits - d.size + 1));
            flip(errors, start);
            flip(errors, start + d.size - 1);
            uint64_t coin = rng();
            for (unsigned b = 1; b + 1 < d.size; ++b) {
                if (b % 64 == 0) coin = rng();
                if (coin >> (b % 64) & 1) flip(errors, start + b);
            }
            break;
        }
        case BYTE_BURST: {
            const uint16_t start = uint16_t(rng() % (length - d.size + 1));
            for (unsigned b = 0; b < d.size; ++b)
                errors.push_back({uint16_t(start + b), uint8_t(rng())});
            break;
        }
        case LENGTH_FLIP: flip(errors, uint32_t(rng() % 16)); break;
        }
        std::erase_if(errors, [](const ByteError& e) { return e.mask == 0; });
    } while (errors.empty());
    std::sort(errors.begin(), errors.end(),
              [](const ByteError& a, const ByteError& b) { return a.offset < b.offset; });
}

std::string damage_name(const Damage& d) {
    switch (d.kind) {
    case FLIPS: return std::to_string(d.size) + (d.size == 1 ? " bit flipped" : " bits flipped");
    case BIT_BURST: return "burst of " + std::to_string(d.size) + " bits";
    case BYTE_BURST:
        return std::to_string(d.size) + (d.size == 1 ? " byte" : " bytes") + " of noise";
    case LENGTH_FLIP: return "1 bit of the length field";
    }
    return "";
}

std::string fraction(uint64_t passed, uint64_t trials) {
    char text[64];
    if (passed == 0) {
        // No pass seen: the 95% upper bound (rule of three).
        std::snprintf(text, sizeof text, "0 (< %.1e)", 3.0 / double(trials));
    } else {
        const double f = double(passed) / double(trials);
        std::snprintf(text, sizeof text, "%.2e (1 in %.0f)", f, 1.0 / f);
    }
    return text;
}

// Damage of the covered bytes, with the check field changed to match it: a
// block that must pass. `crc` picks the CRC-16 block.
void make_passing(const Subject& s, bool crc, Rng& rng, Errors& errors) {
    draw({BYTE_BURST, 3}, uint16_t(s.length() - 4), rng, errors);
    for (ByteError& e : errors) e.offset = uint16_t(e.offset + 2);  // keep the length field
    std::vector<uint8_t> copy = s.bytes(crc);
    for (const ByteError& e : errors) copy[e.offset] ^= e.mask;
    const uint16_t covered = uint16_t(s.length() - 2);
    const uint16_t now =
        crc ? crc16.over(copy.data(), covered) : block_crc(CRC_COMPUTE, s.length(), copy.data());
    const uint16_t was = uint16_t(s.bytes(crc)[covered] | s.bytes(crc)[covered + 1u] << 8);
    const uint16_t change = uint16_t(now ^ was);
    if (uint8_t(change) != 0) errors.push_back({covered, uint8_t(change)});
    if (uint8_t(change >> 8) != 0) errors.push_back({uint16_t(covered + 1), uint8_t(change >> 8)});
}

// The fast tests must say what the receiver would say, both ways.
bool self_check(Rng& rng) {
    const Damage kinds[] = {{FLIPS, 1},      {FLIPS, 2},      {FLIPS, 3},
                            {BIT_BURST, 24}, {BYTE_BURST, 4}, {LENGTH_FLIP, 1}};
    Errors errors;
    for (uint16_t data_length : {uint16_t(10), uint16_t(64), uint16_t(512)}) {
        Subject s(data_length);
        for (int round = 0; round < 200; ++round) {
            s.refill(rng);
            for (const Damage& d : kinds) {
                for (int t = 0; t < 50; ++t) {
                    draw(d, s.length(), rng, errors);
                    if (s.passes_sum(errors) != s.passes_whole(errors, false) ||
                        s.passes_crc(errors) != s.passes_whole(errors, true)) {
                        return false;
                    }
                }
            }
            for (bool crc : {false, true}) {
                make_passing(s, crc, rng, errors);
                if (!(crc ? s.passes_crc(errors) : s.passes_sum(errors))) return false;
                if (!s.passes_whole(errors, crc)) return false;
            }
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    uint64_t trials = 1000000;
    uint64_t seed = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--trials") == 0 && i + 1 < argc) {
            trials = std::strtoull(argv[++i], nullptr, 10);
        } else if (std::strcmp(argv[i], "--seed") == 0 && i + 1 < argc) {
            seed = std::strtoull(argv[++i], nullptr, 10);
        } else {
            std::fprintf(stderr, "usage: karven_check_escape [--trials N] [--seed S]\n");
            return 2;
        }
    }
    if (trials == 0) trials = 1;
    Rng rng(seed);
    if (!self_check(rng)) {
        std::fprintf(stderr, "karven_check_escape: the fast tests disagree with a full check\n");
        return 1;
    }
    const Damage damages[] = {{FLIPS, 1},       {FLIPS, 2},       {FLIPS, 3},      {FLIPS, 4},
                              {FLIPS, 6},       {FLIPS, 8},       {FLIPS, 16},     {BIT_BURST, 16},
                              {BIT_BURST, 17},  {BIT_BURST, 32},  {BIT_BURST, 64}, {BYTE_BURST, 2},
                              {BYTE_BURST, 16}, {BYTE_BURST, 64}, {LENGTH_FLIP, 1}};
    std::printf("Random data, %" PRIu64 " damaged blocks a cell, seed %" PRIu64 ".\n\n", trials,
                seed);
    std::printf("| Block bytes | Damage | Check value passes | CRC-16 passes |\n");
    std::printf("|---:|---|---|---|\n");
    const auto start = std::chrono::steady_clock::now();
    Errors errors;
    for (uint16_t data_length : {uint16_t(64), uint16_t(512), uint16_t(8192)}) {
        Subject subject(data_length);
        for (const Damage& d : damages) {
            uint64_t sum_passes = 0;
            uint64_t crc_passes = 0;
            for (uint64_t t = 0; t < trials; ++t) {
                if (d.kind == LENGTH_FLIP) {
                    // Each of the sixteen bits in turn: what follows depends
                    // on the data alone, so each block serves sixteen times.
                    if (t % 16 == 0) subject.refill(rng);
                    errors.assign(1, {uint16_t(t % 16 / 8), uint8_t(1u << (t % 8))});
                } else {
                    if (t % 256 == 0) subject.refill(rng);
                    draw(d, subject.length(), rng, errors);
                }
                sum_passes += subject.passes_sum(errors);
                crc_passes += subject.passes_crc(errors);
            }
            std::printf("| %u | %s | %s | %s |\n", unsigned(subject.length()),
                        damage_name(d).c_str(), fraction(sum_passes, trials).c_str(),
                        fraction(crc_passes, trials).c_str());
            std::fflush(stdout);
        }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("\n%.0f s\n", seconds);
    return 0;
}
