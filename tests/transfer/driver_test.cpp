// The receive and send drivers against the fake port, with the other side
// played by a scripted peer on the virtual clock.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "codec/crc.h"
#include "codec/rle.h"
#include "protocol/block.h"
#include "screen/screen.h"
#include "serial/com.h"
#include "tests/support/fake_port.h"
#include "tests/support/random_bytes.h"
#include "tests/support/recording_screen.h"
#include "tests/support/temp_dir.h"
#include "transfer/buffers.h"
#include "transfer/transfer.h"

namespace fs = std::filesystem;

// The names that renames gave to files, in order: a receive that fails must
// never give its partial file the name, not even for a moment.
std::vector<std::string> names_given;

extern "C" int renameat2(int from_dir, const char* from, int to_dir, const char* to,
                         unsigned flags) noexcept {
    using Real = int (*)(int, const char*, int, const char*, unsigned);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "renameat2"));
    const int result = real(from_dir, from, to_dir, to, flags);
    if (result == 0) names_given.push_back(fs::path(to).filename().string());
    return result;
}

namespace {

size_t given(const std::string& name) {
    return size_t(std::count(names_given.begin(), names_given.end(), name));
}

using Bytes = std::vector<uint8_t>;

Bytes wire_block(const Bytes& data, uint8_t number, bool last) {
    Bytes block(REGION_SIZE), work(REGION_SIZE);
    std::copy(data.begin(), data.end(), block.begin() + 4);
    uint16_t length = block_build(block.data(), uint16_t(data.size()), number, last, work.data());
    block.resize(length);
    return block;
}

// A block with a correct check value around whatever flags and data.
Bytes raw_block(uint8_t flags, uint8_t number, const Bytes& data) {
    Bytes block(data.size() + 6);
    block[0] = uint8_t(block.size());
    block[1] = uint8_t(block.size() >> 8);
    block[2] = flags;
    block[3] = number;
    std::copy(data.begin(), data.end(), block.begin() + 4);
    block_crc(1, uint16_t(block.size()), block.data());
    return block;
}

size_t count_byte(const Bytes& bytes, uint8_t b) {
    size_t n = 0;
    for (uint8_t x : bytes) n += x == b;
    return n;
}

std::string as_string(const Bytes& b) { return std::string(b.begin(), b.end()); }

class Driver : public ::testing::Test {
protected:
    void SetUp() override {
        // A receive never leaves its file behind under the name it was
        // written under, whatever its ending.
        if (dir_) {
            EXPECT_TRUE(staged_files(dir_->path()).empty());
        }
        dir_.emplace("karven-driver");  // a fresh one each time SetUp runs
        names_given.clear();
        if (buffers_.rx_block != nullptr) buffers_free(&buffers_);
        ASSERT_TRUE(buffers_allocate(&buffers_));
        fake_port_reset(buffers_.rx_ring);
        fake_set_seconds_base(1000);
        screen_calls().clear();
        transfer_status = TransferStatus{};
    }
    void TearDown() override {
        if (buffers_.rx_block != nullptr) buffers_free(&buffers_);
        EXPECT_TRUE(staged_files(dir_->path()).empty());
        dir_.reset();
        EXPECT_EQ(abort_flag.load(), 0);
    }
    std::string path(const char* name) const { return *dir_ / name; }

    ResultCode run(char mode, const std::string& name) {
        return run_transfer(name.c_str(), mode, 1, &buffers_);
    }

    std::optional<TempDir> dir_;
    TransferBuffers buffers_{};
};

// ------------------------------------------------------------- receiving

// Past the settle wait of com_open: input before it is never received.
constexpr uint64_t AFTER_OPEN_MS = 600;
constexpr uint64_t SENDER_PAUSE_MS = 5 * 54925 / 1000;

// The other side's sender: sends a NAK once our port is open (and answers
// ours with ACK), then sends the next block on each ACK and the same block
// again on each NAK. damage(index, attempt) may change a copy before it goes
// out.
struct ScriptedSender {
    std::vector<Bytes> blocks;
    std::function<void(size_t, int, Bytes&)> damage;
    uint64_t delay_ms = 2;
    Bytes handshake;                 // what we said before the first block: our NAK, spoken first
    Bytes heard;                     // what we said after it
    std::string watch;               // a file to look for at each ACK, when set
    std::vector<bool> there_at_ack;  // whether it was there then

