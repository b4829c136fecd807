// The POSIX port against real pseudo-terminals: the test holds the master
// side (or hands it to a child process acting as the peer) and names the
// slave through KARVEN_COM1.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/port_naming.h"
#include "platform/sysfs_ports.h"
#include "serial/com.h"
#include "tests/support/line_reset.h"
#include "tests/support/pseudo_terminal.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr uint8_t ACK = 0x06;
constexpr uint8_t NAK = 0x15;

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Reads exactly n bytes from fd, waiting at most timeout_ms for each chunk.
std::vector<uint8_t> read_exact(int fd, size_t n, int timeout_ms = 3000) {
    std::vector<uint8_t> got;
    while (got.size() < n) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) break;
        uint8_t chunk[4096];
        ssize_t r = read(fd, chunk, std::min(sizeof chunk, n - got.size()));
        if (r <= 0) break;
        got.insert(got.end(), chunk, chunk + r);
    }
    return got;
}

void write_all(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EAGAIN) {
            pollfd q{fd, POLLOUT, 0};
            poll(&q, 1, 1000);
            continue;
        }
        ASSERT_GT(w, 0) << std::strerror(errno);
        p += w;
        n -= size_t(w);
    }
}

// The state letter of /proc/PID/stat: R running, S sleeping, ...
char process_state(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t name_end = line.rfind(')');
    return name_end != std::string::npos && name_end + 2 < line.size() ? line[name_end + 2] : '?';
}

std::vector<uint8_t> block_for(unsigned i) {
    size_t n = 1 + (i * 2731u) % 8192;
    std::vector<uint8_t> b(n);
    for (size_t k = 0; k < n; ++k) b[k] = uint8_t(i * 31 + k * 17 + k / 256);
    return b;
}

class Pty : public ::testing::Test {
protected:
    void SetUp() override {
        line_reset();
        ring_start = ring.data();
        ASSERT_TRUE(pty_.ok()) << "no pseudo-terminal";
        setenv("KARVEN_COM1", slave.c_str(), 1);
    }
    void TearDown() override {
        com_close(1);
        unsetenv("KARVEN_COM1");
    }
    void open_port() { ASSERT_EQ(com_open(1, ring.data()), 0) << com_error(); }

    // Another descriptor on the slave, to look at its settings and at what
    // waits in its input queue without taking it.
    int observer() {
        int fd = pty_.open_slave(O_NONBLOCK);
        EXPECT_GE(fd, 0);
        return fd;
    }

    // Runs body in a child process (which holds the master side too); its
    // result is the child's exit status.
    pid_t run_child(const std::function<int()>& body) {
        pid_t pid = fork();
        EXPECT_GE(pid, 0);
        if (pid == 0) _exit(body());
        return pid;
    }
    void expect_child_succeeded(pid_t pid) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }

    std::vector<uint8_t> ring = std::vector<uint8_t>(RING_SIZE);
    PseudoTerminal pty_;
    const int master = pty_.master;
    const std::string& slave = pty_.slave;
};

TEST_F(Pty, ALoneControlByteGoesOutWithoutWaitingForTheNextWait) {
    open_port();
    uint8_t ack = ACK;
    com_write(1, &ack);
    // Nothing of ours runs while the test reads: a byte left in our buffer
    // for the next wait would never come, however long the read waits.
    EXPECT_EQ(read_exact(master, 1), std::vector<uint8_t>{ACK});
}

// The reply of a peer that answers at once may be in the kernel before the
// com_flush that follows the write; it must still be read. Input that was
// there before the write is stale and must go.
TEST_F(Pty, ReplyThatBeatsTheFlushIsKept) {
    open_port();
    int look = observer();
    for (uint16_t size : {uint16_t(1), uint16_t(300), uint16_t(512), uint16_t(5000)}) {
        SCOPED_TRACE(size);
        const uint8_t stale[2] = {0x41, 0x42};
        write_all(master, stale, 2);
        pollfd p{look, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 2000), 1);  // the stale bytes wait in the slave's queue
        std::vector<uint8_t> block = block_for(size);
        block.resize(size);
        com_write(size, block.data());
        ASSERT_EQ(read_exact(master, size), block);
        const uint8_t reply = ACK;
        write_all(master, &reply, 1);
        ASSERT_EQ(poll(&p, 1, 2000), 1);
        com_flush();
        uint8_t got = 0;
        EXPECT_EQ(com_read(1, &got), 1);
        EXPECT_EQ(got, ACK);
    }
    close(look);
}

