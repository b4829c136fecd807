// Fuzz target: the whole send path, run_transfer in mode 'S' against the fake
// port: the handshake, then the send driver block by block, with the
// fuzzer's bytes as the file and as the other side's timed replies
// (tests/fuzz/reply_script.h).
//
// What must hold for every input, besides no crash and no memory fault (the
// transfer memory has poisoned gaps between its regions):
// - the result is 0 or 7, and after 7 the sender's last six bytes are CAN;
// - the handshake puts only NAK, ACK and CAN on the line; it answers each
//   stray byte and the first NAK with NAK, ends at the first ACK that
//   arrives or at a second NAK (answered with ACK, its last byte; having
//   sent nothing, it answers a NAK that was already waiting with ACK, its
//   only byte), and fails at a CAN;
// - every block on the line is sound: length field 6 to 8,198, flags 1 to 7,
//   a good check value, number 1, 2, ... in turn, data of at most 8,192
//   bytes once expanded, code only when shorter than the data;
// - a block goes out again only as the same bytes, at most 10 times, and
//   only after a NAK (other bytes are no reply); the next block only
//   after an ACK to the last copy, and after an ACK to a block that is not
//   the last the next block does go out;
// - the data of the blocks, in order, is a prefix of the file, and each
//   block carries the length asked for: 512 first, then +512 after a block
//   ACKed at the first try (at most 8,192) or divided by the failed tries
//   (at least 64); the last block carries less, and BLOCK_EOF;
// - result 0 only after an ACK to the last block, when the blocks carry
//   exactly the file; and result 0 whenever that ACK came while no CAN
//   reached the line at all;
// - a CAN that reaches the sender once its first block is going out ends
//   the transfer: the sender is never still waiting when the user break
//   comes. (A CAN in the same read as the handshake's last byte is dropped
//   by the flush that ends the handshake, and is left out.)
// The reply to a copy of a block is the first ACK, NAK or CAN that arrives
// after the copy is out and before the sender writes again: what the sender
// reads after its flush (it passes over every other byte).
//
// With KARVEN_FUZZ_TRACE set, each run prints its result and what it took.
// A user break a while after the last reply (and in any case after
// TIME_CAP_MS) ends a sender still waiting for a reply, which has no limit
// of its own; it never falls inside a hold, so no block is cut short.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "protocol/block.h"
#include "screen/screen.h"
#include "serial/com.h"
#include "tests/fuzz/reference_rle.h"
#include "tests/fuzz/reply_script.h"
#include "tests/fuzz/work_dir.h"
#include "tests/hostile/guarded_buffers.h"
#include "tests/support/fake_port.h"
#include "transfer/transfer.h"

namespace fs = std::filesystem;

namespace {

// Past two silent read timeouts; a longer silence is the script's to make
// (empty replies of up to 10.2 s each).
constexpr uint64_t BREAK_AFTER_MS = 10000;
constexpr uint64_t TIME_CAP_MS = 300000;
constexpr uint16_t FIRST_LENGTH = 512;
constexpr uint16_t LENGTH_STEP = 512;
constexpr uint16_t LENGTH_MIN = 64;
constexpr uint16_t LENGTH_MAX = 8192;
constexpr size_t MAX_TRIES = 10;
constexpr size_t LARGEST_BLOCK = LENGTH_MAX + BLOCK_OVERHEAD;

void require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "fuzz_send: %s\n", what);
        std::abort();
    }
}

struct Arrival {
    size_t sent;    // bytes the sender had written when it arrived
    uint64_t idle;  // the idle wait that brought it
    bool heard;     // reached the ring while the sender could still act on it
    const std::vector<uint8_t>* bytes;
};

// The other side, run from the output callback and from the fake's events.
struct Peer {
    const std::vector<Reply>* replies = nullptr;
    size_t next = 0;                    // the reply waiting for its moment
    uint64_t last_ms = REPLY_START_MS;  // when the previous reply arrives
    size_t handshake_end = SIZE_MAX;    // output size at SCREEN_TRANSMITTING
    // The output in progress: a handshake byte or a block.
    size_t item_start = 0;
    size_t item_length = 1;
    bool holding = false;
    uint64_t hold_end_ms = 0;
    unsigned break_generation = 0;  // only the newest watchdog break counts
    bool broken = false;
    std::vector<Arrival> arrivals;
};
Peer peer;

