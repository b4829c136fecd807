// Writes the fuzz targets' seed corpus: karven_fuzz_seeds DIR fills DIR/rle,
// DIR/block and DIR/receive with inputs made by our own block builder and
// compressor, each a case the receiver meets on a real or a hostile line,
// DIR/send with files and the replies a sender meets, and DIR/telnet and
// DIR/netport with what a Telnet server may send us.
// The corpus kept in tests/fuzz/corpus is this program's output; to remake
// it, empty that folder and run the program on it.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "codec/rle.h"
#include "protocol/block.h"
#include "tests/fuzz/line_script.h"
#include "tests/fuzz/reply_script.h"
#include "tests/hostile/hostile_blocks.h"
#include "transfer/buffers.h"

namespace fs = std::filesystem;

namespace {

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes code_of(const Bytes& data) {
    Bytes code(data.size() + 4);
    uint16_t n = compress(uint16_t(data.size()), data.data(), code.data());
    code.resize(n == RLE_NO_GAIN ? 0 : n);
    return code;
}

Bytes text_file() {
    std::string s;
    for (int i = 0; i < 40; ++i) s += "Line " + std::to_string(i) + ":        indented\r\n";
    return text(s);
}

void write(const fs::path& dir, const std::string& name, const Bytes& bytes) {
    fs::create_directories(dir);
    std::ofstream(dir / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// rle: three bytes of destination size, then the code.
Bytes rle_seed(size_t dst_size, const Bytes& code) {
    return Bytes{uint8_t(dst_size), uint8_t(dst_size >> 8), uint8_t(dst_size >> 16)} + code;
}

void rle_seeds(const fs::path& dir) {
    Bytes counting(187);
    for (size_t i = 0; i < counting.size(); ++i) counting[i] = uint8_t(i);
    write(dir, "aaaaab", rle_seed(6, code_of(text("aaaaab"))));
    write(dir, "aaaaab_short_destination", rle_seed(5, code_of(text("aaaaab"))));
    write(dir, "zeros_8192", rle_seed(REGION_SIZE, code_of(repeat(0, 8192))));
    write(dir, "text", rle_seed(text_file().size(), code_of(text_file())));
    write(dir, "literals_0_to_186", rle_seed(187, counting));
    write(dir, "sentinels", rle_seed(64, {0xBB, 1, 0, 0xBB, 'a', 0xBB, 2, 0, 0xBB}));
    write(dir, "ends_inside_a_run", rle_seed(100, {'a', 0xBB, 5}));
    write(dir, "count_zero", rle_seed(100, {0xBB, 0, 0, 'x', 'y'}));
    write(dir, "run_past_work_area", rle_seed(REGION_SIZE, {0xBB, 0x60, 0xEA, 'A'}));
    write(dir, "runs_adding_up_past",
          rle_seed(REGION_SIZE, {0xBB, 0x88, 0x13, 1, 0xBB, 0x88, 0x13, 2}));
    write(dir, "largest_expansion", rle_seed(0x1FFFF, {0xBB, 0xFE, 0xFF, 7, 'z'}));
    write(dir, "code_longer_than_8192", rle_seed(REGION_SIZE, repeat('x', 8193)));
}

// block: control (bit 0 length field = size, bit 1 good check value), the
// expected number, the block.
Bytes block_seed(uint8_t control, uint8_t expected, const Bytes& block) {
    return Bytes{control, expected} + block;
}

void block_seeds(const fs::path& dir) {
    write(dir, "abc", block_seed(0, 1, good_block(text("abc"), 1, false)));
    write(dir, "empty_last", block_seed(0, 1, {0x06, 0x00, 0x05, 0x01, 0x2A, 0x18}));
    write(dir, "coded_512", block_seed(0, 2, good_block(repeat('q', 512), 2, false)));
    write(dir, "coded_text_last", block_seed(0, 9, good_block(text_file(), 9, true)));
    write(dir, "largest_raw", block_seed(0, 0, good_block(random_bytes<Bytes>(8192, 1), 0, true)));
    for (const HostileCode& c : hostile_codes())
        write(dir, c.name, block_seed(3, 1, sealed_block(c.flags, 1, c.code)));
    write(dir, "largest_length", block_seed(3, 4, sealed_block(1, 4, repeat(0x5A, 9210))));
    write(dir, "length_9217", block_seed(0, 1, {0x01, 0x24, 1, 1}));
    write(dir, "length_5", block_seed(0, 1, {0x05, 0x00, 1, 1, 0}));
}

// receive: a line script (tests/fuzz/line_script.h). The receiver meets the
// peer at the first NAK; the first block comes after the receiver's quiet
// spell that follows the handshake, as a sender's pause makes it; further
// chunks follow 40 ms apart.
constexpr uint8_t FIRST = 8;
constexpr uint8_t SOON = 1;
constexpr uint8_t AFTER_DRAIN = 255;  // past the timeout of a read and of the drain
constexpr uint8_t AFTER_NAK = 175;    // past the drain's timeout only

Bytes script(std::initializer_list<std::pair<uint8_t, Bytes>> chunks) {
    Bytes s;
    for (const auto& [delay, bytes] : chunks) line_script_add(s, delay, bytes);
    return s;
}

void receive_seeds(const fs::path& dir) {
    const Bytes nak{NAK};
    const Bytes file = random_bytes<Bytes>(512, 2) + repeat(0, 1024) + text_file();
    write(dir, "one_block", script({{0, nak}, {FIRST, good_block(text("hello"), 1, true)}}));
    write(dir, "handshake_ack", script({{0, {ACK}}, {FIRST, good_block(text("hi"), 1, true)}}));
    write(dir, "three_blocks",
          script({{0, nak},
                  {FIRST, good_block(Bytes(file.begin(), file.begin() + 512), 1, false)},
                  {SOON, good_block(Bytes(file.begin() + 512, file.begin() + 1536), 2, false)},
                  {SOON, good_block(Bytes(file.begin() + 1536, file.end()), 3, true)}}));
    write(dir, "empty_file", script({{0, nak}, {FIRST, {0x06, 0x00, 0x05, 0x01, 0x2A, 0x18}}}));
    const Bytes block = good_block(random_bytes<Bytes>(300, 3), 1, true);
    write(
        dir, "broken_off_then_resent",
        script(
            {{0, nak}, {FIRST, Bytes(block.begin(), block.begin() + 100)}, {AFTER_DRAIN, block}}));
    Bytes damaged = block;
    damaged[50] ^= 0x10;
    write(dir, "bad_check_then_resent", script({{0, nak}, {FIRST, damaged}, {SOON, block}}));
    write(dir, "cancel", script({{0, nak}, {FIRST, repeat(CAN, 6)}}));
    write(dir, "cancel_inside_a_block",
          script({{0, nak}, {FIRST, Bytes(block.begin(), block.begin() + 40) + repeat(CAN, 6)}}));
    write(dir, "length_9217", script({{0, nak}, {FIRST, {0x01, 0x24, 1, 1}}}));
    write(dir, "length_3_then_block", script({{0, nak}, {FIRST, {3, 0, 1}}, {AFTER_NAK, block}}));
    for (const HostileCode& c : hostile_codes())
        write(dir, c.name, script({{0, nak}, {FIRST, sealed_block(c.flags, 1, c.code)}}));
    write(
        dir, "garbage",
        script(
            {{0, nak}, {FIRST, random_bytes<Bytes>(600, 4)}, {100, random_bytes<Bytes>(600, 5)}}));
    Bytes sealed;
    line_script_add(sealed, 0, nak);
    line_script_add(sealed, FIRST, sealed_block(7, 1, code_of(text("aaaaaaaaaab"))), true);
    write(dir, "sealed_coded_block", sealed);
}

// send: a file and the other side's replies (tests/fuzz/reply_script.h).
// The port is open before REPLY_START_MS, so a NAK then is the peer's
// handshake; the sender answers it with ACK, which an empty reply lets pass.
// Every later reply answers the next block on the line, 40 ms after it.
constexpr uint8_t PROMPT = 1;
constexpr uint8_t PAST_TIMEOUT = 200;  // 8 s of silence, past a read timeout
constexpr uint8_t MID_BLOCK = 43;      // a hold halfway through the block
constexpr uint8_t HOLD = 10;           // 100 ms

SendCaseBuilder met() {
    SendCaseBuilder b;
    b.after(0, {NAK}).reply(0, {});
    return b;
}

SendCaseBuilder replies(SendCaseBuilder b, const Bytes& bytes) {
    for (uint8_t r : bytes) b.reply(PROMPT, {r});
    return b;
}

void send_seeds(const fs::path& dir) {
    // 2,930 bytes: raw, then runs, then text, so the blocks of 512, 1,024
    // and 1,536 bytes go out raw and coded.
    const Bytes file = random_bytes<Bytes>(700, 6) + repeat(0, 1200) + text_file();
    const Bytes acks = repeat(ACK, 3);
    write(dir, "clean_transfer", replies(met(), acks).with_file(file));
    write(dir, "one_block", replies(met(), {ACK}).with_file(text("hello")));
    write(dir, "empty_file", replies(met(), {ACK}).with_file({}));
    write(dir, "file_on_a_block_boundary", replies(met(), {ACK, ACK}).with_file(repeat('q', 512)));
    // With the fill behind it the length reaches 8,192 at block 16; a file
    // of 4,096 bytes and the fill ends on the boundary of block 17.
    write(dir, "long_file", replies(met(), repeat(ACK, 17)).with_file(file, true));
    const Bytes largest = file + random_bytes<Bytes>(SEND_MAX_FILE - file.size(), 8);
    write(dir, "long_file_naks_at_the_top",
          replies(met(), repeat(ACK, 16) + Bytes{NAK, NAK, ACK, ACK}).with_file(largest, true));
    write(dir, "handshake_ack", replies(SendCaseBuilder().after(0, {ACK}), acks).with_file(file));
    write(dir, "handshake_garbage_then_ack",
          replies(SendCaseBuilder().after(0, {'x'}).reply(0, {ACK}), acks).with_file(file));
    // Both sides time out together: our NAK crosses the sender's, and our
    // ACK to its NAK comes after the sender is done, during its pause.
    write(dir, "crossed_handshake_naks",
          replies(SendCaseBuilder().reply(0, {NAK}).after(1, {ACK}), acks).with_file(file));
    write(dir, "handshake_cancel", SendCaseBuilder().after(0, repeat(CAN, 6)).with_file(file));
    // ACK, then NAK NAK ACK: blocks of 512, 1,024 (three tries), 512 and the rest.
    write(dir, "naks", replies(met(), {ACK, NAK, NAK, ACK, ACK, ACK}).with_file(file));
    write(dir, "ten_naks", replies(met(), repeat(NAK, 10)).with_file(file));
    write(dir, "nak_then_cancel", met().reply(PROMPT, Bytes{NAK} + repeat(CAN, 6)).with_file(file));
    write(dir, "cancel_reply", met().reply(PROMPT, repeat(CAN, 6)).with_file(file));
    // Stray bytes are a reply like NAK as long as no CAN is among them.
    Bytes garbage = random_bytes<Bytes>(200, 7);
    std::replace(garbage.begin(), garbage.end(), CAN, uint8_t('?'));
    write(dir, "garbage_reply",
          replies(met().reply(PROMPT, garbage), repeat(ACK, 4)).with_file(file));
    // Zero bytes are no reply: the sender keeps waiting.
    SendCaseBuilder zeros = met().reply(PROMPT, repeat(0, 20)).after(PAST_TIMEOUT, {0});
    write(dir, "zeros_then_ack", replies(zeros.after(5, {ACK}), {ACK, ACK}).with_file(file));
    write(dir, "silence", met().with_file(file));
    write(dir, "silence_past_timeout_then_ack",
          replies(met().reply(PAST_TIMEOUT, {ACK}), {ACK, ACK}).with_file(file));
    // An ACK that arrives while the block still goes out is flushed with the
    // rest; the one after the block counts.
    write(dir, "ack_during_block",
          replies(met().during(MID_BLOCK, HOLD, {ACK}), {ACK, ACK, ACK}).with_file(file));
    write(dir, "cancel_during_block",
          met().during(MID_BLOCK, HOLD, repeat(CAN, 6)).with_file(file));
    write(dir, "nak_then_cancel_during_the_resend",
          met().reply(PROMPT, {NAK}).during(MID_BLOCK, HOLD, repeat(CAN, 6)).with_file(file));
}

// What a Telnet server may send us, for the telnet and netport seeds:
// each stream with the flags of its telnet seed (bit 0 COM-PORT-OPTION,
// bit 1 control bytes sent late, bit 2 requests once agreed) and the two
// bytes that seed the sizes of its pieces.
constexpr uint8_t IAC = 255, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240;

Bytes com_port_answer(uint8_t code, const Bytes& value) {
    return Bytes{IAC, SB, 44, code} + value + Bytes{IAC, SE};
}

struct ServerStream {
    const char* name;
    Bytes telnet_header;
    Bytes stream;
};

std::vector<ServerStream> server_streams() {
    const Bytes agree = {IAC, DO, 44, IAC, WILL, 0, IAC, DO, 0, IAC, WILL, 3, IAC, DO, 3};
    const Bytes answers = com_port_answer(101, {0x00, 0x01, 0xC2, 0x00}) +
                          com_port_answer(102, {8}) + com_port_answer(103, {1}) +
                          com_port_answer(104, {1}) + com_port_answer(107, {0xB0});
    const Bytes data = text("data ") + Bytes{IAC, IAC, 0, 13, 10} + random_bytes<Bytes>(200, 9);
    Bytes flips;
    for (int i = 0; i < 12; ++i) flips = flips + Bytes{IAC, WILL, 0, IAC, WONT, 0, IAC, DO, 24};
    return {
        {"com_port_session", {5, 3, 7}, agree + answers + data},
        {"plain_telnet",
         {0, 1, 9},
         Bytes{IAC, WILL, 1, IAC, WILL, 3, IAC, DO, 24, IAC, DO, 31, IAC, 246} + data},
        {"flipping_options", {3, 40, 2}, flips},
        {"long_sub_negotiation",
         {1, 200, 60},
         Bytes{IAC, SB, 44, 107} + repeat(0x30, 300) + Bytes{IAC, SE} + data},
        {"sub_negotiation_never_ends", {1, 8, 8}, Bytes{IAC, SB, 44, 107} + data},
        {"iac_inside_values",
         {1, 2, 1},
         com_port_answer(107, {IAC, IAC}) + com_port_answer(101, {IAC, IAC, 0, IAC, IAC, 1}) +
             Bytes{IAC, SB, 44, 107, IAC, 241, 0x10, IAC, SE}},
        {"suspend_resume",
         {7, 1, 1},
         agree + com_port_answer(108, {}) + data + com_port_answer(109, {}) + Bytes{IAC}},
    };
}

// telnet: the flags, two bytes that seed the sizes, the server's stream.
void telnet_seeds(const fs::path& dir) {
    for (const ServerStream& s : server_streams()) write(dir, s.name, s.telnet_header + s.stream);
}

// netport: flags (bit 0 rfc2217://, bit 1 our data between the pieces on
// telnet://), a byte that seeds the sizes of the pieces, the server's
// stream; each stream on both schemes.
void netport_seeds(const fs::path& dir) {
    for (const ServerStream& s : server_streams()) {
        const uint8_t seed = s.telnet_header[1];
        write(dir, std::string(s.name) + "_telnet", Bytes{2, seed} + s.stream);
        write(dir, std::string(s.name) + "_rfc2217", Bytes{1, seed} + s.stream);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    fs::path dir = argv[1];
    rle_seeds(dir / "rle");
    block_seeds(dir / "block");
    receive_seeds(dir / "receive");
    send_seeds(dir / "send");
    telnet_seeds(dir / "telnet");
    netport_seeds(dir / "netport");
    return 0;
}