// A child process is the peer: it reads each block and answers it at once.
TEST_F(Pty, SenderNeverLosesTheAnswerOfAFastPeer) {
    open_port();
    constexpr unsigned BLOCKS = 60;
    pid_t peer = run_child([this] {
        for (unsigned i = 0; i < BLOCKS; ++i) {
            std::vector<uint8_t> want = block_for(i);
            uint8_t reply = read_exact(master, want.size()) == want ? ACK : NAK;
            if (write(master, &reply, 1) != 1) return 2;
        }
        return 0;
    });
    for (unsigned i = 0; i < BLOCKS; ++i) {
        std::vector<uint8_t> block = block_for(i);
        com_write(uint16_t(block.size()), block.data());
        com_flush();
        uint8_t reply = 0;
        ASSERT_EQ(com_read(1, &reply), 1) << "block " << i;
        ASSERT_EQ(reply, ACK) << "block " << i;
    }
    expect_child_succeeded(peer);
}

// The child sends blocks; each is answered NAK once and must come again in
// full although the sender resends the moment the NAK arrives.
TEST_F(Pty, ReceiverNeverLosesTheResendThatFollowsANak) {
    open_port();
    constexpr unsigned BLOCKS = 30;
    pid_t peer = run_child([this] {
        for (unsigned i = 0; i < BLOCKS;) {
            std::vector<uint8_t> block = block_for(i);
            if (write(master, block.data(), block.size()) != ssize_t(block.size())) return 2;
            std::vector<uint8_t> reply = read_exact(master, 1, 10000);
            if (reply.empty()) return 3;
            if (reply[0] == ACK) ++i;
        }
        return 0;
    });
    unsigned naks = 0;
    std::vector<uint8_t> got(9216);
    for (unsigned i = 0; i < BLOCKS;) {
        std::vector<uint8_t> want = block_for(i);
        ASSERT_EQ(com_read(uint16_t(want.size()), got.data()), want.size()) << "block " << i;
        ASSERT_TRUE(std::equal(want.begin(), want.end(), got.begin())) << "block " << i;
        uint8_t reply = naks == i ? NAK : ACK;
        com_write(1, &reply);
        com_flush();
        if (reply == ACK)
            ++i;
        else
            ++naks;
    }
    EXPECT_EQ(naks, BLOCKS);
    expect_child_succeeded(peer);
}

