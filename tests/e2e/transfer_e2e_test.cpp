// Whole transfers between two real karven processes joined by the line
// simulator's pseudo-terminal pair.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "codec/crc.h"
#include "tests/support/karven_pair.h"
#include "tests/support/random_bytes.h"

using namespace std::chrono_literals;

namespace {

constexpr int TIMED_OUT = -1000;

// One simulated null-modem cable.
class Line : public LineSim {
public:
    explicit Line(std::vector<std::string> options = {"--baud", "0"})
        : LineSim(KARVEN_LINESIM_PATH, options) {}
};

class TransferTest : public ::testing::Test, protected WithKarvenPair {
protected:
    TransferTest() : WithKarvenPair("karven-e2e") {}

    static Child start(const std::string& mode, const std::string& cwd, const std::string& port,
                       const std::string& name) {
        return KarvenPair::start(mode, cwd, port, name);
    }

    // Runs a receiver and a sender over the line; their exit codes.
    std::pair<int, int> transfer(Line& line, const std::string& send_name,
                                 const std::string& recv_name,
                                 std::chrono::milliseconds deadline = 120s) {
        receiver_ = start("R1", recv_dir_, line.b(), recv_name);
        sender_ = start("S1", send_dir_, line.a(), send_name);
        return pair_.wait_both(deadline);
    }
};

struct FileCase {
    const char* name;
    std::string data;
};

class FileSizes : public TransferTest, public ::testing::WithParamInterface<FileCase> {};

TEST_P(FileSizes, ArrivesIdentical) {
    const FileCase& c = GetParam();
    write_file(send_dir_ + "/data.bin", c.data);
    Line line;
    auto [r, s] = transfer(line, "data.bin", "DATA.BIN");
    EXPECT_EQ(s, 0);
    EXPECT_EQ(r, 0);
    ASSERT_TRUE(file_exists(recv_dir_ + "/DATA.BIN"));
    std::string got = read_file(recv_dir_ + "/DATA.BIN");
    EXPECT_EQ(got.size(), c.data.size());
    EXPECT_TRUE(got == c.data);
}

std::string text_file() {
    std::string s;
    for (int i = 0; i < 3000; ++i) s += "Line " + std::to_string(i) + ": the quick brown fox\r\n";
    return s;
}

std::string sparse_zeros() {
    std::string s(300000, '\0');
    for (size_t i = 0; i < s.size(); i += 40000) s[i] = char(0xBB);
    return s;
}

INSTANTIATE_TEST_SUITE_P(Files, FileSizes,
                         ::testing::Values(FileCase{"empty", ""}, FileCase{"one_byte", "x"},
                                           FileCase{"b511", random_bytes(511, 1)},
                                           FileCase{"b512", random_bytes(512, 2)},
                                           FileCase{"b1000", random_bytes(1000, 3)},
                                           FileCase{"b8192", random_bytes(8192, 4)},
                                           FileCase{"b70000", random_bytes(70000, 5)},
                                           FileCase{"random_1MiB", random_bytes(1 << 20, 6)},
                                           FileCase{"sparse_zeros", sparse_zeros()},
                                           FileCase{"text", text_file()}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TransferTest, ExistingTargetIsMovedToOld) {
    write_file(send_dir_ + "/REPORT.TXT", "new contents\n");
    write_file(recv_dir_ + "/report.txt", "old contents\n");
    Line line;
    auto [r, s] = transfer(line, "REPORT.TXT", "report.txt");
    EXPECT_EQ(s, 0);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(read_file(recv_dir_ + "/REPORT.OLD"), "old contents\n");
    // The name on the command line is upper-cased; it resolves to the file
    // that exists under any case, so the new file takes its place.
    std::string now = file_exists(recv_dir_ + "/REPORT.TXT") ? read_file(recv_dir_ + "/REPORT.TXT")
                                                             : read_file(recv_dir_ + "/report.txt");
    EXPECT_EQ(now, "new contents\n");
}

TEST_F(TransferTest, MissingFileToSendEndsWithOne) {
    Child sender = start("S1", send_dir_, "/dev/null", "NOSUCH.BIN");
    EXPECT_EQ(wait_exit(sender, 20s), 1);
}

TEST_F(TransferTest, TargetThatCannotBeCreatedEndsWithThree) {
    Child receiver = start("R1", recv_dir_, "/dev/null", "NODIR/FILE.BIN");
    EXPECT_EQ(wait_exit(receiver, 20s), 3);
}

// Nothing was received, so the user's files are as they were: the older
// copy is back under its name, and no .OLD or empty file is left.
TEST_F(TransferTest, MissingPortEndsWithSevenAndLosesNothing) {
    write_file(recv_dir_ + "/KEEP.BIN", "older");
    Child receiver = start("R1", recv_dir_, dir_ + "/no-such-tty", "KEEP.BIN");
    EXPECT_EQ(wait_exit(receiver, 20s), 7);
    EXPECT_EQ(read_file(recv_dir_ + "/KEEP.BIN"), "older");
    EXPECT_FALSE(file_exists(recv_dir_ + "/KEEP.OLD"));
    write_file(send_dir_ + "/SEND.BIN", "data");
    Child sender = start("S1", send_dir_, dir_ + "/no-such-tty", "SEND.BIN");
    EXPECT_EQ(wait_exit(sender, 20s), 7);
    EXPECT_EQ(read_file(send_dir_ + "/SEND.BIN"), "data");
}

TEST_F(TransferTest, InterruptOnSenderStopsBothSides) {
    const std::string data = random_bytes(400000, 9);
    write_file(send_dir_ + "/BIG.BIN", data);
    write_file(recv_dir_ + "/BIG.BIN", "previous copy");
    Line line({"--baud", "115200"});
    Child receiver = start("R1", recv_dir_, line.b(), "BIG.BIN");
    Child sender = start("S1", send_dir_, line.a(), "BIG.BIN");
    // Wait until some data has arrived (in the receiver's staged file, which
    // takes the name only at the end), then break the sender.
    auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until &&
           received_size(recv_dir_, "BIG.BIN") < 20000) {
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_GE(received_size(recv_dir_, "BIG.BIN"), 20000) << "the transfer did not start";
    kill(sender.pid, SIGINT);
    EXPECT_EQ(wait_exit(sender, 30s), 7);
    EXPECT_EQ(wait_exit(receiver, 30s), 7);
    EXPECT_FALSE(file_exists(recv_dir_ + "/BIG.BIN"));
    EXPECT_EQ(read_file(recv_dir_ + "/BIG.OLD"), "previous copy");
}

// The test plays the receiver on the line and reads what the sender puts
// on the wire.
class WireTest : public TransferTest {
protected:
    int open_raw(const std::string& path) {
        int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
        termios t{};
        tcgetattr(fd, &t);
        cfmakeraw(&t);
        tcsetattr(fd, TCSANOW, &t);
        return fd;
    }
    std::string read_some(int fd, size_t n, std::chrono::milliseconds deadline) {
        std::string got;
        auto end = std::chrono::steady_clock::now() + deadline;
        while (got.size() < n && std::chrono::steady_clock::now() < end) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            char buf[256];
            ssize_t k = read(fd, buf, std::min(sizeof buf, n - got.size()));
            if (k > 0) got.append(buf, size_t(k));
        }
        return got;
    }
    void write_byte(int fd, uint8_t b) { ASSERT_EQ(write(fd, &b, 1), 1); }
    // The handshake as a receiver that started first would see it: the
    // sender's NAK after its first silent timeout, answered with ACK.
    void meet(int fd) {
        EXPECT_EQ(read_some(fd, 1, 10s), "\x15");
        write_byte(fd, 0x06);
    }
};

TEST_F(WireTest, FirstBlocksAreTheDocumentedBytes) {
    struct Case {
        std::string data;
        std::string expected;
    };
    std::string abc_block(
        "\x09\x00\x05\x01"
        "abc"
        "\0\0",
        9);
    block_crc(1, 9, reinterpret_cast<uint8_t*>(abc_block.data()));
    const Case cases[] = {
        {"", std::string("\x06\x00\x05\x01\x2A\x18", 6)},
        {"abc", abc_block},
    };
    for (const Case& c : cases) {
        write_file(send_dir_ + "/W.BIN", c.data);
        Line line;
        int fd = open_raw(line.b());
        Child sender = start("S1", send_dir_, line.a(), "W.BIN");
        meet(fd);
        std::string block = read_some(fd, c.expected.size(), 10s);
        EXPECT_EQ(block, c.expected);
        write_byte(fd, 0x06);
        EXPECT_EQ(wait_exit(sender, 10s), 0);
        close(fd);
    }
}

TEST_F(WireTest, TenNaksEndTheSenderWithCancel) {
    write_file(send_dir_ + "/W.BIN", "abc");
    Line line;
    int fd = open_raw(line.b());
    Child sender = start("S1", send_dir_, line.a(), "W.BIN");
    meet(fd);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(read_some(fd, 9, 10s).size(), 9u) << "attempt " << i + 1;
        write_byte(fd, 0x15);
    }
    // send_block's six CAN bytes, then six more from the driver's ending.
    EXPECT_EQ(read_some(fd, 12, 10s), std::string(12, '\x18'));
    EXPECT_EQ(wait_exit(sender, 10s), 7);
    close(fd);
}

}  // namespace