    void start() {
        auto self = this;
        fake_input_at(AFTER_OPEN_MS, {NAK});
        fake_on_output([self](uint8_t b) { self->on_byte(b); });
    }

private:
    bool synced_ = false;
    size_t next_ = 0;
    int attempt_ = 0;

    void on_byte(uint8_t b) {
        (synced_ ? heard : handshake).push_back(b);
        if (!synced_ && b == NAK) {
            fake_input_at(fake_now_ms() + 1, {ACK});
            b = ACK;
        }
        uint64_t delay = delay_ms;
        if (b == ACK && synced_ && !watch.empty()) there_at_ack.push_back(fs::exists(watch));
        if (b == ACK) {
            // A sender pauses five ticks after the handshake.
            if (!synced_) delay += SENDER_PAUSE_MS;
            if (synced_) ++next_;
            synced_ = true;
            attempt_ = 0;
        } else if (b != NAK || !synced_) {
            return;
        }
        if (next_ >= blocks.size()) return;
        Bytes copy = blocks[next_];
        if (damage) damage(next_, ++attempt_, copy);
        fake_input_at(fake_now_ms() + delay, copy);
    }
};

std::vector<Bytes> blocks_for(const Bytes& data, size_t piece) {
    std::vector<Bytes> blocks;
    size_t at = 0;
    uint8_t number = 1;
    do {
        size_t n = std::min(piece, data.size() - at);
        Bytes chunk(data.begin() + long(at), data.begin() + long(at + n));
        blocks.push_back(wire_block(chunk, number++, n < piece));
        at += n;
    } while (at < data.size() || blocks.back()[2] % 8 < 4);
    return blocks;
}

// The handshake's wait names the port and the device it waits on.
TEST_F(Driver, TheHandshakeSaysWhichPortItWaitsOn) {
    const char* named = std::getenv("KARVEN_COM1");
    const std::string expected = std::string("the other side on COM1 (") +
                                 (named != nullptr && named[0] != '\0' ? named : "/dev/ttyS0") +
                                 ")";
    ScriptedSender peer;
    peer.blocks = blocks_for(Bytes(100, 7), 512);
    peer.start();
    EXPECT_EQ(run('R', path("IN.BIN")), RESULT_OK);
    ASSERT_GE(count_screen_calls(SCREEN_WAITING), 1);
    for (const auto& e : screen_calls()) {
        if (e.event != SCREEN_WAITING) continue;
        ASSERT_TRUE(e.with_record);
        EXPECT_STREQ(e.record.port_note, expected.c_str());
    }
}

TEST_F(Driver, ReceivesBlocksWhoseNumbersWrap) {
    Bytes data = random_bytes<Bytes>(300 * 7 + 3, 11);
    ScriptedSender peer;
    peer.blocks = blocks_for(data, 7);
    ASSERT_EQ(peer.blocks.size(), 301u);
    peer.watch = path("IN.BIN");
    peer.start();
    EXPECT_EQ(run('R', path("IN.BIN")), RESULT_OK);
    EXPECT_EQ(read_file(path("IN.BIN")), as_string(data));
    // The file takes its name once, whole, before the last ACK goes out.
    EXPECT_EQ(given("IN.BIN"), 1u);
    std::vector<bool> named(301, false);
    named.back() = true;
    EXPECT_EQ(peer.there_at_ack, named);
    EXPECT_EQ(transfer_status.block, 301);
    EXPECT_EQ(transfer_status.bytes, data.size());
    EXPECT_EQ(peer.handshake, Bytes{NAK});
    EXPECT_EQ(count_byte(peer.heard, ACK), 301u);  // one a block
    EXPECT_EQ(count_byte(peer.heard, NAK), 0u);
    EXPECT_EQ(count_screen_calls(SCREEN_RECEIVING), 1);
    EXPECT_EQ(screen_calls().back().event, SCREEN_CLOSE);
}

TEST_F(Driver, ReceivesCodedBlocksAndTheEmptyLastBlock) {
    Bytes data(512, 'z');
    data.resize(1024, 0);
    ScriptedSender peer;
    peer.blocks = blocks_for(data, 512);
    ASSERT_EQ(peer.blocks.size(), 3u);  // 512 + 512 + the empty last block
    EXPECT_EQ(peer.blocks[0].size(), 10u);
    EXPECT_EQ(peer.blocks[0][2], BLOCK_DATA | BLOCK_COMPRESSED);
    EXPECT_EQ(peer.blocks[2].size(), 6u);
    peer.start();
    EXPECT_EQ(run('R', path("IN.BIN")), RESULT_OK);
    EXPECT_EQ(read_file(path("IN.BIN")), as_string(data));
    // The bytes counted are those written, not the code that carried them.
    EXPECT_EQ(transfer_status.bytes, data.size());
    EXPECT_EQ(transfer_status.block, 3);
}

TEST_F(Driver, EmptyFileArrivesAsOneEmptyLastBlock) {
    ScriptedSender peer;
    peer.blocks = {Bytes{0x06, 0x00, 0x05, 0x01, 0x2A, 0x18}};
    peer.start();
    EXPECT_EQ(run('R', path("EMPTY.BIN")), RESULT_OK);
    ASSERT_TRUE(fs::exists(path("EMPTY.BIN")));
    EXPECT_EQ(fs::file_size(path("EMPTY.BIN")), 0u);
}

struct BadCopy {
    const char* name;
    std::function<void(Bytes&)> spoil;
};

// Each way a block can be refused: the copy is answered with NAK, the file
// is not written, and the good copy that follows is taken.
TEST_F(Driver, RefusedBlocksAreAnsweredWithNakAndResent) {
    Bytes data = random_bytes<Bytes>(100, 5);
    const BadCopy cases[] = {
        {"bad check value", [](Bytes& b) { b[10] ^= 0x01; }},
        {"damaged check byte", [](Bytes& b) { b.back() ^= 0x80; }},
        {"wrong number",
         [](Bytes& b) { b = raw_block(b[2], 7, Bytes(b.begin() + 4, b.end() - 2)); }},
        {"repeat of the previous number",
         [](Bytes& b) { b = raw_block(b[2], 0, Bytes(b.begin() + 4, b.end() - 2)); }},
        {"run past the work area",
         [](Bytes& b) {
             b = raw_block(3, b[3], {0xBB, 0x60, 0xEA, 0x41});
         }},
        {"code ends inside a run record",
         [](Bytes& b) {
             b = raw_block(7, b[3], {'a', 0xBB, 0x05});
         }},
    };
    for (const BadCopy& c : cases) {
        SetUp();
        ScriptedSender peer;
        peer.blocks = {wire_block(data, 1, true)};
        peer.damage = [&c](size_t, int attempt, Bytes& b) {
            if (attempt == 1) c.spoil(b);
        };
        peer.start();
        EXPECT_EQ(run('R', path("IN.BIN")), RESULT_OK) << c.name;
        EXPECT_EQ(read_file(path("IN.BIN")), as_string(data)) << c.name;
        EXPECT_EQ(peer.heard, (Bytes{NAK, ACK})) << c.name;
        bool retry_shown = false;
        for (const auto& e : screen_calls())
            retry_shown |= e.with_record && e.record.status_text == STATUS_RETRY;
        EXPECT_TRUE(retry_shown) << c.name;
    }
}

// A kernel message printed on a board's console lands inside a block: the
// block is longer than its length field says. What is left of it behind the
// length is dropped before the NAK; read as the next block's length it
// would end the receive (a length above 9,216) or cost attempts.
TEST_F(Driver, TextInsideABlockCostsOneRetry) {
    const Bytes data = random_bytes<Bytes>(3000, 4);
    ScriptedSender peer;
    peer.blocks = blocks_for(data, 512);
    const std::string text = "[   32.945329] karven-test kernel message 1\r\n";
    peer.damage = [&text](size_t index, int attempt, Bytes& b) {
        if (index == 1 && attempt == 1) b.insert(b.begin() + 100, text.begin(), text.end());
    };
    peer.start();
    EXPECT_EQ(run('R', path("IN.BIN")), RESULT_OK);
    EXPECT_TRUE(read_file(path("IN.BIN")) == as_string(data));
    EXPECT_EQ(count_byte(peer.heard, NAK), 1u);
}

TEST_F(Driver, TenBadBlocksInARowEndTheReceiveAndKeepTheOlderCopy) {
    std::ofstream(path("IN.BIN")) << "older";
    ScriptedSender peer;
    peer.blocks = {wire_block(random_bytes<Bytes>(50, 1), 1, false)};
    peer.damage = [](size_t, int, Bytes& b) { b[5] ^= 0xFF; };
    peer.start();
    EXPECT_EQ(run('R', path("IN.BIN")), RESULT_FAILED);
    EXPECT_FALSE(fs::exists(path("IN.BIN")));
    EXPECT_EQ(given("IN.BIN"), 0u);
    EXPECT_EQ(read_file(path("IN.OLD")), "older");
    EXPECT_EQ(count_byte(peer.heard, NAK), 10u);
    // The sender is told, so it does not wait for a reply that never comes.
    EXPECT_EQ(peer.heard.size(), 16u);
    EXPECT_EQ(Bytes(peer.heard.end() - 6, peer.heard.end()), Bytes(6, CAN));
    EXPECT_EQ(fake_close_calls(), 1);
}

TEST_F(Driver, EmptyBlockThatIsNotTheLastEndsTheReceive) {
    ScriptedSender peer;
    peer.blocks = {raw_block(BLOCK_DATA, 1, {}), wire_block({1, 2, 3}, 2, true)};
    peer.start();
    EXPECT_EQ(run('R', path("IN.BIN")), RESULT_FAILED);
    EXPECT_FALSE(fs::exists(path("IN.BIN")));
}

// A file size limit stands in for a disk that fills up mid-write. Whichever
// block's write fails, the sender is told with six CAN, and the last
// block's ACK never goes out for a file that was not written whole.
TEST_F(Driver, FailedWritesEndTheReceiveAndTellTheSender) {
    const struct {
        const char* name;
        rlim_t limit;
        size_t acks;  // one for each block but the last
    } cases[] = {{"an earlier block", 700, 2}, {"the last block", 1200, 2}};
    for (const auto& c : cases) {
        SetUp();
        rlimit old{};
        getrlimit(RLIMIT_FSIZE, &old);
        auto old_handler = signal(SIGXFSZ, SIG_IGN);
        rlimit small = old;
        small.rlim_cur = c.limit;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        ScriptedSender peer;
        peer.blocks = blocks_for(random_bytes<Bytes>(1500, 3), 512);
        ASSERT_EQ(peer.blocks.size(), 3u);
        peer.start();
        ResultCode result = run('R', path("IN.BIN"));
        setrlimit(RLIMIT_FSIZE, &old);
        signal(SIGXFSZ, old_handler);
        EXPECT_EQ(result, RESULT_FAILED) << c.name;
        EXPECT_FALSE(fs::exists(path("IN.BIN"))) << c.name;
        EXPECT_EQ(given("IN.BIN"), 0u) << c.name;
        EXPECT_EQ(count_byte(peer.heard, ACK), c.acks) << c.name;
        ASSERT_GE(peer.heard.size(), 6u);
        EXPECT_EQ(Bytes(peer.heard.end() - 6, peer.heard.end()), Bytes(6, CAN)) << c.name;
    }
}

// Something that takes the file's name during the transfer is never
// replaced, and what was received is not thrown away: the receive ends
// with 3, the sender hears six CAN in place of the last ACK, and both stay.
TEST_F(Driver, ANameTakenDuringTheTransferEndsWithThreeAndKeepsBoth) {
    std::ofstream(path("IN.BIN")) << "older";
    const Bytes data = random_bytes<Bytes>(1500, 5);
    ScriptedSender peer;
    peer.blocks = blocks_for(data, 512);
    ASSERT_EQ(peer.blocks.size(), 3u);
    peer.damage = [this](size_t index, int, Bytes&) {
        if (index == 2) write_file(path("IN.BIN"), "appeared");
    };
    peer.start();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run('R', path("IN.BIN")), RESULT_CANT_CREATE);
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(read_file(path("IN.BIN")), "appeared");
    EXPECT_EQ(read_file(path("IN.OLD")), "older");
    const std::vector<std::string> kept = staged_files(dir_->path());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(read_file(path(kept[0].c_str())) == as_string(data));
    // The user is told where it is.
    EXPECT_NE(said.find("Aborted! " + path("IN.BIN") +
                        ": its name was taken meanwhile; what was "
                        "received is kept as " +
                        path(kept[0].c_str())),
              std::string::npos)
        << said;
    EXPECT_EQ(count_byte(peer.heard, ACK), 2u);
    ASSERT_GE(peer.heard.size(), 6u);
    EXPECT_EQ(Bytes(peer.heard.end() - 6, peer.heard.end()), Bytes(6, CAN));
    fs::remove(path(kept[0].c_str()));
}

