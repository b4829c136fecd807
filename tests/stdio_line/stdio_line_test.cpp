// The line on standard input and output (`karven S- FILE`, `karven R- FILE`)
// where it is no terminal: two karven joined by a pipe pair or a socket, the
// line's end mid-transfer, and what the line must not be. Then the board's
// console: karven on a terminal that the board's kernel also prints to.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/karven_pair.h"
#include "tests/support/process.h"
#include "tests/support/pseudo_terminal.h"
#include "tests/support/random_bytes.h"
#include "tests/support/temp_dir.h"

using namespace std::chrono_literals;

namespace {

constexpr const char* NAME = "DATA.BIN";
constexpr std::size_t MIB = 1 << 20;

// What a child's standard streams are: a descriptor of the test's, or -1
// for a stream left closed.
struct Streams {
    int in = -1, out = -1, err = -1;
};

// karven MODE NAME in cwd on exactly these streams (the kit's spawn puts
// /dev/null where a test gives nothing). SIGPIPE at its default, as a shell
// leaves it.
Child karven_on(const std::string& mode, const std::string& cwd, Streams s,
                const std::string& log = "") {
    const std::vector<std::string> argv{KARVEN_PATH, mode, NAME};
    const std::string log_setting = "KARVEN_LOG=" + log;
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(cwd.c_str()) != 0) _exit(126);
        if (!log.empty()) putenv(const_cast<char*>(log_setting.c_str()));
        signal(SIGPIPE, SIG_DFL);
        const int wanted[3] = {s.in, s.out, s.err};
        int moved[3];
        for (int i = 0; i < 3; ++i)
            moved[i] = wanted[i] >= 0 ? fcntl(wanted[i], F_DUPFD_CLOEXEC, 10) : -1;
        for (int i = 0; i < 3; ++i) {
            if (moved[i] >= 0) {
                if (dup2(moved[i], i) != i) _exit(126);
            } else {
                close(i);
            }
        }
        execv(args[0], args.data());
        _exit(127);
    }
    Child child;
    child.pid = pid;
    return child;
}

void close_fd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

struct Pipe {
    int read = -1, write = -1;
    Pipe() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) == 0) read = fds[0], write = fds[1];
    }
    ~Pipe() {
        close_fd(read);
        close_fd(write);
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
};

