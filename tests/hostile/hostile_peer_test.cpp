// A misbehaving peer against the whole receiver (run_transfer in mode 'R')
// on the fake port's virtual clock: exact bytes on the line, exact outcomes,
// and the receiver's timeouts at no cost in real time. The transfer memory has
// poisoned gaps between its regions, so a write past a region is reported.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>

#include "protocol/exchange.h"
#include "serial/com.h"
#include "tests/hostile/guarded_buffers.h"
#include "tests/hostile/hostile_blocks.h"
#include "tests/support/fake_port.h"
#include "tests/support/recording_screen.h"
#include "tests/support/temp_dir.h"
#include "transfer/transfer.h"

namespace fs = std::filesystem;

namespace {

constexpr uint64_t OPEN_MS = 600;      // past the port's settle wait
constexpr uint64_t QUIET_MS = 300;     // past the receiver's quiet spell after the handshake
constexpr uint64_t TIMEOUT_MS = 4943;  // one read timeout, 90 ticks
// The quiet spell after six CAN, less a tick for where the ticks fall.
constexpr uint64_t BAD_BLOCK_QUIET_MS = BAD_BLOCK_QUIET_TICKS * 54925 / 1000;
constexpr uint64_t CANCEL_QUIET_MS = (CANCEL_QUIET_TICKS - 1) * 54925 / 1000;
const std::string OLDER = "the older copy\n";

// The other side: meets the receiver with a NAK, then after the receiver's
// quiet spell sends its first piece, and one more piece after every ACK or NAK
// it hears (nothing when the script has no more). Records what the receiver
// sends after the handshake and the size of what was received at each reply.
struct Peer {
    std::function<Bytes(int)> piece;  // the n-th piece, from 0; empty: nothing
    Bytes heard;
    std::vector<long long> file_sizes;
    fs::path folder;

    void start() {
        fake_input_at(OPEN_MS, {NAK});
        fake_on_output([this](uint8_t b) { on_byte(b); });
    }

private:
    bool met_ = false;
    int sent_ = 0;

    void send_next(uint64_t delay_ms) {
        Bytes bytes = piece(sent_++);
        if (!bytes.empty()) fake_input_at(fake_now_ms() + delay_ms, bytes);
    }
    void on_byte(uint8_t b) {
        if (!met_) {
            met_ = b == ACK;
            if (met_) send_next(QUIET_MS);
            return;
        }
        heard.push_back(b);
        if (b != ACK && b != NAK) return;
        file_sizes.push_back(received_size(folder, "IN.BIN"));
        send_next(5);
    }
};

class Hostile : public ::testing::Test {
protected:
    void SetUp() override {
        temp_.emplace("karven-hostile");  // a fresh one each time SetUp runs
        dir_ = temp_->path();
        free_buffers();
        ASSERT_TRUE(guarded_buffers_allocate(&buffers_));
        fake_port_reset(buffers_.rx_ring);
        breaks_forget();
        fake_set_seconds_base(1000);
        screen_calls().clear();
        transfer_status = TransferStatus{};
        std::ofstream(dir_ / "IN.BIN") << OLDER;
        peer_ = Peer{};
        peer_.folder = dir_;
    }
    void TearDown() override {
        fake_on_output(nullptr);
        free_buffers();
        temp_.reset();
    }
    void free_buffers() {
        if (buffers_.rx_block != nullptr) buffers_free(&buffers_);
    }

    ResultCode receive() {
        peer_.start();
        ResultCode result = run_transfer((dir_ / "IN.BIN").c_str(), 'R', 1, &buffers_);
        fake_on_output(nullptr);
        return result;
    }
    // The partial file is gone and the copy moved aside is as it was.
    void expect_nothing_lost(const std::string& name) {
        EXPECT_FALSE(fs::exists(dir_ / "IN.BIN")) << name;
        EXPECT_TRUE(staged_files(dir_).empty()) << name;
        EXPECT_EQ(read_file(dir_ / "IN.OLD"), OLDER) << name;
        EXPECT_EQ(fake_close_calls(), 1) << name;
    }