TEST_F(Driver, UserBreakBetweenBlocksEndsTheReceiveAndTellsTheSender) {
    ScriptedSender peer;
    peer.blocks = blocks_for(random_bytes<Bytes>(5000, 4), 512);
    peer.delay_ms = 400;
    peer.start();
    fake_break_at(1500);
    EXPECT_EQ(run('R', path("IN.BIN")), RESULT_FAILED);
    EXPECT_FALSE(fs::exists(path("IN.BIN")));
    EXPECT_EQ(given("IN.BIN"), 0u);
    ASSERT_GE(peer.heard.size(), 6u);
    EXPECT_EQ(Bytes(peer.heard.end() - 6, peer.heard.end()), Bytes(6, CAN));
}

TEST_F(Driver, TargetThatCannotBeCreatedNeverOpensThePort) {
    EXPECT_EQ(run('R', path("NODIR/IN.BIN")), RESULT_CANT_CREATE);
    EXPECT_EQ(fake_open_calls(), 0);
    EXPECT_EQ(count_screen_calls(SCREEN_CANT_CREATE), 1);
}

// Either way the user's files are as they were: a receiver puts the older
// copy it moved aside back.
TEST_F(Driver, PortThatCannotBeOpenedIsReportedAndEndsTheTransfer) {
    for (char mode : {'R', 'S'}) {
        SetUp();
        std::ofstream(path("F.BIN")) << "contents";
        fake_fail_open("/dev/ttyS0: No such file or directory");
        uint64_t start = fake_now_ms();
        EXPECT_EQ(run(mode, path("F.BIN")), RESULT_FAILED);
        EXPECT_EQ(read_file(path("F.BIN")), "contents") << mode;
        EXPECT_FALSE(fs::exists(path("F.OLD"))) << mode;
        ASSERT_EQ(count_screen_calls(SCREEN_PORT_FAILED), 1);
        for (const auto& e : screen_calls()) {
            if (e.event == SCREEN_PORT_FAILED) {
                EXPECT_STREQ(e.record.port_error, "/dev/ttyS0: No such file or directory");
            }
        }
        EXPECT_EQ(count_screen_calls(SCREEN_STATUS_WINDOW), 0);
        EXPECT_TRUE(fake_output().empty());
        // The failure pause: more than one, at most two seconds.
        EXPECT_GT(fake_now_ms() - start, 1000u);
        EXPECT_LE(fake_now_ms() - start, 2100u);
    }
}

