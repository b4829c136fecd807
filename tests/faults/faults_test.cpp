// Real karven processes over the line simulator while the world breaks: a
// file that cannot be read to its end, a disk that fills, a close that
// fails, the device unplugged, signals the caller ignored, a background job,
// a wall clock that jumps. Whatever happens, a failure never ends with 0 on
// either side, and no user file is lost or left half-written.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/karven_pair.h"
#include "tests/support/random_bytes.h"

using namespace std::chrono_literals;

namespace {

constexpr int TIMED_OUT = -1000;
const std::string OLDER = "the older copy\n";

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The shim goes in ahead of the sanitizer runtime, which must not object.
std::vector<std::string> with_shim(std::vector<std::string> env) {
    env.push_back(std::string("LD_PRELOAD=") + KARVEN_FAULT_SHIM_PATH);
    const char* asan = std::getenv("ASAN_OPTIONS");
    env.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
                  ":verify_asan_link_order=0");
    return env;
}

class Faults : public ::testing::Test, protected WithKarvenPair {
protected:
    Faults() : WithKarvenPair("karven-faults") {}

    void start_line(const std::string& baud) {
        ASSERT_TRUE(pair_.start_line({"--baud", baud, "--max-seconds", "120"}))
            << "the line simulator did not start";
    }

    static Child start(const std::string& mode, const std::string& cwd, const std::string& port,
                       const std::string& name, SpawnOptions o = {}) {
        return KarvenPair::start(mode, cwd, port, name, std::move(o));
    }

    // The receiver first, as a user starts it.
    void start_both(const std::string& name, SpawnOptions receiving = {},
                    SpawnOptions sending = {}) {
        pair_.start_both(name, std::move(receiving), std::move(sending));
    }

    // Blocks have arrived: the transfer is under way.
    void wait_until_under_way(const std::string& name, size_t total) {
        auto size = [this, &name] { return size_t(std::max(received_size(recv_dir_, name), 0LL)); };
        auto until = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < until && size() < 10000)
            std::this_thread::sleep_for(20ms);
        ASSERT_GE(size(), 10000u) << "the transfer did not start";
        ASSERT_LT(size(), total) << "the transfer ended too soon";
    }

    void expect_receiver_cleaned_up(const std::string& name, const std::string& old_name) {
        EXPECT_FALSE(file_exists(recv_dir_ + "/" + name)) << "the partial file was left";
        EXPECT_TRUE(staged_files(recv_dir_).empty()) << "the partial file was left";
        EXPECT_EQ(read_file(recv_dir_ + "/" + old_name), OLDER);
    }
};

// A read that fails half-way through the file is not its end: both sides
// end with 7 and the receiver keeps no truncated file.
TEST_F(Faults, ReadErrorHalfWayEndsBothSidesAsAFailure) {
    const std::string data = random_bytes(60000, 1);
    write_file(send_dir_ + "/DATA.BIN", data);
    write_file(recv_dir_ + "/DATA.BIN", OLDER);
    SpawnOptions sending;
    sending.env = with_shim({"KARVEN_FAULT_READ_AFTER=20000"});
    start_line("0");
    start_both("DATA.BIN", {}, sending);
    EXPECT_EQ(wait_exit(sender_, 30s), 7);
    EXPECT_EQ(wait_exit(receiver_, 30s), 7);
    expect_receiver_cleaned_up("DATA.BIN", "DATA.OLD");
    EXPECT_EQ(read_file(send_dir_ + "/DATA.BIN"), data);
}

struct WriteFault {
    const char* name;
    long long file_size_limit;
    bool close_fails;
    const char* reason;  // the system's, as the outcome says it
};

void PrintTo(const WriteFault& c, std::ostream* os) { *os << c.name; }

class ReceiverWriteFault : public Faults, public ::testing::WithParamInterface<WriteFault> {};