// The names in a folder, sorted.
std::vector<std::string> listing(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class StdioLine : public ::testing::Test {
protected:
    void SetUp() override {
        // The test's own writes into a pipe whose reader is gone fail with
        // EPIPE instead of ending it.
        signal(SIGPIPE, SIG_IGN);
    }
    void TearDown() override {
        end_now(sender_);
        end_now(receiver_);
    }

    int stderr_file(const std::string& name) {
        return open((temp_ / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    }

    TempDir temp_{"karven-stdio-line"};
    const std::string send_dir_ = temp_.folder("send");
    const std::string recv_dir_ = temp_.folder("recv");
    Child sender_, receiver_;
};

// --- whole transfers on a pipe pair and on a socket ------------------------------

struct Joining {
    const char* name;
    bool socket;
    bool stderr_closed;  // both sides without a standard error
};

std::ostream& operator<<(std::ostream& out, const Joining& c) { return out << c.name; }

class Joined : public StdioLine, public ::testing::WithParamInterface<Joining> {};

TEST_P(Joined, MovesOneMebibyte) {
    const Joining& c = GetParam();
    const std::string data = random_bytes(MIB, 7);
    write_file(send_dir_ + "/" + NAME, data);
    int send_err = c.stderr_closed ? -1 : stderr_file("sender.stderr");
    int recv_err = c.stderr_closed ? -1 : stderr_file("receiver.stderr");
    if (c.socket) {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        sender_ = karven_on("S-", send_dir_, {sv[0], sv[0], send_err});
        receiver_ = karven_on("R-", recv_dir_, {sv[1], sv[1], recv_err});
        close(sv[0]);
        close(sv[1]);
    } else {
        Pipe to_receiver, to_sender;
        sender_ = karven_on("S-", send_dir_, {to_sender.read, to_receiver.write, send_err});
        receiver_ = karven_on("R-", recv_dir_, {to_receiver.read, to_sender.write, recv_err});
    }
    close_fd(send_err);
    close_fd(recv_err);
    EXPECT_EQ(wait_exit(sender_, 300s), 0) << read_file(temp_ / "sender.stderr");
    EXPECT_EQ(wait_exit(receiver_, 60s), 0) << read_file(temp_ / "receiver.stderr");
    const std::string got = read_file(recv_dir_ + "/" + NAME);
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
    EXPECT_EQ(listing(recv_dir_), std::vector<std::string>{NAME});
}

INSTANTIATE_TEST_SUITE_P(Stdio, Joined,
                         ::testing::Values(Joining{"Pipes", false, false},
                                           Joining{"Socket", true, false},
                                           Joining{"PipesStderrClosed", false, true},
                                           Joining{"SocketStderrClosed", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- the line ends mid-transfer --------------------------------------------------

// The test carries the bytes between the two sides' pipes, and once a third
// of the file has gone across does what the case says to one of its ends.
// Each side whose partner has ended then sees its input end too.
enum class Cut {
    ReceiverInputEnds,    // end of file on the receiver's standard input
    SenderInputEnds,      // end of file on the sender's standard input
    SenderOutputUnread,   // the sender's standard output has no reader
    ReceiverOutputUnread  // the receiver's standard output has no reader
};

struct Ending {
    const char* name;
    Cut cut;
};

std::ostream& operator<<(std::ostream& out, const Ending& c) { return out << c.name; }

class LineEnds : public StdioLine, public ::testing::WithParamInterface<Ending> {};

TEST_P(LineEnds, BothSidesEndWithSevenAndNothingIsLeft) {
    const Ending& c = GetParam();
    const std::string data = random_bytes(MIB, 8);
    write_file(send_dir_ + "/" + NAME, data);
    int send_err = stderr_file("sender.stderr");
    int recv_err = stderr_file("receiver.stderr");
    Pipe sender_in, sender_out, receiver_in, receiver_out;
    sender_ = karven_on("S-", send_dir_, {sender_in.read, sender_out.write, send_err});
    receiver_ = karven_on("R-", recv_dir_, {receiver_in.read, receiver_out.write, recv_err});
    for (int* fd : {&sender_in.read, &sender_out.write, &receiver_in.read, &receiver_out.write,
                    &send_err, &recv_err})
        close_fd(*fd);

    // The test's ends: what it reads from each side and writes to the other.
    int& from_sender = sender_out.read;
    int& to_receiver = receiver_in.write;
    int& from_receiver = receiver_out.read;
    int& to_sender = sender_in.write;
    std::size_t carried = 0;
    bool cut = false;
    const auto until = std::chrono::steady_clock::now() + 300s;
    auto carry = [&](int& from, int& to, bool count) {
        char buffer[65536];
        ssize_t n = read(from, buffer, sizeof buffer);
        if (n <= 0) {
            close_fd(from);
            close_fd(to);
            return;
        }
        if (count) carried += std::size_t(n);
        for (ssize_t done = 0; to >= 0 && done < n;) {
            ssize_t w = write(to, buffer + done, std::size_t(n - done));
            if (w <= 0) close_fd(to);
            done += w > 0 ? w : 0;
        }
    };
    while (!(has_ended(sender_) && has_ended(receiver_)) &&
           std::chrono::steady_clock::now() < until) {
        pollfd fds[2] = {{from_sender, POLLIN, 0}, {from_receiver, POLLIN, 0}};
        poll(fds, 2, 50);
        if (from_sender >= 0 && fds[0].revents != 0) carry(from_sender, to_receiver, true);
        if (from_receiver >= 0 && fds[1].revents != 0) carry(from_receiver, to_sender, false);
        if (!cut && carried >= MIB / 3) {
            cut = true;
            switch (c.cut) {
            case Cut::ReceiverInputEnds: close_fd(to_receiver); break;
            case Cut::SenderInputEnds: close_fd(to_sender); break;
            case Cut::SenderOutputUnread: close_fd(from_sender); break;
            case Cut::ReceiverOutputUnread: close_fd(from_receiver); break;
            }
        }
        // A side that has ended and is no longer read: its partner's input ends.
        if (from_sender < 0 && has_ended(sender_)) close_fd(to_receiver);
        if (from_receiver < 0 && has_ended(receiver_)) close_fd(to_sender);
    }
    ASSERT_TRUE(cut) << "the transfer ended before a third of the file went across";
    EXPECT_EQ(wait_exit(sender_, 1s), 7) << read_file(temp_ / "sender.stderr");
    EXPECT_EQ(wait_exit(receiver_, 1s), 7) << read_file(temp_ / "receiver.stderr");
    EXPECT_TRUE(listing(recv_dir_).empty()) << listing(recv_dir_).front();
    EXPECT_TRUE(read_file(send_dir_ + "/" + NAME) == data);
}

INSTANTIATE_TEST_SUITE_P(Stdio, LineEnds,
                         ::testing::Values(Ending{"ReceiverInputEnds", Cut::ReceiverInputEnds},
                                           Ending{"SenderInputEnds", Cut::SenderInputEnds},
                                           Ending{"SenderOutputUnread", Cut::SenderOutputUnread},
                                           Ending{"ReceiverOutputUnread",
                                                  Cut::ReceiverOutputUnread}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- what the line must not be -----------------------------------------------------

enum class Bad { Closed, DevNull, RegularFile, Directory, TerminalInPipeOut };

struct BadLine {
    const char* name;
    Bad bad;
    const char* mode;
};

std::ostream& operator<<(std::ostream& out, const BadLine& c) {
    return out << c.mode << " on " << c.name;
}

class NotALine : public StdioLine, public ::testing::WithParamInterface<BadLine> {};

TEST_P(NotALine, RefusedWithSevenAndFilesAsTheyWere) {
    const BadLine& c = GetParam();
    const std::string data = random_bytes(20000, 9);
    const std::string older = "the older copy\n";
    const std::string line_text = "not a line\n";
    write_file(send_dir_ + "/" + NAME, data);
    write_file(recv_dir_ + "/" + NAME, older);
    write_file(temp_ / "line.txt", line_text);
    Pipe out;
    Streams s;
    s.out = out.write;
    int opened = -1;
    PseudoTerminal terminal;
    switch (c.bad) {
    case Bad::Closed: break;
    case Bad::DevNull:
        opened = open("/dev/null", O_RDWR | O_CLOEXEC);
        s.in = s.out = opened;
        break;
    case Bad::RegularFile:
        opened = open((temp_ / "line.txt").c_str(), O_RDWR | O_CLOEXEC);
        s.in = s.out = opened;
        break;
    case Bad::Directory:
        opened = open(temp_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        s.in = opened;
        break;
    case Bad::TerminalInPipeOut:
        ASSERT_TRUE(terminal.ok());
        opened = terminal.open_slave(O_CLOEXEC);
        s.in = opened;
        break;
    }
    ASSERT_TRUE(c.bad == Bad::Closed || opened >= 0);
    s.err = stderr_file("stderr");
    Child child = karven_on(c.mode, c.mode[0] == 'S' ? send_dir_ : recv_dir_, s);
    close_fd(out.write);
    close_fd(opened);
    close_fd(s.err);
    const int status = wait_exit(child, 30s);
    const std::string message = read_file(temp_ / "stderr");
    EXPECT_EQ(status, 7) << message;
    EXPECT_NE(message.find("Can't open the port"), std::string::npos) << message;
    // The reason names what the line was taken from.
    EXPECT_NE(message.find("standard input"), std::string::npos) << message;
    EXPECT_EQ(read_to_end(out.read, 1s), "") << "written to the line";
    EXPECT_TRUE(read_file(send_dir_ + "/" + NAME) == data);
    EXPECT_EQ(read_file(recv_dir_ + "/" + NAME), older);
    EXPECT_EQ(listing(send_dir_), std::vector<std::string>{NAME});
    EXPECT_EQ(listing(recv_dir_), std::vector<std::string>{NAME});
    EXPECT_EQ(read_file(temp_ / "line.txt"), line_text);
}

std::vector<BadLine> bad_lines() {
    std::vector<BadLine> cases;
    const std::pair<const char*, Bad> kinds[] = {{"Closed", Bad::Closed},
                                                 {"DevNull", Bad::DevNull},
                                                 {"RegularFile", Bad::RegularFile},
                                                 {"Directory", Bad::Directory},
                                                 {"TerminalInPipeOut", Bad::TerminalInPipeOut}};
    for (const char* mode : {"S-", "R-"})
        for (const auto& [name, bad] : kinds) cases.push_back({name, bad, mode});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Stdio, NotALine, ::testing::ValuesIn(bad_lines()), [](const auto& info) {
    return std::string(info.param.mode[0] == 'S' ? "Send" : "Receive") + info.param.name;
});

// --- the board's kernel prints on the console mid-transfer ----------------------------

// The board's karven on its console (the line simulator's B end, 115200
// baud) as its standard input and output; the PC's karven on the A end by
// name. Three times during the transfer the test writes a kernel message
// into the board's terminal, as the kernel's console printing does: the
// text goes out on the line between the protocol's bytes, to the PC's side.
// The retries absorb it.
struct Noise {
    const char* name;
    bool board_sends;
};

std::ostream& operator<<(std::ostream& out, const Noise& c) { return out << c.name; }

class ConsoleNoise : public StdioLine, public ::testing::WithParamInterface<Noise> {};

TEST_P(ConsoleNoise, RetriesAbsorbKernelMessages) {
    const Noise& c = GetParam();
    // About 9 s on the line.
    const std::string data = random_bytes(100000, 10);
    const std::string& board_dir = c.board_sends ? send_dir_ : recv_dir_;
    const std::string& pc_dir = c.board_sends ? recv_dir_ : send_dir_;
    write_file(send_dir_ + "/" + NAME, data);
    LineSim line(KARVEN_LINESIM_PATH, {"--baud", "115200"});
    ASSERT_FALSE(line.a().empty() || line.b().empty());
    const int console = open(line.b().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(console, 0);
    int board_err = stderr_file("board.stderr");
    Child& board = c.board_sends ? sender_ : receiver_;
    Child& pc = c.board_sends ? receiver_ : sender_;
    board = karven_on(c.board_sends ? "S-" : "R-", board_dir, {console, console, board_err},
                      temp_ / "board.log");
    close_fd(board_err);
    SpawnOptions o;
    o.stderr_file = temp_ / "pc.stderr";
    o.env.push_back("KARVEN_LOG=" + temp_ / "pc.log");
    pc = KarvenPair::start(c.board_sends ? "R1" : "S1", pc_dir, line.a(), NAME, o);

    const char* messages[] = {
        "[  812.503117] usb 1-1: new high-speed USB device number 3 using ehci-platform\r\n",
        "[  813.020441] EXT4-fs (mmcblk0p2): mounted filesystem with ordered data mode\r\n",
        "[  815.776092] usb 1-1: USB disconnect, device number 3\r\n"};
    int written = 0;
    for (int i = 0; i < 3; ++i) {
        const long long at = static_cast<long long>(data.size()) * (i + 1) / 4;
        const bool reached = [&] {
            for (int look = 0; look < 3000; ++look) {
                if (received_size(recv_dir_, NAME) >= at) return true;
                if (has_ended(board) || has_ended(pc)) return false;
                std::this_thread::sleep_for(10ms);
            }
            return false;
        }();
        if (!reached) break;
        const std::string text = messages[i];
        if (write(console, text.data(), text.size()) == ssize_t(text.size())) ++written;
    }
    EXPECT_EQ(written, 3) << "the transfer ended (or stalled) before the messages were printed";
    const int sent = wait_exit(sender_, 120s);
    const int received = wait_exit(receiver_, 60s);
    close(console);
    EXPECT_EQ(sent, 0);
    EXPECT_EQ(received, 0);
    EXPECT_TRUE(read_file(recv_dir_ + "/" + NAME) == data);
    if (HasFailure()) {
        for (const char* name : {"board.stderr", "pc.stderr", "board.log", "pc.log"}) {
            const std::string text = read_file(temp_ / name);
            std::cerr << "--- " << name << " (its end)\n"
                      << text.substr(text.size() > 4000 ? text.size() - 4000 : 0);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Console, ConsoleNoise,
                         ::testing::Values(Noise{"BoardSends", true},
                                           Noise{"BoardReceives", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