TEST_F(Driver, RateIsTheBlockSizeOverTheSecondsItSpanned) {
    ScriptedSender peer;
    peer.blocks = blocks_for(random_bytes<Bytes>(1000, 9), 512);
    peer.delay_ms = 2500;  // each block takes 2.5 s to arrive
    peer.start();
    EXPECT_EQ(run('R', path("IN.BIN")), RESULT_OK);
    // The last block: 488 bytes over 2 or 3 clock seconds.
    EXPECT_TRUE(transfer_status.rate == 488 / 2 || transfer_status.rate == 488 / 3)
        << transfer_status.rate;
}

TEST_F(Driver, FastBlocksLeaveTheRateAtZero) {
    ScriptedSender peer;
    peer.blocks = blocks_for(random_bytes<Bytes>(100, 9), 512);
    peer.start();
    fake_set_seconds_base(1000);
    EXPECT_EQ(run('R', path("IN.BIN")), RESULT_OK);
    EXPECT_EQ(transfer_status.rate, 0);
}

// ------------------------------------------------------------- sending

// The other side's receiver: a NAK to start, then takes each block off the
// line and answers it with the next reply of the script (ACK when the script
// has run out).
struct ScriptedReceiver {
    std::vector<uint8_t> replies;
    bool silent_after_replies = false;  // blocks past the replies get none
    std::vector<Bytes> blocks;
    Bytes stray;  // what came that was not a block (the handshake ACK, CAN)

