// What the send fuzz target plays: the file to send, and the other side's
// replies, each timed from what the sender itself puts on the line.
//
// Input: a 16-bit word, low byte first. Its low 15 bits modulo
// (SEND_MAX_FILE + 1) are the size of the file's own bytes, which stand at
// the end of the input (as many as there are). With bit 15 set, SEND_FILL
// more bytes follow them in the file, each a copy of the last one (0 when
// there is none): a long file that stays cheap on the line, long enough for
// the block length to reach its top of 8,192 (sixteen blocks ACKed at once).
// The script lies between the word and the file's own bytes, so it keeps its
// place when the file's size changes.
//
// The script is a list of replies, each a 3-byte header and its bytes: the
// anchor, the delay, and the count of bytes that follow (a reply cut short
// by the end of the script carries what is there). anchor % 3 says when the
// bytes arrive:
//   REPLY_AFTER_PREVIOUS  delay × 40 ms after the previous reply (the first
//                         counts from REPLY_START_MS, when the port is open);
//   REPLY_TO_OUTPUT       delay × 40 ms after the sender's next output is out:
//                         a handshake byte, or a whole block;
//   REPLY_DURING_OUTPUT   while that output goes out: the transmitter holds
//                         at (anchor / 3) / 86 of it for delay × 10 ms, and
//                         the bytes arrive halfway through the hold, before
//                         the flush that follows a block.
// "Next output" is the first one that ends (or reaches the hold's place) at
// or after the previous reply's time, so replies stay in order. A delay
// reaches 10.2 s, past the sender's 4.9 s read timeout; a hold at most
// 2.55 s, within the transmit timeout, so a block always goes out whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

constexpr size_t SEND_MAX_FILE = 4096;
constexpr size_t SEND_FILL = 73728;
constexpr uint16_t SEND_LONG = 0x8000;
constexpr uint64_t REPLY_START_MS = 600;
constexpr uint64_t REPLY_DELAY_UNIT_MS = 40;
constexpr uint64_t REPLY_HOLD_UNIT_MS = 10;
constexpr size_t REPLY_MAX_ENTRIES = 128;
constexpr unsigned REPLY_HOLD_PLACES = 86;  // 255 / 3 + 1

enum ReplyAnchor : uint8_t {
    REPLY_AFTER_PREVIOUS = 0,
    REPLY_TO_OUTPUT = 1,
    REPLY_DURING_OUTPUT = 2,
};

struct Reply {
    ReplyAnchor anchor;
    unsigned place;     // REPLY_DURING_OUTPUT: eighty-sixths of the output
    uint64_t delay_ms;  // the hold's length for REPLY_DURING_OUTPUT
    std::vector<uint8_t> bytes;
};

struct SendCase {
    std::vector<uint8_t> file;
    std::vector<Reply> replies;  // at most REPLY_MAX_ENTRIES; the rest is ignored
};

inline SendCase send_case_parse(const uint8_t* data, size_t size) {
    SendCase c;
    if (size < 2) return c;
    const uint16_t word = uint16_t(data[0] | data[1] << 8);
    size_t file_size = size_t(word & ~SEND_LONG) % (SEND_MAX_FILE + 1);
    if (file_size > size - 2) file_size = size - 2;
    const size_t end = size - file_size;
    c.file.assign(data + end, data + size);
    if ((word & SEND_LONG) != 0)
        c.file.resize(c.file.size() + SEND_FILL, c.file.empty() ? 0 : c.file.back());
    size_t pos = 2;
    while (pos + 3 <= end && c.replies.size() < REPLY_MAX_ENTRIES) {
        const uint8_t anchor = data[pos];
        const uint8_t delay = data[pos + 1];
        size_t count = data[pos + 2];
        pos += 3;
        if (count > end - pos) count = end - pos;
        Reply r{ReplyAnchor(anchor % 3), anchor / 3u, 0,
                std::vector<uint8_t>(data + pos, data + pos + count)};
        r.delay_ms =
            delay * (r.anchor == REPLY_DURING_OUTPUT ? REPLY_HOLD_UNIT_MS : REPLY_DELAY_UNIT_MS);
        c.replies.push_back(std::move(r));
        pos += count;
    }
    return c;
}

// The inverse, for making seeds. Replies of more than 255 bytes are cut.
struct SendCaseBuilder {
    std::vector<uint8_t> script;

    SendCaseBuilder& add(ReplyAnchor anchor, uint8_t delay, const std::vector<uint8_t>& bytes,
                         uint8_t place = 0) {
        const size_t count = bytes.size() < 255 ? bytes.size() : 255;
        script.push_back(uint8_t(place * 3 + anchor));
        script.push_back(delay);
        script.push_back(uint8_t(count));
        script.insert(script.end(), bytes.begin(), bytes.begin() + long(count));
        return *this;
    }
    SendCaseBuilder& after(uint8_t delay, const std::vector<uint8_t>& bytes) {
        return add(REPLY_AFTER_PREVIOUS, delay, bytes);
    }
    SendCaseBuilder& reply(uint8_t delay, const std::vector<uint8_t>& bytes) {
        return add(REPLY_TO_OUTPUT, delay, bytes);
    }
    SendCaseBuilder& during(uint8_t place, uint8_t hold, const std::vector<uint8_t>& bytes) {
        return add(REPLY_DURING_OUTPUT, hold, bytes, place);
    }

    // The file's own bytes (at most SEND_MAX_FILE), and the fill behind
    // them when long is set.
    std::vector<uint8_t> with_file(const std::vector<uint8_t>& file, bool long_file = false) const {
        const uint16_t word = uint16_t(file.size() | (long_file ? SEND_LONG : 0));
        // Room made first: growing a two-byte vector by insert draws a false
        // -Warray-bounds from GCC 12 in an optimized build.
        std::vector<uint8_t> input;
        input.reserve(2 + script.size() + file.size());
        input.push_back(uint8_t(word));
        input.push_back(uint8_t(word >> 8));
        input.insert(input.end(), script.begin(), script.end());
        input.insert(input.end(), file.begin(), file.end());
        return input;
    }
};
