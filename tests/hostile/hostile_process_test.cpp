// A misbehaving peer against a real `karven R1` process. The test holds both
// ends of a pseudo-terminal pair: the receiver opens the slave as its COM1,
// the test plays the other side on the master. Each case ends in seconds: the
// test starts the handshake itself instead of waiting for the receiver's
// first NAK, which comes only after a full timeout.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "tests/hostile/hostile_blocks.h"
#include "tests/support/process.h"
#include "tests/support/pseudo_terminal.h"
#include "tests/support/temp_dir.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const std::string OLDER = "the older copy\n";

// The line to the receiver, the test's end of it read without waiting. The
// slave is held open raw from the start, so nothing the test sends before
// the receiver has set the line up is echoed or taken as a line-editing key.
class Pty {
public:
    Pty() : slave_(line_.ok() ? line_.open_slave(0, true) : -1) {}
    ~Pty() {
        if (slave_ >= 0) close(slave_);
    }
    bool ok() const { return slave_ >= 0; }
    const std::string& path() const { return line_.slave; }

    // Everything, waiting for room as the receiver reads.
    void send(const Bytes& bytes) {
        size_t done = 0;
        auto end = Clock::now() + 5s;
        while (done < bytes.size() && Clock::now() < end) {
            ssize_t n = write(master_, bytes.data() + done, bytes.size() - done);
            if (n > 0)
                done += size_t(n);
            else
                wait_for(POLLOUT, 20ms);
        }
    }
    // As much as goes without waiting.
    void send_some(const Bytes& bytes) { (void)!write(master_, bytes.data(), bytes.size()); }

    // Up to n bytes, or what came before the deadline.
    Bytes read_up_to(size_t n, std::chrono::milliseconds deadline) {
        Bytes got;
        auto end = Clock::now() + deadline;
        while (got.size() < n && Clock::now() < end) {
            uint8_t buf[256];
            ssize_t k = read(master_, buf, std::min(sizeof buf, n - got.size()));
            if (k > 0)
                got.insert(got.end(), buf, buf + k);
            else
                wait_for(POLLIN, 20ms);
        }
        return got;
    }

private:
    void wait_for(short events, std::chrono::milliseconds ms) {
        pollfd p{master_, events, 0};
        poll(&p, 1, int(ms.count()));
    }
    PseudoTerminal line_{O_NONBLOCK};
    const int master_ = line_.master;
    int slave_ = -1;
};

class HostileProcess : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pty_.ok());
        write_file(dir_ + "/IN.BIN", OLDER);
        SpawnOptions o;
        o.cwd = dir_;
        o.env = {"KARVEN_COM1=" + pty_.path(), "KARVEN_LOG=" + dir_ + "/receiver.log"};
        receiver_ = spawn({KARVEN_PATH, "R1", "IN.BIN"}, o);
        ASSERT_GT(receiver_.pid, 0);
    }
    void TearDown() override {
        if (receiver_.pid > 0 && !ended_) wait_exit(receiver_, 1ms);
    }

    // The handshake as a sender that starts second: a NAK now and then until
    // the receiver answers. What came before its port was open is dropped;
    // its quiet spell after the handshake is waited out.
    bool meet() {
        auto end = Clock::now() + 10s;
        while (Clock::now() < end) {
            pty_.send({NAK});
            Bytes reply = pty_.read_up_to(1, 1s);
            if (reply == Bytes{NAK}) pty_.send({ACK});
            if (!reply.empty() && (reply[0] == ACK || reply[0] == NAK)) {
                pty_.read_up_to(16, 400ms);
                return true;
            }
        }
        return false;
    }
    int exit_code(std::chrono::milliseconds deadline) {
        ended_ = true;
        return wait_exit(receiver_, deadline);
    }
    // The receiver's last words are six CAN; the pause that leaves its last
    // screen up follows them, more than one second and at most two, and
    // then the program ends with 7. The pause is read on the receiver's own
    // clock, from its log, so a test that a busy machine wakes late does
    // not shorten it.
    void expect_cancel_then_the_pause() {
        EXPECT_EQ(pty_.read_up_to(6, 3s), repeat(CAN, 6));
        EXPECT_EQ(exit_code(5s), 7);
        // Nothing else came after them.
        EXPECT_EQ(pty_.read_up_to(1, 10ms), Bytes{});
        const std::string log = read_file(dir_ + "/receiver.log");
        const double pause = logged_at(log, "R ended with 7") - logged_at(log, "R six CAN sent");
        EXPECT_GT(pause, 0.95) << log;
        EXPECT_LT(pause, 2.5) << log;
    }
    // The seconds of the first log line that holds `event` (-100 when none).
    static double logged_at(const std::string& log, const std::string& event) {
        const size_t at = log.find(event);
        if (at == std::string::npos) return -100;
        const size_t line = log.rfind('\n', at);
        return std::stod(log.substr(line == std::string::npos ? 0 : line + 1));
    }
    void expect_nothing_lost() {
        EXPECT_FALSE(file_exists(dir_ + "/IN.BIN"));
        EXPECT_TRUE(staged_files(dir_).empty());
        EXPECT_EQ(read_file(dir_ + "/IN.OLD"), OLDER);
    }
    // One good block that is not the last, so a partial file exists.
    void send_first_block() {
        pty_.send(good_block(random_bytes<Bytes>(700, 1), 1, false));
        EXPECT_EQ(pty_.read_up_to(1, 3s), Bytes{ACK});
    }

    Pty pty_;
    TempDir temp_{"karven-hostile"};
    const std::string dir_ = temp_.path();
    Child receiver_;
    bool ended_ = false;
};