// Whether a CAN reached the ring once the sender had written `from` bytes.
bool heard_cancel(size_t from = 0) {
    for (const Arrival& a : peer.arrivals)
        if (a.heard && a.sent >= from &&
            std::find(a.bytes->begin(), a.bytes->end(), CAN) != a.bytes->end())
            return true;
    return false;
}

// A user break at ms; generation 0 for one that nothing moves. A break inside
// a hold would cut the output short, so it waits until just after the hold.
void break_at(uint64_t ms, unsigned generation) {
    fake_at(ms, [generation] {
        if (generation != 0 && generation != peer.break_generation) return;
        if (peer.holding) {
            break_at(peer.hold_end_ms + 1, generation);
            return;
        }
        if (peer.broken) return;
        break_handler();
        peer.broken = true;
        // The break ends the read before it takes what came in the same
        // idle wait.
        for (Arrival& a : peer.arrivals)
            if (a.idle == fake_idle_calls()) a.heard = false;
        if (fake_is_open() && peer.handshake_end != SIZE_MAX)
            require(!heard_cancel(peer.handshake_end + 1),
                    "the sender waited on after a CAN reached it while its blocks went out");
    });
}

void arrive(uint64_t ms, const std::vector<uint8_t>& bytes) {
    fake_at(ms, [&bytes] {
        const bool open = fake_is_open();
        peer.arrivals.push_back(
            Arrival{fake_output_log().size(), fake_idle_calls(), open && !peer.broken, &bytes});
        if (open)
            for (uint8_t b : bytes) ring_deposit(b);
    });
}

// Schedules the replies that need no output of the sender, up to the next
// one that does, and moves the break to a while after the last of them.
void advance() {
    while (peer.next < peer.replies->size() &&
           (*peer.replies)[peer.next].anchor == REPLY_AFTER_PREVIOUS) {
        const Reply& r = (*peer.replies)[peer.next++];
        peer.last_ms += r.delay_ms;
        arrive(peer.last_ms, r.bytes);
    }
    break_at(peer.last_ms + BREAK_AFTER_MS, ++peer.break_generation);
}

void on_output(uint8_t) {
    const size_t sent = fake_output_log().size();
    const size_t at = sent - 1 - peer.item_start;
    const bool blocks = sent > peer.handshake_end;
    if (blocks && at == 0) peer.item_length = 2;  // at least its length field
    if (blocks && at == 1) {
        const std::vector<FakeOutByte>& log = fake_output_log();
        peer.item_length = std::max<size_t>(2, log[sent - 2].byte | log[sent - 1].byte << 8);
    }
    const uint64_t now = fake_now_ms();
    if (peer.next < peer.replies->size() && now >= peer.last_ms) {
        const Reply& r = (*peer.replies)[peer.next];
        if (r.anchor == REPLY_DURING_OUTPUT && (!blocks || at >= 1)) {
            size_t place = size_t((peer.item_length - 1) * r.place / REPLY_HOLD_PLACES);
            if (blocks) place = std::max<size_t>(place, 1);
            if (at == place) {
                ++peer.next;
                peer.holding = true;
                peer.hold_end_ms = now + r.delay_ms;
                fake_set_tx_ready(false);
                fake_at(peer.hold_end_ms, [] {
                    peer.holding = false;
                    fake_set_tx_ready(true);
                });
                peer.last_ms = now + r.delay_ms / 2;
                arrive(peer.last_ms, r.bytes);
                advance();
            }
        }
    }
    if (at + 1 < peer.item_length) return;
    peer.item_start = sent;
    peer.item_length = 1;
    if (peer.next < peer.replies->size() && now >= peer.last_ms) {
        const Reply& r = (*peer.replies)[peer.next];
        if (r.anchor == REPLY_TO_OUTPUT) {
            ++peer.next;
            peer.last_ms = now + r.delay_ms;
            arrive(peer.last_ms, r.bytes);
            advance();
        }
    }
}

// ------------------------------------------------------------- checking

struct Copy {
    size_t start, end;  // in the output
};

struct SentBlock {
    std::vector<Copy> copies;
    std::vector<uint8_t> data;  // expanded
    bool eof;
};

// The first nonzero byte that arrived after the copy was out and before the
// sender wrote again; 0 when there was none.
uint8_t reply_to(const Copy& copy) {
    for (const Arrival& a : peer.arrivals) {
        if (a.sent != copy.end || !a.heard) continue;
        for (uint8_t b : *a.bytes)
            if (b == ACK || b == NAK || b == CAN) return b;
    }
    return 0;
}

