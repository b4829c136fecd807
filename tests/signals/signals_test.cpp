// Signals to real karven processes in the middle of a transfer over the line
// simulator at 115200 baud. SIGTERM and SIGHUP stand for Ctrl-Break: the
// side that gets one ends the transfer in order (exit 7, a partial file
// removed, the older copy kept, the sent file untouched). SIGKILL cannot be
// caught; the side left behind must still stop on Ctrl-C (SIGINT).
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/karven_pair.h"
#include "tests/support/random_bytes.h"

using namespace std::chrono_literals;

namespace {

constexpr int TIMED_OUT = -1000;
constexpr char NAME[] = "BIG.BIN";
constexpr char OLD_NAME[] = "BIG.OLD";
constexpr char OLDER_COPY[] = "the receiver's older copy\n";

// What each side put on the line, from the simulator's trace: lines of
// "<ms> A>B|B>A <hex bytes>".
struct Wire {
    std::string a_to_b, b_to_a;
};

Wire read_wire(const std::string& trace) {
    Wire wire;
    std::istringstream in(read_file(trace));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string time, direction, hex;
        words >> time >> direction;
        std::string& out = direction == "A>B" ? wire.a_to_b : wire.b_to_a;
        while (words >> hex) out += char(std::stoi(hex, nullptr, 16));
    }
    return wire;
}

constexpr char ACK = 0x06, NAK = 0x15, CAN = 0x18;
const std::string SIX_CAN(6, CAN);

// Whether the sender's cancel followed a whole block, where the receiver
// reads it as the next block's start and so knows it for a cancel. A cancel
// that cuts a block short fills the rest of that block instead.
bool cancel_after_whole_block(const std::string& sent) {
    // The handshake's NAK and ACK bytes come first; block 1 starts at the
    // first offset that reads as its header (its length may begin with 06h).
    size_t p = 0;
    while (p + 4 <= sent.size() && !(sent[p + 3] == 1 && (sent[p + 2] & 0xF9) == 1)) {
        if (sent[p] != NAK && sent[p] != ACK) return false;
        ++p;
    }
    while (p + 2 <= sent.size()) {
        if (sent.size() - p >= 6 && sent.find_first_not_of(CAN, p) == std::string::npos) {
            return true;
        }
        const size_t length = uint8_t(sent[p]) | size_t(uint8_t(sent[p + 1])) << 8;
        if (length < 6) return false;
        p += length;
    }
    return false;
}

// The longest spell without a line in a karven log, from its first block on
// to its end, in ticks (each line begins with its time in seconds). Blocks
// at 115200 baud log a line on each side well within a second; a read that
// waits out its timeout (90 ticks) makes a spell of that length.
double longest_quiet_ticks(const std::string& log) {
    constexpr double TICK_SECONDS = 0.054925;
    std::istringstream in(log);
    std::string line;
    double last = -1, longest = 0;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        double seconds = 0;
        char side = 0;
        if (!(words >> seconds >> side)) continue;
        if (last < 0 && line.find(" block 1 ") == std::string::npos) continue;
        if (last >= 0) longest = std::max(longest, seconds - last);
        last = seconds;
    }
    return last < 0 ? -1 : longest / TICK_SECONDS;
}

enum Side { RECEIVER, SENDER };

struct Case {
    const char* name;
    Side victim;
    int signal;
};

// Shown by name in test listings.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class SignalTest : public ::testing::TestWithParam<Case>, protected WithKarvenPair {
protected:
    SignalTest() : WithKarvenPair("karven-signals") {}

    void SetUp() override {
        // 400 KB of noise takes about 35 s at 115200 baud: long enough for
        // a signal to fall in the middle.
        data_ = random_bytes(400000, 17);
        write_file(send_dir_ + "/" + NAME, data_);
        write_file(recv_dir_ + "/" + NAME, OLDER_COPY);
        ASSERT_TRUE(pair_.start_line(
            {"--baud", "115200", "--max-seconds", "120", "--trace", dir_ + "/trace"}))
            << "the line simulator did not start";
        // The receiver first, as a user starts it, and the sender once the
        // receiver has spoken: the sender's first NAK then meets a receiver
        // that is listening.
        SpawnOptions sending;
        sending.env.push_back("KARVEN_LOG=" + sender_log());
        ASSERT_TRUE(pair_.start_receiver_first(NAME, {}, sending)) << "the receiver never spoke";
    }

    std::string receiver_log() const { return dir_ + "/receiver-first.log"; }
    std::string sender_log() const { return dir_ + "/sender.log"; }

    // The simulator writes its trace out as it ends.
    Wire stop_line() {
        pair_.stop_line();
        return read_wire(dir_ + "/trace");
    }

    // Blocks have arrived and been written: the transfer is under way.
    void wait_until_under_way() {
        auto size = [this] { return received_size(recv_dir_, NAME); };
        auto until = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < until && size() < 10000) {
            std::this_thread::sleep_for(20ms);
        }
        ASSERT_GE(size(), 10000) << "the transfer did not start";
        ASSERT_LT(size(), (long long)data_.size()) << "the transfer ended too soon";
    }

    // The side left over ends with 7 on its own, or, where nothing will
    // reach it any more, on Ctrl-C. `alone_for` is how long it may take on
    // its own.
    int end_of(Child& child, std::chrono::milliseconds alone_for, bool* needed_ctrl_c) {
        int code = wait_exit_quietly(child, alone_for);
        *needed_ctrl_c = code == TIMED_OUT;
        if (code != TIMED_OUT) return code;
        kill(child.pid, SIGINT);
        return wait_exit(child, 12s);
    }

    // wait_exit kills a child that outlives the deadline; this one leaves it.
    static int wait_exit_quietly(Child& child, std::chrono::milliseconds deadline) {
        auto until = std::chrono::steady_clock::now() + deadline;
        while (std::chrono::steady_clock::now() < until) {
            if (has_ended(child)) return wait_exit(child, 1s);
            std::this_thread::sleep_for(20ms);
        }
        return TIMED_OUT;
    }

    void expect_receiver_cleaned_up() {
        EXPECT_FALSE(file_exists(recv_dir_ + "/" + NAME)) << "the partial file was left";
        EXPECT_TRUE(staged_files(recv_dir_).empty()) << "the partial file was left";
        EXPECT_EQ(read_file(recv_dir_ + "/" + OLD_NAME), OLDER_COPY);
    }
    void expect_sent_file_untouched() {
        EXPECT_TRUE(read_file(send_dir_ + "/" + NAME) == data_) << "the sent file changed";
    }

    std::string data_;
};