TEST_F(Pty, SettingsAreRawWhileOpenAndGivenBackAtClose) {
    int look = observer();
    termios before{};
    ASSERT_EQ(tcgetattr(look, &before), 0);
    before.c_iflag |= ICRNL | IXON;
    before.c_oflag |= OPOST | ONLCR;
    before.c_lflag |= ICANON | ECHO | ISIG;
    cfsetispeed(&before, B9600);
    cfsetospeed(&before, B9600);
    ASSERT_EQ(tcsetattr(look, TCSANOW, &before), 0);
    ASSERT_EQ(tcgetattr(look, &before), 0);

    open_port();
    termios open_settings{};
    ASSERT_EQ(tcgetattr(look, &open_settings), 0);
    EXPECT_EQ(open_settings.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(open_settings.c_iflag & (ICRNL | IXON), 0u);
    EXPECT_EQ(open_settings.c_oflag & OPOST, 0u);
    EXPECT_EQ(open_settings.c_cflag & (CREAD | CLOCAL), tcflag_t(CREAD | CLOCAL));
    EXPECT_EQ(open_settings.c_cflag & (CSIZE | PARENB | CSTOPB),
              before.c_cflag & (CSIZE | PARENB | CSTOPB));
    EXPECT_EQ(cfgetospeed(&open_settings), B9600);

    uint8_t cans[6] = {0x18, 0x18, 0x18, 0x18, 0x18, 0x18};
    for (int i = 0; i < 6; ++i) com_write(1, cans + i);
    com_close(1);
    termios after{};
    ASSERT_EQ(tcgetattr(look, &after), 0);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(0, std::memcmp(after.c_cc, before.c_cc, sizeof after.c_cc));
    // The last bytes written reached the other side.
    EXPECT_EQ(read_exact(master, 6), std::vector<uint8_t>(cans, cans + 6));
    close(look);
}

TEST_F(Pty, UserBreakSignals) {
    struct sigaction mine {
    }, seen{};
    mine.sa_handler = [](int) {};
    sigaction(SIGTERM, &mine, nullptr);
    open_port();

    // SIGINT from another process during a long read ends it at once. It
    // comes once this process sleeps (in the read's wait), however long a
    // busy machine takes to get it there.
    pid_t child = run_child([] {
        const pid_t parent = getppid();
        for (int look = 0; look < 1000 && process_state(parent) != 'S'; ++look) usleep(10000);
        return kill(parent, SIGINT);
    });
    auto start = std::chrono::steady_clock::now();
    std::vector<uint8_t> dst(9216);
    EXPECT_EQ(com_read(9216, dst.data()), 0);
    EXPECT_LT(seconds_since(start), 3.0);  // the timeout would take 4.9 s
    EXPECT_EQ(abort_flag.load(), 0xFFFF);
    expect_child_succeeded(child);

    // SIGTERM stops the transfer while the port is open ...
    abort_flag.store(0);
    raise(SIGTERM);
    EXPECT_EQ(abort_flag.load(), 0xFFFF);
    com_close(1);
    // ... and gets its own action back at close; SIGINT stays a break.
    sigaction(SIGTERM, nullptr, &seen);
    EXPECT_EQ(seen.sa_handler, mine.sa_handler);
    abort_flag.store(0);
    raise(SIGINT);
    EXPECT_EQ(abort_flag.load(), 0xFFFF);
    signal(SIGTERM, SIG_DFL);
    abort_flag.store(0);
}

TEST_F(Pty, PortsThatCannotBeOpenedAreReported) {
    TempDir dir("karven-serial");
    std::string plain = dir / "plain";
    std::ofstream(plain) << "not a port";

    struct Case {
        std::string device;
        std::string reason;
    };
    // A missing device is a case of the port contract.
    const Case cases[] = {
        {plain, "not a terminal device"},
        {dir.path(), "Is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        setenv("KARVEN_COM1", c.device.c_str(), 1);
        EXPECT_NE(com_open(1, ring.data()), 0);
        EXPECT_EQ(std::string(com_error()), c.device + ": " + c.reason);
        EXPECT_EQ(com_close(1), 0);
    }
}

TEST_F(Pty, PortHeldByAnotherProgramIsReportedAndFreedAtClose) {
    int other = observer();
    ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    EXPECT_NE(com_open(1, ring.data()), 0);
    EXPECT_EQ(std::string(com_error()), slave + ": in use by another program");
    close(other);

    open_port();
    int again = observer();
    EXPECT_NE(flock(again, LOCK_EX | LOCK_NB), 0);
    com_close(1);
    EXPECT_EQ(flock(again, LOCK_EX | LOCK_NB), 0);
    close(again);
}

TEST_F(Pty, PortWithoutPermissionIsReported) {
    ASSERT_EQ(chmod(slave.c_str(), 0600), 0);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t child = run_child([&] {
        // Root may open anything: try it as nobody.
        if (geteuid() != 0 && chmod(slave.c_str(), 0) != 0) return 3;
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 2;
        uint16_t result = com_open(1, ring.data());
        std::string text = std::to_string(result) + " " + com_error();
        return write(out[1], text.data(), text.size()) < 0 ? 4 : 0;
    });
    close(out[1]);
    char text[512] = {};
    EXPECT_GT(read(out[0], text, sizeof text - 1), 0);
    close(out[0]);
    expect_child_succeeded(child);
    // With what to do about it: a device only its owner may open is given to
    // a group by a udev rule (joining the group it has would not help).
    const std::string expected = "1 " + slave + ": Permission denied; only its owner, ";
    EXPECT_EQ(std::string(text).substr(0, expected.size()), expected) << text;
    EXPECT_NE(std::string(text).find("udev rule"), std::string::npos) << text;
}

TEST_F(Pty, CustomPortWithNoMatchingDeviceIsReported) {
    EXPECT_NE(com_open(0xF123, ring.data()), 0);
    // With the ports the machine does have, or that it has none.
    const std::string expected =
        "(123:F): no serial device has this I/O address and IRQ; this machine ";
    EXPECT_EQ(std::string(com_error()).substr(0, expected.size()), expected) << com_error();
}

// COM1 to COM4 are the first four serial ports unless the environment
// names another device; a name that is set but empty names none.
TEST(PortNames, TheEnvironmentNamesADeviceOnlyWhenItSaysOne) {
    const struct {
        const char* value;  // null: unset
        const char* device;
    } cases[] = {
        {nullptr, "/dev/ttyS"},
        {"", "/dev/ttyS"},
        {"/dev/ttyUSB0", "/dev/ttyUSB0"},
        {"tcp://127.0.0.1:3001", "tcp://127.0.0.1:3001"},
    };
    for (PortSpec com = 1; com <= 4; ++com) {
        const std::string variable = "KARVEN_COM" + std::to_string(com);
        for (const auto& c : cases) {
            SCOPED_TRACE(variable + "=" + (c.value != nullptr ? c.value : "(unset)"));
            if (c.value != nullptr)
                setenv(variable.c_str(), c.value, 1);
            else
                unsetenv(variable.c_str());
            char device[64] = {}, error[64] = {};
            EXPECT_TRUE(port_device_name(com, device, sizeof device, error, sizeof error));
            const std::string expected = c.value != nullptr && c.value[0] != '\0'
                                             ? std::string(c.device)
                                             : c.device + std::to_string(com - 1);
            EXPECT_EQ(std::string(device), expected);
            unsetenv(variable.c_str());
        }
    }
}

TEST(TtyForBase, FindsTheDeviceWithBothTheAddressAndTheIrq) {
    TempDir root("karven-sysfs");
    struct Entry {
        const char* name;
        const char* port;
        const char* irq;
    };
    const Entry entries[] = {
        {"ttyS0", "0x3F8\n", "4\n"},   {"ttyS1", "0x2F8\n", "3\n"}, {"ttyS2", "0x3F8\n", "5\n"},
        {"ttyUSB0", "0x2E8\n", "3\n"}, {"ttyS3", "0x0\n", "0\n"},
    };
    for (const Entry& e : entries) {
        std::string d = root / e.name;
        mkdir(d.c_str(), 0755);
        std::ofstream(d + "/port") << e.port;
        std::ofstream(d + "/irq") << e.irq;
    }
    struct Case {
        uint16_t base, irq;
        const char* expect;  // null: none
    };
    const Case cases[] = {
        {0x3F8, 4, "/dev/ttyS0"}, {0x3F8, 5, "/dev/ttyS2"}, {0x2F8, 3, "/dev/ttyS1"},
        {0x2F8, 4, nullptr},      {0x2E8, 3, nullptr},
    };
    for (const Case& c : cases) {
        char path[64] = {};
        bool found = tty_for_base(root.path().c_str(), c.base, c.irq, path, sizeof path);
        EXPECT_EQ(found, c.expect != nullptr) << std::hex << c.base << ":" << c.irq;
        if (c.expect != nullptr) {
            EXPECT_STREQ(path, c.expect);
        }
    }
    // What a person is told the machine has when no device matches: each
    // ttyS with an address, none of the placeholders.
    const std::string known = known_ports(root.path().c_str());
    for (const char* port : {"(3F8:4) ttyS0", "(2F8:3) ttyS1", "(3F8:5) ttyS2"})
        EXPECT_NE(known.find(port), std::string::npos) << known;
    EXPECT_EQ(known.find("ttyS3"), std::string::npos) << known;
    EXPECT_EQ(known.find("ttyUSB0"), std::string::npos) << known;
}

}  // namespace

namespace {

// A hold by the modem lines, or a kernel that still holds a hand-over's
// worth for the line, keeps our bytes back, so a hold stops the line within
// about one hand-over.
TEST(HandOver, WaitsForTheLinesAndTheKernelQueue) {
    constexpr uint16_t BOTH = MSR_CTS | MSR_DSR;
    const struct {
        const char* name;
        uint16_t now, at_open;
        int queued;
        bool allowed;
    } cases[] = {
        {"lines as at open, queue empty", BOTH | MSR_DCD, BOTH | MSR_DCD, 0, true},
        {"no modem lines at all", 0, 0, 0, true},
        {"CTS dropped", MSR_DSR, BOTH, 0, false},
        {"DSR dropped", MSR_CTS, BOTH, 0, false},
        {"CTS raised that was low at open", BOTH, MSR_DSR, 0, false},
        {"ring and carrier do not hold", BOTH | MSR_RI, BOTH | MSR_DCD, 0, true},
        {"kernel holds less than a hand-over", BOTH, BOTH, 511, true},
        {"kernel holds a hand-over", BOTH, BOTH, 512, false},
        {"kernel holds more", BOTH, BOTH, 4096, false},
        {"queue unknown", BOTH, BOTH, -1, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tx_may_hand_over(c.now, c.at_open, c.queued, 512), c.allowed) << c.name;
}

}  // namespace