    void start() {
        auto self = this;
        fake_input_at(AFTER_OPEN_MS, {NAK});
        fake_on_output([self](uint8_t b) { self->on_byte(b); });
    }

private:
    bool synced_ = false;
    Bytes pending_;

    void on_byte(uint8_t b) {
        if (!synced_ && b == NAK) fake_input_at(fake_now_ms() + 1, {ACK});
        if (!synced_ || (pending_.empty() && b == CAN)) {
            synced_ = true;
            stray.push_back(b);
            return;
        }
        pending_.push_back(b);
        if (pending_.size() < 2) return;
        size_t length = pending_[0] | pending_[1] << 8;
        if (pending_.size() < length) return;
        blocks.push_back(pending_);
        pending_.clear();
        if (silent_after_replies && blocks.size() > replies.size()) return;
        uint8_t reply = blocks.size() <= replies.size() ? replies[blocks.size() - 1] : ACK;
        fake_input_at(fake_now_ms() + 2, {reply});
    }
};

Bytes unpack(const std::vector<Bytes>& blocks) {
    Bytes data, work(REGION_SIZE);
    for (const Bytes& b : blocks) {
        if (b[2] & BLOCK_COMPRESSED) {
            uint16_t n = expand(uint16_t(b.size() - 6), b.data() + 4, work.data(), work.size());
            data.insert(data.end(), work.begin(), work.begin() + n);
        } else {
            data.insert(data.end(), b.begin() + 4, b.end() - 2);
        }
    }
    return data;
}