    std::optional<TempDir> temp_;
    fs::path dir_;
    TransferBuffers buffers_{};
    Peer peer_;
};

const Bytes FIRST_DATA = random_bytes<Bytes>(700, 1);

// Each misbehaviour starts after one good block, so that a partial file with
// data in it exists when the transfer fails.
struct Misbehaviour {
    std::string name;
    std::function<Bytes(int)> after_first;  // the n-th piece after the good block
    Bytes heard;                            // the receiver's bytes after the good block's ACK
    uint64_t min_ms, max_ms;                // when the receiver has ended, virtual
};

std::function<Bytes(int)> once(Bytes bytes) {
    return [bytes](int n) { return n == 0 ? bytes : Bytes{}; };
}
std::function<Bytes(int)> always(Bytes bytes) {
    return [bytes](int) { return bytes; };
}

const Bytes TEN_NAKS = repeat(NAK, 10);
const Bytes CANCEL = repeat(CAN, 6);
// The failure pause before the windows close: more than one second, at most
// two.
constexpr uint64_t PAUSE_MIN_MS = 1000;
constexpr uint64_t PAUSE_MS = 2000;
constexpr uint64_t START_MS = OPEN_MS + QUIET_MS;

Bytes head(const Bytes& bytes, size_t n) { return Bytes(bytes.begin(), bytes.begin() + long(n)); }

// Ten attempts of receive_block that bring no complete block: two timeouts
// each (the read and the drain), then the cancel.
constexpr uint64_t SPENT_ATTEMPTS_MS = 20 * TIMEOUT_MS;

std::vector<Misbehaviour> misbehaviours() {
    const Bytes second = good_block(random_bytes<Bytes>(300, 2), 2, true);
    std::vector<Misbehaviour> cases = {
        // Refused at once: six CAN, no NAK, no further attempt.
        {"length_9217", once(length_field(9217, 4)), CANCEL, START_MS + PAUSE_MIN_MS,
         START_MS + PAUSE_MS + 100},
        {"length_65535", once(length_field(0xFFFF, 4)), CANCEL, START_MS + PAUSE_MIN_MS,
         START_MS + PAUSE_MS + 100},
        // Six CAN that end what an attempt gathered are a cancel wherever
        // they fall, right after the length field or deeper in a block: the
        // read waits a short quiet spell for more instead of a timeout, and
        // no NAK is sent (a block cut short by a cancel once cost all ten
        // attempts, about 100 s).
        {"cancel_right_after_the_length_field", once(length_field(300, 2) + CANCEL), CANCEL,
         START_MS + CANCEL_QUIET_MS, START_MS + CANCEL_QUIET_MS + PAUSE_MS + 100},
        {"cancel_inside_a_block", once(head(second, 40) + CANCEL), CANCEL,
         START_MS + CANCEL_QUIET_MS, START_MS + CANCEL_QUIET_MS + PAUSE_MS + 100},
        {"silence", once({}), TEN_NAKS + CANCEL, START_MS + SPENT_ATTEMPTS_MS - 1000,
         START_MS + SPENT_ATTEMPTS_MS + PAUSE_MS + 100},
    };
    // A length below 6 is a failed attempt: drained (one timeout), NAK. A
    // peer that keeps sending it spends the attempts.
    for (uint16_t length = 0; length < BLOCK_OVERHEAD; ++length) {
        cases.push_back({"length_" + std::to_string(length), always(length_field(length, length)),
                         TEN_NAKS + CANCEL, START_MS + 10 * TIMEOUT_MS - 1000,
                         START_MS + 10 * TIMEOUT_MS + PAUSE_MS + 100});
    }
    // A good check value and number around a code that must not be expanded:
    // NAK every time, never ACK, until the bad-block budget ends the receive,
    // which tells the sender with six CAN. Each NAK waits for the line to be
    // quiet behind the bad block first.
    for (const HostileCode& code : hostile_codes()) {
        cases.push_back({code.name, always(sealed_block(code.flags, 2, code.code)),
                         TEN_NAKS + CANCEL, START_MS + PAUSE_MIN_MS,
                         START_MS + 10 * BAD_BLOCK_QUIET_MS + PAUSE_MS + 200});
    }
    return cases;
}

TEST_F(Hostile, EachMisbehaviourEndsWithSevenAndLosesNothing) {
    for (const Misbehaviour& m : misbehaviours()) {
        SetUp();
        const Bytes first = good_block(FIRST_DATA, 1, false);
        peer_.piece = [&m, &first](int n) { return n == 0 ? first : m.after_first(n - 1); };
        EXPECT_EQ(receive(), RESULT_FAILED) << m.name;
        EXPECT_EQ(peer_.heard, Bytes{ACK} + m.heard) << m.name;
        // Nothing of a refused block reached the file.
        for (size_t i = 1; i < peer_.file_sizes.size(); ++i)
            EXPECT_EQ(peer_.file_sizes[i], (long long)FIRST_DATA.size())
                << m.name << " reply " << i;
        expect_nothing_lost(m.name);
        EXPECT_GE(fake_now_ms(), m.min_ms) << m.name;
        EXPECT_LE(fake_now_ms(), m.max_ms) << m.name;
        TearDown();
    }
}

// After a length below 6, or a block with a hostile code, the same peer's
// good block is taken: the receiver is none the worse.
TEST_F(Hostile, GoodBlockAfterAMisbehaviourIsTaken) {
    const Bytes data = random_bytes<Bytes>(1000, 3);
    std::vector<std::pair<std::string, Bytes>> cases;
    for (uint16_t length = 0; length < BLOCK_OVERHEAD; ++length)
        cases.push_back({"length " + std::to_string(length), length_field(length, length)});
    for (const HostileCode& code : hostile_codes())
        cases.push_back({code.name, sealed_block(code.flags, 1, code.code)});
    for (const auto& [name, bad] : cases) {
        SetUp();
        const Bytes good = good_block(data, 1, true);
        peer_.piece = [&bad, &good](int n) { return n == 0 ? bad : n == 1 ? good : Bytes{}; };
        EXPECT_EQ(receive(), RESULT_OK) << name;
        EXPECT_EQ(peer_.heard, (Bytes{NAK, ACK})) << name;
        EXPECT_EQ(read_file(dir_ / "IN.BIN"), std::string(data.begin(), data.end())) << name;
        EXPECT_EQ(read_file(dir_ / "IN.OLD"), OLDER) << name;
        TearDown();
    }
}

// Noise that never stops: the drain never meets silence, so every attempt
// ends on a full drain or a block that fails its check. The attempts or the
// bad-block budget end it, or a length above the largest at once.
TEST_F(Hostile, EndlessNoiseEndsWithSevenAndLosesNothing) {
    struct Noise {
        const char* name;
        uint8_t top;  // the largest byte value in the noise
    } cases[] = {
        {"any bytes", 0xFF},
        // Every pair reads as a length a block may have (at most 2323h).
        {"bytes that read as lengths in range", 0x23},
    };
    for (const Noise& c : cases) {
        SetUp();
        const Bytes first = good_block(FIRST_DATA, 1, false);
        unsigned seed = 7;
        // 64 bytes every 10 ms, from when the first block's ACK is heard.
        std::function<void()> noise = [&] {
            fake_input_at(fake_now_ms(), random_bytes<Bytes>(64, seed++, c.top));
            fake_at(fake_now_ms() + 10, noise);
        };
        peer_.piece = [&](int n) {
            if (n == 0) return first;
            if (n == 1) fake_at(fake_now_ms() + 5, noise);
            return Bytes{};
        };
        EXPECT_EQ(receive(), RESULT_FAILED) << c.name;
        ASSERT_FALSE(peer_.heard.empty()) << c.name;
        EXPECT_EQ(std::count(peer_.heard.begin() + 1, peer_.heard.end(), ACK), 0) << c.name;
        expect_nothing_lost(c.name);
        EXPECT_LT(fake_now_ms(), 120000u) << c.name;
        TearDown();
    }
}

}  // namespace