// Whether an early block, the last block or the close fails, the receiver
// removes its file and the sender hears of it: neither side ends with 0,
// and the sender does not wait for a reply that never comes.
TEST_P(ReceiverWriteFault, EndsBothSidesWithSevenAtOnce) {
    const WriteFault& c = GetParam();
    const std::string data = random_bytes(3000, 2);  // blocks of 512, 1024 and 1464 bytes
    write_file(send_dir_ + "/DATA.BIN", data);
    write_file(recv_dir_ + "/DATA.BIN", OLDER);
    SpawnOptions receiving;
    receiving.file_size_limit = c.file_size_limit;
    receiving.stderr_file = dir_ + "/receiver_said";
    if (c.close_fails) receiving.env = with_shim({"KARVEN_FAULT_CLOSE=1"});
    start_line("0");
    start_both("data.bin", receiving);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(wait_exit(receiver_, 30s), 7);
    EXPECT_EQ(wait_exit(sender_, 10s), 7);
    EXPECT_LT(seconds_since(started), 20.0);
    expect_receiver_cleaned_up("DATA.BIN", "DATA.OLD");
    const std::string said = read_file(dir_ + "/receiver_said");
    EXPECT_NE(said.find(std::string("karven: Aborted! DATA.BIN: the file could not be written: "
                                    "data.bin: ") +
                        c.reason + " ("),
              std::string::npos)
        << said;
}

// A disk that fills is said in the system's words: a small tmpfs mounted in a
// mount namespace of the receiver's own (root may mount there).
TEST_F(Faults, AFullDiskIsSaidInTheSystemsWords) {
    const std::string small = recv_dir_ + "/small";
    std::filesystem::create_directory(small);
    const std::string mount = "mount -t tmpfs -o size=16k karven-test \"$1\"";
    if (run_to_end({"unshare", "-m", "sh", "-c", mount, "sh", small}, {}, 20s).status != 0)
        GTEST_SKIP() << "cannot mount a file system in a mount namespace here";
    write_file(send_dir_ + "/DATA.BIN", random_bytes(60000, 5));
    start_line("0");
    SpawnOptions o;
    o.cwd = recv_dir_;
    o.env = {"KARVEN_COM1=" + pair_.line().b()};
    o.stderr_file = dir_ + "/receiver_said";
    receiver_ = spawn({"unshare", "-m", "sh", "-c", mount + " && exec \"$2\" R1 small/data.bin",
                       "sh", small, KARVEN_PATH},
                      o);
    sender_ = start("S1", send_dir_, pair_.line().a(), "DATA.BIN");
    EXPECT_EQ(wait_exit(receiver_, 30s), 7);
    EXPECT_EQ(wait_exit(sender_, 10s), 7);
    const std::string said = read_file(dir_ + "/receiver_said");
    EXPECT_NE(said.find("karven: Aborted! SMALL/DATA.BIN: the file could not be written: "
                        "small/data.bin: No space left on device ("),
              std::string::npos)
        << said;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ReceiverWriteFault,
    ::testing::Values(WriteFault{"full_at_an_early_block", 1000, false, "File too large"},
                      WriteFault{"full_at_the_last_block", 2000, false, "File too large"},
                      WriteFault{"close_fails", -1, true, "Input/output error"}),
    [](const auto& info) { return std::string(info.param.name); });

// Where a receiver is killed outright (SIGKILL, as the OOM killer or a
// crash ends it), and how the test knows it has got there: a line of its
// log, or the mark the shim makes when the last block's data is flushed.
enum Afterwards { NOT_THERE, EITHER, WHOLE };

struct KillPoint {
    const char* name;
    std::regex reached;  // in the receiver's log
    bool stall_in_flush;
    Afterwards file;  // at the file's name once it is killed
};

void PrintTo(const KillPoint& c, std::ostream* os) { *os << c.name; }