// Ctrl-C (SIGINT), SIGTERM and SIGHUP, to either side.
class BreakSignal : public SignalTest {};

TEST_P(BreakSignal, EndsTheTransferInOrder) {
    const Case& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(wait_until_under_way());
    Child& victim = c.victim == RECEIVER ? receiver_ : sender_;
    Child& other = c.victim == RECEIVER ? sender_ : receiver_;
    kill(victim.pid, c.signal);
    // At once (the read under way ends and no drain follows) it cancels,
    // pauses two seconds and ends.
    EXPECT_EQ(wait_exit(victim, 12s), 7);
    bool needed_ctrl_c = false;
    EXPECT_EQ(end_of(other, 10s, &needed_ctrl_c), 7);
    const Wire wire = stop_line();
    // No read on either side waited out its timeout after the stop: the
    // spells between log lines stay far below 90 ticks (the failure pause of
    // at most two seconds is the longest).
    const double receiver_quiet = longest_quiet_ticks(read_file(receiver_log()));
    const double sender_quiet = longest_quiet_ticks(read_file(sender_log()));
    std::printf("%s: longest quiet spell %.1f ticks at the receiver, %.1f at the sender\n", c.name,
                receiver_quiet, sender_quiet);
    EXPECT_GE(receiver_quiet, 0) << "no block in the receiver's log";
    EXPECT_GE(sender_quiet, 0) << "no block in the sender's log";
    EXPECT_LT(receiver_quiet, 60) << read_file(receiver_log());
    EXPECT_LT(sender_quiet, 60) << read_file(sender_log());
    if (c.victim == RECEIVER) {
        // Its six CAN bytes stop the sender. A break that falls between
        // two blocks ends the receiver without them, and the sender, which
        // waits for a reply without a limit, needs a Ctrl-C of its own.
        const bool cancelled = wire.b_to_a.find(SIX_CAN) != std::string::npos;
        EXPECT_EQ(needed_ctrl_c, !cancelled);
    } else {
        // The sender's CAN bytes stop the receiver wherever they fall: after
        // a whole block, where they read as the next block's start, and
        // inside a block, where they end what the attempt gathered (they
        // once filled the rest of the block, and the receiver went on
        // trying for about 100 s).
        EXPECT_FALSE(needed_ctrl_c)
            << (cancel_after_whole_block(wire.a_to_b) ? "the cancel came after a whole block"
                                                      : "the cancel cut a block short");
    }
    expect_receiver_cleaned_up();
    expect_sent_file_untouched();
}

INSTANTIATE_TEST_SUITE_P(Signals, BreakSignal,
                         ::testing::Values(Case{"int_receiver", RECEIVER, SIGINT},
                                           Case{"int_sender", SENDER, SIGINT},
                                           Case{"term_receiver", RECEIVER, SIGTERM},
                                           Case{"hup_receiver", RECEIVER, SIGHUP},
                                           Case{"term_sender", SENDER, SIGTERM},
                                           Case{"hup_sender", SENDER, SIGHUP}),
                         [](const auto& info) { return std::string(info.param.name); });

// SIGKILL to one side: the other hears nothing more and still stops on
// Ctrl-C.
class KilledPeer : public SignalTest {};

TEST_P(KilledPeer, OtherSideStopsOnCtrlC) {
    const Case& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(wait_until_under_way());
    Child& victim = c.victim == RECEIVER ? receiver_ : sender_;
    Child& other = c.victim == RECEIVER ? sender_ : receiver_;
    kill(victim.pid, SIGKILL);
    EXPECT_EQ(wait_exit(victim, 5s), -SIGKILL);
    // Left alone, the sender waits for a reply without a limit and the
    // receiver tries ten times; neither has ended a moment later.
    std::this_thread::sleep_for(2s);
    ASSERT_FALSE(has_ended(other));
    kill(other.pid, SIGINT);
    EXPECT_EQ(wait_exit(other, 12s), 7);
    if (c.victim == SENDER) {
        expect_receiver_cleaned_up();
    } else {
        // A killed receiver cannot tidy up: its partial file stays under
        // its staged name, never under the file's own, and the older copy
        // is still there beside it.
        EXPECT_FALSE(file_exists(recv_dir_ + "/" + NAME));
        EXPECT_EQ(staged_files(recv_dir_).size(), 1u);
        EXPECT_EQ(read_file(recv_dir_ + "/" + OLD_NAME), OLDER_COPY);
        expect_sent_file_untouched();
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, KilledPeer,
                         ::testing::Values(Case{"kill_receiver", RECEIVER, SIGKILL},
                                           Case{"kill_sender", SENDER, SIGKILL}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