uint16_t next_length(uint16_t length, size_t tries) {
    if (tries == 1) return uint16_t(std::min<unsigned>(length + LENGTH_STEP, LENGTH_MAX));
    return uint16_t(std::max<size_t>(length / (tries - 1), LENGTH_MIN));
}

bool all_cancel(const std::vector<uint8_t>& out, size_t from) {
    const size_t n = out.size() - from;
    return (n == 6 || n == 12) &&
           std::all_of(out.begin() + long(from), out.end(), [](uint8_t b) { return b == CAN; });
}

// The handshake reads byte by byte: the first ACK, CAN or second NAK that
// reached the ring decides it, and every other byte before it (the first
// NAK too) is answered with NAK, as is every silent read timeout; a second
// NAK is answered with ACK. Only a NAK waiting before it said anything is
// answered with ACK at once, and that ACK is all it sends.
void check_handshake(const std::vector<uint8_t>& out) {
    const bool met = peer.handshake_end != SIZE_MAX;
    const size_t end = std::min(peer.handshake_end, out.size());
    const bool on_waiting_nak = met && end == 1 && out[0] == ACK;
    for (size_t i = 0; i < end; ++i) {
        require(out[i] == NAK || out[i] == CAN || (out[i] == ACK && i + 1 == end && met),
                "the handshake put something other than NAK, CAN and a last ACK on the line");
    }
    uint8_t first = 0, decided = 0;
    size_t strays = 0, naks = 0;
    for (const Arrival& a : peer.arrivals) {
        if (!a.heard) continue;
        for (uint8_t b : *a.bytes) {
            if (first == 0) first = b;
            if (b == ACK || b == CAN || (b == NAK && ++naks == 2)) {
                decided = b;
                break;
            }
            ++strays;
        }
        if (decided != 0) break;
    }
    if (on_waiting_nak) {
        require(first == NAK, "the handshake answered with ACK a NAK that was not waiting");
        return;
    }
    if (!met) {
        require(decided != ACK && decided != NAK, "the handshake did not end on an ACK or NAK");
        return;
    }
    require(decided == ACK || decided == NAK, "the handshake ended without an ACK or a second NAK");
    require((end > 0 && out[end - 1] == ACK) == (decided == NAK),
            "the handshake did not answer the second NAK with ACK");
    require(size_t(std::count(out.begin(), out.begin() + long(end), NAK)) >= strays,
            "the handshake did not answer every stray byte and the first NAK with NAK");
}

// Takes the output apart into the handshake, the blocks and the closing
// cancel, checking each as it goes.
std::vector<SentBlock> check_output(const std::vector<uint8_t>& out, ResultCode result) {
    check_handshake(out);
    const size_t handshake_end = std::min(peer.handshake_end, out.size());
    std::vector<SentBlock> blocks;
    size_t pos = handshake_end;
    while (pos < out.size()) {
        if (result == RESULT_FAILED && all_cancel(out, pos)) break;
        require(out.size() - pos >= 2, "a block cut short after its first byte");
        const uint8_t* block = out.data() + pos;
        const size_t length = block_length(block);
        require(length >= BLOCK_OVERHEAD && length <= LARGEST_BLOCK,
                "a block length field outside 6..8,198");
        require(out.size() - pos >= length, "a block cut short");
        const Copy copy{pos, pos + length};
        pos += length;
        if (!blocks.empty()) {
            const SentBlock& prev = blocks.back();
            const Copy& last = prev.copies.back();
            if (std::equal(block, block + length, out.data() + last.start, out.data() + last.end)) {
                const uint8_t reply = reply_to(last);
                require(reply == NAK, "a block went out again without a NAK");
                blocks.back().copies.push_back(copy);
                require(blocks.back().copies.size() <= MAX_TRIES,
                        "a block went out more than 10 times");
                continue;
            }
            require(!prev.eof, "a block after the last block");
            require(reply_to(last) == ACK,
                    "the next block went out without an ACK to the last copy");
        }
        BlockView view{};
        require(block_check(block, uint16_t(blocks.size() + 1), &view) == BLOCK_GOOD,
                "a block with a bad check value or number");
        const uint8_t flags = block[2];
        require((flags & BLOCK_DATA) != 0 &&
                    (flags & ~(BLOCK_DATA | BLOCK_COMPRESSED | BLOCK_EOF)) == 0,
                "a block with flags outside 1..7");
        SentBlock sent{{copy}, {}, view.eof};
        if (view.compressed) {
            ReferenceExpansion r = reference_expand(view.data, view.data_length, LENGTH_MAX);
            require(r.good, "a block whose code does not expand within 8,192 bytes");
            require(view.data_length < r.written.size(), "code that is not shorter than its data");
            sent.data = std::move(r.written);
        } else {
            require(view.data_length <= LENGTH_MAX, "a block with more than 8,192 bytes of data");
            sent.data.assign(view.data, view.data + view.data_length);
        }
        blocks.push_back(std::move(sent));
    }
    if (result == RESULT_FAILED)
        require(out.size() >= 6 &&
                    std::all_of(out.end() - 6, out.end(), [](uint8_t b) { return b == CAN; }),
                "a failed send did not end with six CAN bytes");
    return blocks;
}