TEST_F(HostileProcess, LengthAboveTheLargestIsCancelledAtOnce) {
    ASSERT_TRUE(meet());
    send_first_block();
    pty_.send(length_field(9217, 4));
    // Six CAN and nothing else: no NAK, no second attempt.
    expect_cancel_then_the_pause();
    expect_nothing_lost();
}

TEST_F(HostileProcess, HostileCodeIsRefusedUntilTheBudgetEnds) {
    ASSERT_TRUE(meet());
    send_first_block();
    const Bytes bad = sealed_block(BLOCK_DATA | BLOCK_COMPRESSED, 2, {0xBB, 0x60, 0xEA, 'A'});
    for (int i = 0; i < 10; ++i) {
        pty_.send(bad);
        ASSERT_EQ(pty_.read_up_to(1, 3s), Bytes{NAK}) << "copy " << i + 1;
    }
    // The budget's end is told to the sender, so it does not wait on.
    expect_cancel_then_the_pause();
    expect_nothing_lost();
}

TEST_F(HostileProcess, LengthBelowSixIsAnsweredWithNakAndTheResentBlockTaken) {
    ASSERT_TRUE(meet());
    pty_.send(length_field(3, 3));
    // The rest is drained until the line is quiet for one timeout.
    EXPECT_EQ(pty_.read_up_to(1, 8s), Bytes{NAK});
    const Bytes data = random_bytes<Bytes>(2000, 4);
    pty_.send(good_block(data, 1, true));
    EXPECT_EQ(pty_.read_up_to(1, 3s), Bytes{ACK});
    EXPECT_EQ(exit_code(5s), 0);
    EXPECT_EQ(read_file(dir_ + "/IN.BIN"), std::string(data.begin(), data.end()));
    EXPECT_EQ(read_file(dir_ + "/IN.OLD"), OLDER);
}

TEST_F(HostileProcess, EndlessNoiseEndsWithSeven) {
    ASSERT_TRUE(meet());
    send_first_block();
    Bytes heard;
    int code = -1;
    unsigned seed = 5;
    auto end = Clock::now() + 15s;
    while (Clock::now() < end) {
        // Pairs that read as lengths a block may have: the worst noise, since
        // it never ends a receive at once.
        pty_.send_some(random_bytes<Bytes>(512, seed++, 0x23));
        Bytes got = pty_.read_up_to(64, 5ms);
        heard.insert(heard.end(), got.begin(), got.end());
        int status = 0;
        if (waitpid(receiver_.pid, &status, WNOHANG) == receiver_.pid) {
            ended_ = true;
            code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
            break;
        }
    }
    EXPECT_EQ(code, 7);
    EXPECT_EQ(std::count(heard.begin(), heard.end(), ACK), 0);
    expect_nothing_lost();
}

TEST_F(HostileProcess, CancelRightAfterTheLengthFieldEndsWithSeven) {
    ASSERT_TRUE(meet());
    send_first_block();
    pty_.send(length_field(300, 2) + repeat(CAN, 6));
    // After one timeout the receiver finds CAN where the flags should be.
    EXPECT_EQ(pty_.read_up_to(7, 8s), repeat(CAN, 6));
    EXPECT_EQ(exit_code(5s), 7);
    expect_nothing_lost();
}

}  // namespace