class KilledReceiver : public Faults, public ::testing::WithParamInterface<KillPoint> {
protected:
    // Looks at the log again and again (it is written line by line), no
    // longer than the deadline.
    bool wait_for(const std::string& log, const std::regex& reached, const std::string& mark) {
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < until) {
            if (mark.empty() ? std::regex_search(read_file(log), reached) : file_exists(mark))
                return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
};

// Whenever it dies, the file is never under its name with part of its
// contents: it is not there, or it is whole. The older copy is intact, and
// at most one staged file is left.
TEST_P(KilledReceiver, NeverLeavesAPartialFileUnderTheName) {
    const KillPoint& c = GetParam();
    const std::string data = random_bytes(60000, 5);  // about 5 s at 115200
    write_file(send_dir_ + "/DATA.BIN", data);
    write_file(recv_dir_ + "/DATA.BIN", OLDER);
    const std::string log = dir_ + "/receiver.log";
    const std::string mark = c.stall_in_flush ? dir_ + "/flushing" : "";
    SpawnOptions receiving;
    receiving.env = {"KARVEN_LOG=" + log};
    if (c.stall_in_flush)
        receiving.env = with_shim({"KARVEN_LOG=" + log, "KARVEN_FAULT_STALL_SYNC=" + mark});
    start_line("115200");
    start_both("DATA.BIN", receiving);
    ASSERT_TRUE(wait_for(log, c.reached, mark)) << "the receiver never got there";
    kill(receiver_.pid, SIGKILL);
    // Near the end it may have finished first: then only with 0.
    const int ended = wait_exit(receiver_, 10s);
    EXPECT_TRUE(ended == -SIGKILL || (c.file != NOT_THERE && ended == 0)) << ended;
    end_now(sender_);

    const std::vector<std::string> staged = staged_files(recv_dir_);
    const bool there = file_exists(recv_dir_ + "/DATA.BIN");
    if (there) {
        EXPECT_TRUE(read_file(recv_dir_ + "/DATA.BIN") == data) << "a partial file under the name";
        EXPECT_TRUE(staged.empty());
    } else {
        EXPECT_EQ(staged.size(), 1u);
    }
    EXPECT_EQ(read_file(recv_dir_ + "/DATA.OLD"), OLDER);
    EXPECT_TRUE(c.file != WHOLE || there);
    EXPECT_TRUE(c.file != NOT_THERE || !there);
    // Stalled in the last block's flush, every byte had been written.
    if (c.stall_in_flush && staged.size() == 1) {
        EXPECT_TRUE(read_file(recv_dir_ + "/" + staged[0]) == data);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, KilledReceiver,
    ::testing::Values(
        KillPoint{"before_the_first_block", std::regex("handshake: (ACK received|.*done)"), false,
                  NOT_THERE},
        KillPoint{"mid_way", std::regex("block 10 received"), false, NOT_THERE},
        KillPoint{"as_the_last_block_arrives", std::regex("flags [4-7], good"), false, EITHER},
        KillPoint{"while_the_last_block_is_flushed", std::regex("$^"), true, NOT_THERE},
        KillPoint{"after_the_last_ack", std::regex("flags [4-7], good\n.*ACK sent"), false, WHOLE}),
    [](const auto& info) { return std::string(info.param.name); });

// The device goes away in the middle (the simulator, which holds both
// pseudo-terminals, is killed): both sides end with 7 within about a second
// and the failure pause, and the partial file is gone.
TEST_F(Faults, PortThatGoesAwayEndsBothSides) {
    const std::string data = random_bytes(400000, 3);
    write_file(send_dir_ + "/DATA.BIN", data);
    write_file(recv_dir_ + "/DATA.BIN", OLDER);
    start_line("115200");
    start_both("DATA.BIN");
    ASSERT_NO_FATAL_FAILURE(wait_until_under_way("DATA.BIN", data.size()));
    pair_.line().pull_the_plug();
    auto pulled = std::chrono::steady_clock::now();
    EXPECT_EQ(wait_exit(sender_, 10s), 7);
    EXPECT_EQ(wait_exit(receiver_, 10s), 7);
    EXPECT_LT(seconds_since(pulled), 5.0);
    expect_receiver_cleaned_up("DATA.BIN", "DATA.OLD");
}

// Signals that the caller set to be ignored (nohup, a service manager) stay
// ignored: the transfer goes on to its end.
TEST_F(Faults, IgnoredSignalsStayIgnored) {
    const std::string data = random_bytes(60000, 4);
    write_file(send_dir_ + "/DATA.BIN", data);
    SpawnOptions nohup;
    nohup.ignored_signals = {SIGHUP, SIGINT, SIGTERM};
    start_line("115200");
    start_both("DATA.BIN", nohup, nohup);
    ASSERT_NO_FATAL_FAILURE(wait_until_under_way("DATA.BIN", data.size()));
    for (int sig : {SIGHUP, SIGINT, SIGTERM}) {
        kill(receiver_.pid, sig);
        kill(sender_.pid, sig);
    }
    EXPECT_EQ(wait_exit(sender_, 30s), 0);
    EXPECT_EQ(wait_exit(receiver_, 30s), 0);
    EXPECT_TRUE(read_file(recv_dir_ + "/DATA.BIN") == data);
}

// Where a file of exactly the typed spelling exists, it is the one sent,
// although another spelling of the name (the upper-cased one) exists too.
TEST_F(Faults, TheTypedSpellingWins) {
    write_file(send_dir_ + "/report.txt", "typed spelling\n");
    write_file(send_dir_ + "/REPORT.TXT", "upper case\n");
    start_line("0");
    receiver_ = start("R1", recv_dir_, pair_.line().b(), "OUT.TXT");
    sender_ = start("S1", send_dir_, pair_.line().a(), "report.txt");
    EXPECT_EQ(wait_exit(sender_, 30s), 0);
    EXPECT_EQ(wait_exit(receiver_, 30s), 0);
    EXPECT_EQ(read_file(recv_dir_ + "/OUT.TXT"), "typed spelling\n");
}

// A received file that replaces nothing is made as the user typed its name,
// so the next command finds it; receiving it again keeps the older copy
// under the usual .OLD name.
TEST_F(Faults, AReceivedFileTakesTheTypedSpelling) {
    write_file(send_dir_ + "/FW.BIN", "first\n");
    start_line("0");
    for (const char* content : {"first\n", "second\n"}) {
        write_file(send_dir_ + "/FW.BIN", content);
        receiver_ = start("R1", recv_dir_, pair_.line().b(), "fw.bin");
        sender_ = start("S1", send_dir_, pair_.line().a(), "FW.BIN");
        EXPECT_EQ(wait_exit(sender_, 30s), 0);
        EXPECT_EQ(wait_exit(receiver_, 30s), 0);
    }
    EXPECT_EQ(read_file(recv_dir_ + "/fw.bin"), "second\n");
    EXPECT_EQ(read_file(recv_dir_ + "/FW.OLD"), "first\n");
    EXPECT_FALSE(file_exists(recv_dir_ + "/FW.BIN"));
}

// A wall clock that jumps back an hour neither stretches the failure pause
// nor stops anything: the failed run ends after its pause of one to two
// seconds.
TEST_F(Faults, AWallClockJumpDoesNotStretchThePause) {
    SpawnOptions o;
    o.env = with_shim({"KARVEN_FAULT_CLOCK_BACK=3600"});
    write_file(send_dir_ + "/DATA.BIN", "data");
    auto started = std::chrono::steady_clock::now();
    sender_ = start("S1", send_dir_, dir_ + "/no-such-tty", "DATA.BIN", o);
    EXPECT_EQ(wait_exit(sender_, 10s), 7);
    EXPECT_LT(seconds_since(started), 4.0);
}

// karven started as a background job of an interactive shell (its own
// process group, not the terminal's foreground one, with TOSTOP set as many
// users have it) must not be stopped by SIGTTOU: it draws nothing and runs
// to its end. Returns the exit code, or "stopped".
std::string run_in_background(const std::vector<std::string>& argv, const std::string& cwd,
                              const std::vector<std::string>& env) {
    int master = -1;
    int slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return "no pty";
    termios modes{};
    tcgetattr(slave, &modes);
    modes.c_lflag |= TOSTOP;
    tcsetattr(slave, TCSANOW, &modes);
    pid_t shell = fork();
    if (shell == 0) {
        // The "shell": a session leader with the pty as its terminal, in
        // the foreground itself.
        close(master);
        setsid();
        ioctl(slave, TIOCSCTTY, 0);
        tcsetpgrp(slave, getpgrp());
        signal(SIGTTOU, SIG_IGN);
        pid_t job = fork();
        if (job == 0) {
            setpgid(0, 0);
            signal(SIGTTOU, SIG_DFL);
            dup2(slave, 0);
            dup2(slave, 1);
            dup2(slave, 2);
            if (chdir(cwd.c_str()) != 0) _exit(126);
            for (const auto& e : env) putenv(strdup(e.c_str()));
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        setpgid(job, job);
        int status = 0;
        waitpid(job, &status, WUNTRACED);
        if (WIFSTOPPED(status)) {
            kill(job, SIGKILL);
            waitpid(job, &status, 0);
            _exit(99);
        }
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 98);
    }
    close(slave);
    // Drain what the job writes, so it never blocks on a full pty.
    auto until = std::chrono::steady_clock::now() + 20s;
    int status = 0;
    pid_t done = 0;
    while ((done = waitpid(shell, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < until) {
        char buffer[4096];
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 50) > 0 && read(master, buffer, sizeof buffer) <= 0)
            std::this_thread::sleep_for(10ms);
    }
    close(master);
    if (done == 0) {
        kill(shell, SIGKILL);
        waitpid(shell, &status, 0);
        return "hung";
    }
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return code == 99 ? "stopped" : std::to_string(code);
}

TEST_F(Faults, ABackgroundJobIsNotStopped) {
    write_file(send_dir_ + "/DATA.BIN", "data");
    EXPECT_EQ(run_in_background({KARVEN_PATH, "S1", "DATA.BIN"}, send_dir_,
                                {"KARVEN_COM1=" + dir_ + "/no-such-tty", "TERM=xterm"}),
              "7");
}

}  // namespace
