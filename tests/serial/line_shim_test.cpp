// The tty port on a real pseudo-terminal, with what a pseudo-terminal cannot
// show put in between the port and the kernel: this program's own ioctl,
// ppoll, read, write and tcsetattr stand in front of the C library's, so the
// port sees modem lines that change when the test says, a poll that reports
// a device's end on its own, and a drain at close that a signal cuts short.
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdarg>
#include <string>
#include <vector>

#include "serial/com.h"
#include "tests/support/line_reset.h"
#include "tests/support/pseudo_terminal.h"

namespace {

// What the test lets through, and how the modem lines look.
struct Shim {
    int port_fd = -1;          // the descriptor the port opened on the slave
    std::string slave;         // its name, to recognise the open
    short poll_reports = 0;    // nonzero: every poll of the port reports these alone
    bool modem_lines = false;  // TIOCMGET answers with `lines` instead of failing
    int lines = 0;
    // The lines become `lines_next` at the next read of the port once armed:
    // that read comes right before a hand-over of ours to the kernel.
    bool drop_armed = false;
    int lines_next = 0;
    int writes = 0;  // write() calls on the port
    int writes_while_held = 0;
    int polls = 0;             // waits on the port
    int polls_while_held = 0;  // the hold lets go after a few waits
    // The serial flags of a device that has them (TIOCGSERIAL), and one that
    // refuses to change them.
    bool serial_flags_kept = false;
    bool serial_set_refused = false;
    int serial_flags = 0;
    // Counts of line changes (TIOCGICOUNT), and the TIOCMGET calls made.
    bool counts_kept = false;
    serial_icounter_struct counts{};
    int lines_asked = 0;
    // The drain before the settings go back at close is cut short by a
    // signal (TCSADRAIN fails with EINTR).
    bool drain_interrupted = false;
};

Shim shim;

template <typename F>
F real(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

bool held() { return (shim.lines & (TIOCM_CTS | TIOCM_DSR)) != (TIOCM_CTS | TIOCM_DSR); }

// The lines change as `lines` says; where the driver counts changes, the
// count of each line that changed moves too.
void change_lines(int lines) {
    const int changed = shim.lines ^ lines;
    shim.lines = lines;
    shim.counts.cts += (changed & TIOCM_CTS) != 0;
    shim.counts.dsr += (changed & TIOCM_DSR) != 0;
    shim.counts.dcd += (changed & TIOCM_CAR) != 0;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
    static auto next = real<int (*)(const char*, int, ...)>("open");
    va_list args;
    va_start(args, flags);
    const mode_t mode = (flags & O_CREAT) != 0 ? mode_t(va_arg(args, int)) : 0;
    va_end(args);
    const int fd = next(path, flags, mode);
    if (fd >= 0 && !shim.slave.empty() && shim.slave == path) shim.port_fd = fd;
    return fd;
}

int ioctl(int fd, unsigned long request, ...) noexcept {
    static auto next = real<int (*)(int, unsigned long, void*)>("ioctl");
    va_list args;
    va_start(args, request);
    void* arg = va_arg(args, void*);
    va_end(args);
    if (fd == shim.port_fd && shim.modem_lines) {
        if (request == TIOCMGET) {
            ++shim.lines_asked;
            *static_cast<int*>(arg) = shim.lines;
            return 0;
        }
        if (request == TIOCMBIS || request == TIOCMBIC) return 0;
        if (request == TIOCGICOUNT && shim.counts_kept) {
            *static_cast<serial_icounter_struct*>(arg) = shim.counts;
            return 0;
        }
    }
    if (fd == shim.port_fd && shim.serial_flags_kept) {
        if (request == TIOCGSERIAL) {
            *static_cast<serial_struct*>(arg) = serial_struct{};
            static_cast<serial_struct*>(arg)->flags = shim.serial_flags;
            return 0;
        }
        if (request == TIOCSSERIAL) {
            if (shim.serial_set_refused) {
                errno = EPERM;
                return -1;
            }
            shim.serial_flags = static_cast<serial_struct*>(arg)->flags;
            return 0;
        }
    }
    return next(fd, request, arg);
}

int ppoll(pollfd* fds, nfds_t count, const timespec* timeout, const sigset_t* mask) {
    static auto next = real<int (*)(pollfd*, nfds_t, const timespec*, const sigset_t*)>("ppoll");
    if (count == 1 && fds[0].fd == shim.port_fd) ++shim.polls;
    if (count == 1 && fds[0].fd == shim.port_fd && shim.poll_reports != 0) {
        fds[0].revents = shim.poll_reports;
        return 1;
    }
    if (count == 1 && fds[0].fd == shim.port_fd && held() && ++shim.polls_while_held >= 5)
        change_lines(shim.lines | TIOCM_CTS | TIOCM_DSR);
    return next(fds, count, timeout, mask);
}

int tcsetattr(int fd, int when, const termios* settings) noexcept {
    static auto next = real<int (*)(int, int, const termios*)>("tcsetattr");
    if (fd == shim.port_fd && when == TCSADRAIN && shim.drain_interrupted) {
        errno = EINTR;
        return -1;
    }
    return next(fd, when, settings);
}

ssize_t read(int fd, void* buffer, size_t size) {
    static auto next = real<ssize_t (*)(int, void*, size_t)>("read");
    if (fd == shim.port_fd && shim.drop_armed) {
        shim.drop_armed = false;
        change_lines(shim.lines_next);
    }
    return next(fd, buffer, size);
}

ssize_t write(int fd, const void* buffer, size_t size) {
    static auto next = real<ssize_t (*)(int, const void*, size_t)>("write");
    if (fd == shim.port_fd) {
        ++shim.writes;
        if (held()) ++shim.writes_while_held;
    }
    return next(fd, buffer, size);
}

}  // extern "C"

namespace {

class LineShim : public ::testing::Test {
protected:
    void SetUp() override {
        shim = Shim{};
        line_reset();
        ring_start = ring.data();
        ASSERT_TRUE(pty_.ok()) << "no pseudo-terminal";
        shim.slave = pty_.slave;
        setenv("KARVEN_COM1", pty_.slave.c_str(), 1);
    }
    void TearDown() override {
        com_close(1);
        shim = Shim{};
        unsetenv("KARVEN_COM1");
        abort_flag.store(0);
    }
    // What the master side has now, or once `expected` bytes came (at most
    // a few seconds of waiting for them).
    size_t drain_master(size_t expected = 0) {
        size_t total = 0;
        uint8_t chunk[4096];
        for (;;) {
            const ssize_t n = ::read(master, chunk, sizeof chunk);
            if (n > 0) {
                total += size_t(n);
                continue;
            }
            // The C library's own poll, found at run time: a call by name
            // would link the test kit's counting poll, whose ppoll stands
            // where this test's own does.
            static auto library_poll = real<int (*)(pollfd*, nfds_t, int)>("poll");
            pollfd p{master, POLLIN, 0};
            if (total >= expected || library_poll(&p, 1, 5000) != 1) return total;
        }
    }