void write_bytes(const std::string& p, const Bytes& data) {
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), long(data.size()));
}

TEST_F(Driver, SendsAThousandBytesInTwoBlocks) {
    Bytes data = random_bytes<Bytes>(1000, 21);
    write_bytes(path("OUT.BIN"), data);
    ScriptedReceiver peer;
    peer.start();
    EXPECT_EQ(run('S', path("OUT.BIN")), RESULT_OK);
    ASSERT_EQ(peer.blocks.size(), 2u);
    EXPECT_EQ(peer.blocks[0].size(), 512u + 6);
    EXPECT_EQ(peer.blocks[0][2], BLOCK_DATA);
    EXPECT_EQ(peer.blocks[0][3], 1);
    EXPECT_EQ(peer.blocks[1].size(), 488u + 6);
    EXPECT_EQ(peer.blocks[1][2], BLOCK_DATA | BLOCK_EOF);
    EXPECT_EQ(peer.blocks[1][3], 2);
    EXPECT_EQ(unpack(peer.blocks), data);
    EXPECT_EQ(peer.stray, Bytes{NAK});  // the handshake only (spoken first): no CAN
    EXPECT_EQ(transfer_status.status_text, STATUS_DONE);
    EXPECT_EQ(count_screen_calls(SCREEN_TRANSMITTING), 1);
    // The last update shows "Done!".
    ASSERT_GE(screen_calls().size(), 2u);
    EXPECT_EQ(screen_calls()[screen_calls().size() - 2].record.status_text, STATUS_DONE);
}

TEST_F(Driver, FileEndingOnABlockBoundaryEndsWithAnEmptyLastBlock) {
    write_bytes(path("OUT.BIN"), Bytes(512, 'q'));
    ScriptedReceiver peer;
    peer.start();
    EXPECT_EQ(run('S', path("OUT.BIN")), RESULT_OK);
    ASSERT_EQ(peer.blocks.size(), 2u);
    EXPECT_EQ(peer.blocks[0],
              (Bytes{10, 0, 3, 1, 0xBB, 0x00, 0x02, 'q', peer.blocks[0][8], peer.blocks[0][9]}));
    EXPECT_EQ(peer.blocks[1].size(), 6u);
    EXPECT_EQ(peer.blocks[1][2], BLOCK_DATA | BLOCK_EOF);
}

TEST_F(Driver, EmptyFileGoesOutAsTheDocumentedBlock) {
    write_bytes(path("OUT.BIN"), {});
    ScriptedReceiver peer;
    peer.start();
    EXPECT_EQ(run('S', path("OUT.BIN")), RESULT_OK);
    ASSERT_EQ(peer.blocks.size(), 1u);
    EXPECT_EQ(peer.blocks[0], (Bytes{0x06, 0x00, 0x05, 0x01, 0x2A, 0x18}));
}