void check_blocks(const std::vector<SentBlock>& blocks, const std::vector<uint8_t>& file,
                  ResultCode result) {
    uint16_t length = FIRST_LENGTH;
    size_t offset = 0;
    for (const SentBlock& b : blocks) {
        require(length >= LENGTH_MIN && length <= LENGTH_MAX, "a block length outside 64..8,192");
        if (b.eof) {
            require(b.data.size() < length,
                    "the last block is not shorter than the length asked for");
            require(offset + b.data.size() == file.size(),
                    "the last block ends before the file does");
        } else
            require(b.data.size() == length, "a block that does not carry the length asked for");
        require(offset + b.data.size() <= file.size() &&
                    std::equal(b.data.begin(), b.data.end(), file.begin() + long(offset)),
                "the blocks' data is not the file's");
        offset += b.data.size();
        const bool acked = reply_to(b.copies.back()) == ACK;
        if (acked && !b.eof) require(&b != &blocks.back(), "no next block after an ACK");
        length = next_length(length, b.copies.size());
    }
    const bool done =
        !blocks.empty() && blocks.back().eof && reply_to(blocks.back().copies.back()) == ACK;
    if (result == RESULT_OK) {
        require(done, "result 0 without an ACK to the last block");
        require(offset == file.size(), "result 0, and the blocks do not carry the whole file");
    } else {
        require(!done || heard_cancel(),
                "result 7 after the last block was ACKed on a line without CAN");
    }
}

const fs::path& work_dir() { return fuzz_work_dir("send"); }

}  // namespace

void screen(uint16_t event, TransferStatus* status) {
    if (event == SCREEN_TRANSMITTING) peer.handshake_end = fake_output_log().size();
    if (event == SCREEN_UPDATE)
        require(status->length >= LENGTH_MIN && status->length <= LENGTH_MAX,
                "the block length left 64..8,192");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
    const SendCase send_case = send_case_parse(input, size);
    fs::create_directories(work_dir());
    const fs::path source = work_dir() / "OUT.BIN";
    std::ofstream(source, std::ios::binary)
        .write(reinterpret_cast<const char*>(send_case.file.data()),
               std::streamsize(send_case.file.size()));

    TransferBuffers buffers{};
    require(guarded_buffers_allocate(&buffers), "no memory");
    fake_port_reset(buffers.rx_ring);
    breaks_forget();
    transfer_status = TransferStatus{};
    peer = Peer{};
    peer.replies = &send_case.replies;
    advance();
    break_at(TIME_CAP_MS, 0);
    fake_on_output(on_output);

    const ResultCode result = run_transfer(source.c_str(), 'S', 1, &buffers);
    fake_on_output(nullptr);

    static const bool trace = std::getenv("KARVEN_FUZZ_TRACE") != nullptr;
    const std::vector<uint8_t> out = fake_output();
    require(result == RESULT_OK || result == RESULT_FAILED, "a result other than 0 or 7");
    const std::vector<SentBlock> blocks = check_output(out, result);
    if (trace) {
        size_t copies = 0;
        for (const SentBlock& b : blocks) copies += b.copies.size();
        std::fprintf(stderr,
                     "fuzz_send: result %u, file %zu bytes, %zu blocks in %zu copies, %zu bytes "
                     "out, %lu virtual ms\n",
                     unsigned(result), send_case.file.size(), blocks.size(), copies, out.size(),
                     static_cast<unsigned long>(fake_now_ms()));
    }
    check_blocks(blocks, send_case.file, result);
    fs::remove_all(work_dir());
    // What the run left in the fake (events still pending, the output) goes
    // now, so that every run frees what it took and the leak check after a
    // run never has cause to run it again.
    fake_port_reset();
    peer = Peer{};
    return 0;
}