    std::vector<uint8_t> ring = std::vector<uint8_t>(RING_SIZE);
    PseudoTerminal pty_{O_NONBLOCK};
    const int master = pty_.master;
};

// A poll that reports the device's end, and nothing else, ends the read
// under way at once: the device counts as gone even while a read of it
// would still say "nothing yet".
TEST_F(LineShim, APollThatReportsTheEndAloneMeansTheDeviceIsGone) {
    for (short reported : {short(POLLHUP), short(POLLERR)}) {
        SCOPED_TRACE(reported);
        ASSERT_EQ(com_open(1, ring.data()), 0) << com_error();
        ASSERT_GE(shim.port_fd, 0);
        shim.poll_reports = reported;
        shim.polls = 0;
        uint8_t byte = 0;
        EXPECT_EQ(com_read(1, &byte), 0);
        EXPECT_LE(shim.polls, 2) << "the read went on waiting";
        EXPECT_TRUE(com_port_gone());
        EXPECT_NE(abort_flag.load(), 0);
        shim.poll_reports = 0;
        abort_flag.store(0);
        com_close(1);
    }
}

// On a port with modem lines, a drop of CTS or DSR that comes between two
// hand-overs to the kernel stops the next one: the lines are read afresh
// for each hand-over, not taken from an earlier reading. Once the lines
// are back, the rest goes out whole.
TEST_F(LineShim, ALineThatDropsBetweenHandOversStopsTheNextOne) {
    for (int dropped : {TIOCM_CTS, TIOCM_DSR}) {
        SCOPED_TRACE(dropped == TIOCM_CTS ? "CTS" : "DSR");
        shim.modem_lines = true;
        shim.lines = TIOCM_CTS | TIOCM_DSR | TIOCM_CAR;
        ASSERT_EQ(com_open(1, ring.data()), 0) << com_error();
        ASSERT_GE(shim.port_fd, 0);
        drain_master();
        std::vector<uint8_t> data(3000, 0x5A);
        // The first hand-over goes out; the drop comes with the read that
        // precedes the second.
        shim.writes = 0;
        shim.lines_next = shim.lines & ~dropped;
        std::vector<uint8_t> first(512, 0x11);
        EXPECT_EQ(com_write(uint16_t(first.size()), first.data()), 0);
        EXPECT_EQ(shim.writes, 1);
        shim.drop_armed = true;
        shim.polls_while_held = 0;
        EXPECT_EQ(com_write(uint16_t(data.size()), data.data()), 0);
        EXPECT_FALSE(shim.drop_armed) << "the drop never came";
        EXPECT_EQ(shim.writes_while_held, 0);
        EXPECT_GE(shim.polls_while_held, 5) << "the hold was never seen";
        EXPECT_EQ(abort_flag.load(), 0);
        EXPECT_EQ(drain_master(first.size() + data.size()), first.size() + data.size());
        com_close(1);
        shim.port_fd = -1;
    }
}

// ASYNC_LOW_LATENCY is set while we hold a device that has serial flags and
// lets us, and the flags go back as they were found on every way out: the
// flag would otherwise outlive us on the device. So do the line's settings,
// also when a signal cuts the drain before them short.
TEST_F(LineShim, LowLatencyWhileHeldAndTheFlagsGivenBackOnEveryWayOut) {
    constexpr int OTHER = ASYNC_SPD_HI;  // a flag of the user's, kept as it is
    const struct {
        const char* name;
        bool kept, refused;
        int found;
        std::function<void()> way_out;  // before com_close
        bool low_while_open;
    } cases[] = {
        {"a transfer that ends well", true, false, OTHER, [] {}, true},
        {"a user break", true, false, OTHER, [] { break_handler(); }, true},
        {"the port gone", true, false, OTHER,
         [] {
             shim.poll_reports = POLLHUP;
             uint8_t byte;
             com_read(1, &byte);
         },
         true},
        {"already set by the user", true, false, OTHER | ASYNC_LOW_LATENCY, [] {}, true},
        {"the drain at close cut short by a signal", true, false, OTHER,
         [] { shim.drain_interrupted = true; }, true},
        {"refused", true, true, OTHER, [] {}, false},
        {"no serial flags (a pseudo-terminal)", false, false, OTHER, [] {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        shim.serial_flags_kept = c.kept;
        shim.serial_set_refused = c.refused;
        shim.serial_flags = c.found;
        termios before{};
        ASSERT_EQ(tcgetattr(master, &before), 0);
        ASSERT_EQ(com_open(1, ring.data()), 0) << com_error();
        EXPECT_EQ((shim.serial_flags & ASYNC_LOW_LATENCY) != 0, c.low_while_open && c.kept);
        EXPECT_NE(shim.serial_flags & OTHER, 0);
        c.way_out();
        com_close(1);
        EXPECT_EQ(shim.serial_flags, c.found);
        termios after{};
        ASSERT_EQ(tcgetattr(master, &after), 0);
        EXPECT_EQ(after.c_lflag, before.c_lflag);
        EXPECT_EQ(after.c_iflag, before.c_iflag);
        shim.drain_interrupted = false;
        shim.poll_reports = 0;
        abort_flag.store(0);
        shim.port_fd = -1;
    }
}

// Where the driver counts line changes, the lines are asked for only when a
// count moved; where it does not, at every look.
TEST_F(LineShim, LinesAreAskedForOnlyWhenACountMoved) {
    for (bool counted : {true, false}) {
        SCOPED_TRACE(counted ? "counts kept" : "no counts");
        shim.modem_lines = true;
        shim.lines = TIOCM_CTS | TIOCM_DSR | TIOCM_CAR;
        shim.counts_kept = counted;
        ASSERT_EQ(com_open(1, ring.data()), 0) << com_error();
        shim.lines_asked = 0;
        // Half a second of waiting: the lines are looked at every 50 ms.
        timer_arm(9);
        while (timer_ticks.load() != 0) cpu_idle();
        EXPECT_EQ(shim.lines_asked == 0, counted) << shim.lines_asked << " asked";
        // The carrier drops, and its count moves: the next look sees it.
        change_lines(shim.lines & ~TIOCM_CAR);
        uint8_t byte;
        shim.polls = 0;
        EXPECT_EQ(com_read(1, &byte), 0);
        EXPECT_LE(shim.polls, 2) << "the change was not seen at the next look";
        EXPECT_NE(abort_flag.load(), 0);
        abort_flag.store(0);
        com_close(1);
        shim = Shim{.slave = shim.slave};
    }
}

// Where the driver counts line changes, a drop of CTS or DSR that shows
// only in its count (the lines are asked for only when a count moved)
// holds our sending like any other: nothing is handed over until the line
// is back, and then everything is.
TEST_F(LineShim, AHoldSeenThroughItsCountStopsOurSending) {
    for (int dropped : {TIOCM_CTS, TIOCM_DSR}) {
        SCOPED_TRACE(dropped == TIOCM_CTS ? "CTS" : "DSR");
        shim.modem_lines = true;
        shim.counts_kept = true;
        shim.lines = TIOCM_CTS | TIOCM_DSR | TIOCM_CAR;
        ASSERT_EQ(com_open(1, ring.data()), 0) << com_error();
        drain_master();
        change_lines(shim.lines & ~dropped);
        std::vector<uint8_t> data(2000, 0x3C);
        EXPECT_EQ(com_write(uint16_t(data.size()), data.data()), 0);
        EXPECT_EQ(shim.writes_while_held, 0);
        EXPECT_GE(shim.polls_while_held, 5) << "the hold was never seen";
        EXPECT_EQ(abort_flag.load(), 0);
        EXPECT_EQ(drain_master(data.size()), data.size());
        com_close(1);
        shim = Shim{.slave = shim.slave};
    }
}

}  // namespace