TEST_F(Driver, BlockLengthGrowsOnACleanLineAndShrinksAfterRetries) {
    Bytes data = random_bytes<Bytes>(60000, 8);
    write_bytes(path("OUT.BIN"), data);
    ScriptedReceiver peer;
    // Blocks 1-3 go through at once; block 4 needs three attempts.
    peer.replies = {ACK, ACK, ACK, NAK, NAK, ACK};
    peer.start();
    EXPECT_EQ(run('S', path("OUT.BIN")), RESULT_OK);
    std::vector<size_t> sizes;
    for (const Bytes& b : peer.blocks) sizes.push_back(b.size() - 6);
    ASSERT_GE(sizes.size(), 8u);
    EXPECT_EQ((std::vector<size_t>(sizes.begin(), sizes.begin() + 8)),
              (std::vector<size_t>{512, 1024, 1536, 2048, 2048, 2048, 1024, 1536}));
    EXPECT_EQ(peer.blocks[3], peer.blocks[4]);  // the same block again
    std::vector<Bytes> distinct = {peer.blocks[0], peer.blocks[1], peer.blocks[2], peer.blocks[3]};
    distinct.insert(distinct.end(), peer.blocks.begin() + 6, peer.blocks.end());
    EXPECT_EQ(unpack(distinct), data);
}

TEST_F(Driver, SenderFailuresAndTheCancelBytesTheySend) {
    struct Case {
        const char* name;
        std::function<void(ScriptedReceiver&)> arrange;
        size_t cancels;
    } cases[] = {
        // send_block's six, then six more from the ending.
        {"ten NAKs", [](ScriptedReceiver& p) { p.replies.assign(10, NAK); }, 12},
        {"CAN as the reply", [](ScriptedReceiver& p) { p.replies = {CAN}; }, 12},
        {"user break while waiting",
         [](ScriptedReceiver& p) {
             p.replies = {0};
             fake_break_at(3000);
         },
         12},
    };
    for (const Case& c : cases) {
        SetUp();
        write_bytes(path("OUT.BIN"), random_bytes<Bytes>(3000, 2));
        ScriptedReceiver peer;
        c.arrange(peer);
        peer.start();
        EXPECT_EQ(run('S', path("OUT.BIN")), RESULT_FAILED) << c.name;
        Bytes out = fake_output();
        size_t trailing = 0;
        while (trailing < out.size() && out[out.size() - 1 - trailing] == CAN) ++trailing;
        EXPECT_GE(trailing, c.cancels) << c.name;
        EXPECT_EQ(transfer_status.status_text, STATUS_ABORTED) << c.name;
        EXPECT_TRUE(fs::exists(path("OUT.BIN"))) << c.name;
    }
}

// Every failure leaves its last screen up for more than one second and at
// most two after its last byte on the line, whatever countdown the last
// read or write left behind.
TEST_F(Driver, EveryFailureEndsAfterThePauseOfOneToTwoSeconds) {
    struct Case {
        const char* name;
        char mode;
        std::function<void()> arrange;
    } cases[] = {
        {"the sender's ten tries", 'S',
         [] {
             static ScriptedReceiver peer;
             peer = ScriptedReceiver{};
             peer.replies.assign(10, NAK);
             peer.start();
         }},
        {"the receiver cancels", 'S', [] { fake_input_at(AFTER_OPEN_MS, Bytes(6, CAN)); }},
        {"ten bad blocks", 'R',
         [] {
             static ScriptedSender peer;
             peer = ScriptedSender{};
             peer.blocks = {wire_block(random_bytes<Bytes>(50, 1), 1, false)};
             peer.damage = [](size_t, int, Bytes& b) { b[5] ^= 0xFF; };
             peer.start();
         }},
        {"a block too long", 'R',
         [] {
             fake_input_at(AFTER_OPEN_MS + 400, {NAK, 0x01, 0x24, 0, 1});
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        write_bytes(path("FILE.BIN"), random_bytes<Bytes>(3000, 2));
        c.arrange();
        EXPECT_EQ(run(c.mode, path("FILE.BIN")), RESULT_FAILED);
        ASSERT_FALSE(fake_output_log().empty());
        const uint64_t pause_ms = fake_now_ms() - fake_output_log().back().ms;
        EXPECT_GT(pause_ms, 1000u);
        EXPECT_LE(pause_ms, 2000u);
    }
}

// Killed on a board's console, a receiver leaves a shell there that answers
// whatever reaches it: bytes that are no reply (passed over) must not keep
// the sender waiting for ever either.
TEST_F(Driver, SenderGivesUpOnBytesThatAreNoReply) {
    write_bytes(path("OUT.BIN"), random_bytes<Bytes>(3000, 2));
    ScriptedReceiver peer;
    peer.replies = {ACK};
    peer.silent_after_replies = true;
    peer.start();
    for (uint64_t second = 1; second <= 120; ++second)
        fake_input_at(AFTER_OPEN_MS + second * 1000, {'?'});
    EXPECT_EQ(run('S', path("OUT.BIN")), RESULT_FAILED);
    ASSERT_EQ(peer.blocks.size(), 2u);
    EXPECT_EQ(count_screen_calls(SCREEN_NO_ANSWER), 1);
    // About a minute after the block, with the failure pause.
    EXPECT_GT(fake_now_ms(), AFTER_OPEN_MS + 58000);
    EXPECT_LT(fake_now_ms(), AFTER_OPEN_MS + 64000);
}

// A receiver that ended without a word (its last ACK lost, or killed) must
// not leave the sender waiting for ever: after twelve silent read timeouts
// it gives up like after a failed block. Bytes that do arrive, even zero
// bytes, keep it waiting.
TEST_F(Driver, SenderGivesUpOnAReceiverThatFellSilent) {
    constexpr uint64_t TIMEOUT_MS = 90 * 54925 / 1000;
    write_bytes(path("OUT.BIN"), random_bytes<Bytes>(3000, 2));
    ScriptedReceiver peer;
    peer.replies = {ACK};
    peer.silent_after_replies = true;
    peer.start();
    // A zero byte in the silence starts the count again.
    fake_input_at(AFTER_OPEN_MS + 6 * TIMEOUT_MS, {0});
    EXPECT_EQ(run('S', path("OUT.BIN")), RESULT_FAILED);
    ASSERT_EQ(peer.blocks.size(), 2u);
    EXPECT_EQ(count_screen_calls(SCREEN_NO_ANSWER), 1);
    EXPECT_EQ(transfer_status.status_text, STATUS_ABORTED);
    Bytes out = fake_output();
    EXPECT_EQ(Bytes(out.end() - 12, out.end()), Bytes(12, CAN));
    // Twelve timeouts after the zero byte (and the failure pause), not
    // after the block.
    EXPECT_GT(fake_now_ms(), AFTER_OPEN_MS + 18 * TIMEOUT_MS);
    EXPECT_LT(fake_now_ms(), AFTER_OPEN_MS + 19 * TIMEOUT_MS + 2500);
}

TEST_F(Driver, HandshakeCancelledByThePeer) {
    write_bytes(path("OUT.BIN"), random_bytes<Bytes>(10, 2));
    fake_input_at(AFTER_OPEN_MS, Bytes(6, CAN));
    EXPECT_EQ(run('S', path("OUT.BIN")), RESULT_FAILED);
    // The NAK spoken first, synchronize's six CAN and the ending's six.
    Bytes expected(13, CAN);
    expected[0] = NAK;
    EXPECT_EQ(fake_output(), expected);
    EXPECT_EQ(count_screen_calls(SCREEN_TRANSMITTING), 0);
}

TEST_F(Driver, ReadFailureEndsTheSendAsAFailure) {
    // Reading this file from its start fails with an I/O error.
    ScriptedReceiver peer;
    peer.start();
    EXPECT_EQ(run('S', "/proc/self/mem"), RESULT_FAILED);
    EXPECT_TRUE(peer.blocks.empty());
    EXPECT_EQ(transfer_status.status_text, STATUS_ABORTED);
    EXPECT_EQ(fake_output(), (Bytes{NAK, CAN, CAN, CAN, CAN, CAN, CAN}));
}

TEST_F(Driver, MissingFileToSendNeverOpensThePort) {
    EXPECT_EQ(run('S', path("NONE.BIN")), RESULT_CANT_OPEN);
    EXPECT_EQ(fake_open_calls(), 0);
    EXPECT_EQ(count_screen_calls(SCREEN_CANT_OPEN), 1);
    EXPECT_EQ(screen_calls().back().event, SCREEN_CLOSE);
}

}  // namespace
