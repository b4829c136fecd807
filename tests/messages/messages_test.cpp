// What karven says, as real processes with their standard error captured:
// plain lines whenever the full screen is not drawn (output redirected, a
// dumb or unknown terminal, one too small), the line that states the outcome
// after the full screen too, port errors a person can act on, and the log
// of the exchange that KARVEN_LOG asks for.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <random>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/version.h"
#include "tests/support/karven_pair.h"
#include "tests/support/process.h"
#include "tests/support/random_bytes.h"
#include "tests/support/temp_dir.h"

using namespace std::chrono_literals;

namespace {

bool has_control_sequence(const std::string& text) {
    return text.find('\x1b') != std::string::npos;
}

class Messages : public ::testing::Test {
protected:
    // karven with standard output on /dev/null and standard error in a file;
    // its exit code, and what it said in *said.
    int run(const std::vector<std::string>& args, const std::string& port, std::string* said,
            SpawnOptions o = {}) {
        o.cwd = dir_ + "/send";
        o.env.push_back("KARVEN_COM1=" + port);
        o.stderr_file = dir_ + "/said";
        std::vector<std::string> argv{KARVEN_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        Child child = spawn(argv, o);
        const int code = wait_exit(child, 30s);
        *said = read_file(dir_ + "/said");
        return code;
    }

    // karven may run as nobody: the folders it works in are open to it, and
    // so is the file that takes its standard error.
    void open_to_nobody() {
        chmod(dir_.c_str(), 0755);
        chmod((dir_ + "/send").c_str(), 0755);
        write_file(dir_ + "/said", "");
        chmod((dir_ + "/said").c_str(), 0666);
    }

    KarvenPair pair_{"karven-messages"};
    const std::string& dir_ = pair_.dir();
};

// With standard output redirected, both sides say what they do, in plain
// lines, and end with the outcome: the file, the bytes, the time, the rate.
TEST_F(Messages, ATransferSaysWhatItMovedInPlainLines) {
    write_file(dir_ + "/send/DATA.BIN", random_bytes(30000, 1));
    ASSERT_TRUE(pair_.start_line({"--baud", "0"})) << "the line simulator did not start";
    SpawnOptions r;
    r.stderr_file = dir_ + "/receiver_said";
    SpawnOptions s;
    s.stderr_file = dir_ + "/sender_said";
    pair_.start_both("data.bin", r, s);
    ASSERT_EQ(pair_.wait_both(30s), std::make_pair(0, 0));
    const std::string sent = read_file(dir_ + "/sender_said");
    const std::string got = read_file(dir_ + "/receiver_said");
    EXPECT_NE(sent.find("karven: Open okay, file size = 30,000\n"), std::string::npos) << sent;
    EXPECT_NE(sent.find("karven: Transmitting file DATA.BIN, 30,000 bytes\n"), std::string::npos)
        << sent;
    EXPECT_TRUE(std::regex_search(
        sent, std::regex("karven: Done! DATA.BIN: 30000 bytes in [0-9.]+ s, [0-9,]+ CPS\n$")))
        << sent;
    EXPECT_NE(got.find("karven: Receiving file DATA.BIN\n"), std::string::npos) << got;
    EXPECT_TRUE(std::regex_search(
        got, std::regex("karven: Done! DATA.BIN: 30000 bytes in [0-9.]+ s, [0-9,]+ CPS\n$")))
        << got;
    EXPECT_FALSE(has_control_sequence(sent + got));
}

// Every failure is said with the name it concerns, and ends with Aborted!
// and the reason; the exit codes stay as they were.
TEST_F(Messages, FailuresAreSaidWithTheirNames) {
    write_file(dir_ + "/send/DATA.BIN", "data");
    const struct {
        const char* name;
        std::vector<std::string> args;
        int code;
        std::string line;
    } cases[] = {
        {"missing file",
         {"S1", "missing.txt"},
         1,
         "karven: Can't open the file! missing.txt: No such file or directory\n"},
        {"missing port",
         {"S1", "DATA.BIN"},
         7,
         "karven: Can't open the port: " + dir_ + "/no-such-tty: No such file or directory\n"},
        {"no port at that address",
         {"S(2E8:5)", "DATA.BIN"},
         7,
         "karven: Can't open the port: (2E8:5): no serial device has this I/O address and IRQ; "
         "this machine "},
        {"file that cannot be created",
         {"R1", "NODIR/FILE.BIN"},
         3,
         "karven: Can't create the file! NODIR/FILE.BIN: No such file or directory\n"},
    };
    for (const auto& c : cases) {
        std::string said;
        EXPECT_EQ(run(c.args, dir_ + "/no-such-tty", &said), c.code) << c.name;
        EXPECT_NE(said.find(c.line), std::string::npos) << c.name << ":\n" << said;
        EXPECT_NE(said.find("karven: Aborted! "), std::string::npos) << c.name << ":\n" << said;
        EXPECT_FALSE(has_control_sequence(said)) << c.name;
    }
}

// A device held by another program: the lock says who holds it.
TEST_F(Messages, ALockedPortNamesItsHolder) {
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(flock(slave, LOCK_EX | LOCK_NB), 0);
    write_file(dir_ + "/send/DATA.BIN", "data");
    std::string said;
    EXPECT_EQ(run({"S1", "DATA.BIN"}, ttyname(slave), &said), 7);
    EXPECT_NE(said.find(std::string(ttyname(slave)) + ": in use by another program ("),
              std::string::npos)
        << said;
    EXPECT_NE(said.find(", pid " + std::to_string(getpid()) + ")"), std::string::npos) << said;
    close(slave);
    close(master);
}

// A device the user may not open: the message says what would help. Joining
// the device's group where that group may read and write it and is not
// root; otherwise that only its owner may open it, and the udev rule that
// usually gives such a device to a group. Needs a user that may not open
// it: root runs karven as nobody.
TEST_F(Messages, PermissionDeniedSaysWhatWouldHelp) {
    if (getuid() != 0)
        GTEST_SKIP() << "needs root to run karven as a user without access to a device";
    open_to_nobody();
    write_file(dir_ + "/send/DATA.BIN", "data");
    chmod((dir_ + "/send/DATA.BIN").c_str(), 0644);
    const struct {
        const char* name;
        mode_t mode;
        bool root_group;
    } cases[] = {{"group may read and write", 0660, false}, {"root's alone", 0600, true}};
    for (const auto& c : cases) {
        int master = -1, slave = -1;
        ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        const std::string device = ttyname(slave);
        // A serial device's usual group, or any group but root's.
        const group* dialout = getgrnam("dialout");
        const gid_t owner_group = c.root_group ? 0 : dialout != nullptr ? dialout->gr_gid : 20;
        ASSERT_EQ(chown(device.c_str(), 0, owner_group), 0);
        ASSERT_EQ(chmod(device.c_str(), c.mode), 0);
        const group* g = getgrgid(owner_group);
        const std::string name = g != nullptr ? g->gr_name : std::to_string(owner_group);
        const std::string advice =
            c.root_group ? "only its owner, root, may open it (mode 0600, group root): such a "
                           "device is usually given to a group by a udev rule, for example in "
                           "/etc/udev/rules.d/99-serial.rules: KERNEL==\"" +
                               device.substr(device.rfind('/') + 1) +
                               "\", GROUP=\"dialout\", MODE=\"0660\"; then join that group "
                               "(sudo usermod -aG dialout $USER) and log in again"
                         : "the device belongs to group " + name + ": sudo usermod -aG " + name +
                               " $USER, then log in again";
        SpawnOptions o;
        o.run_as = 65534;
        std::string said;
        EXPECT_EQ(run({"S1", "DATA.BIN"}, device, &said, o), 7) << c.name;
        const std::string reason = device + ": Permission denied; " + advice;
        EXPECT_NE(said.find("karven: Can't open the port: " + reason + "\n"), std::string::npos)
            << c.name << ":\n"
            << said;
        EXPECT_NE(said.find("karven: Aborted! DATA.BIN: the port cannot be opened: " + reason +
                            " (0 bytes in "),
                  std::string::npos)
            << c.name << ":\n"
            << said;
        close(slave);
        close(master);
    }
}

// The line that states the outcome keeps the whole cause, where the message
// window cuts it at its edge: for a port the device and the system's
// reason, for a file the name as the user typed it and the system's reason
// (and for an older copy in the way, what to do). The tests run as root,
// whom permissions do not stop: the permission cases run karven as nobody.
TEST_F(Messages, TheOutcomeKeepsTheWholeReason) {
    if (getuid() != 0) GTEST_SKIP() << "needs root to run karven as nobody";
    open_to_nobody();
    const std::string send = dir_ + "/send";
    write_file(send + "/DATA.BIN", "data");
    std::filesystem::create_directory(send + "/adir");
    write_file(send + "/secret.txt", "secret");
    chmod((send + "/secret.txt").c_str(), 0600);
    std::filesystem::create_directory(send + "/ro");
    write_file(send + "/ro/old.bin", "older");
    chmod((send + "/ro").c_str(), 0555);
    write_file(send + "/FIRMWARE.BIN", "current");
    write_file(send + "/FIRMWARE.OLD", "older");
    const std::string missing_tty = dir_ + "/no-such-tty";
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string port;
        bool as_nobody;
        int code;
        std::string shown;    // the plain line of the failure, after "karven: "
        std::string outcome;  // the outcome's reason
    } cases[] = {
        {"missing file",
         {"S1", "nosuch.txt"},
         missing_tty,
         false,
         1,
         "Can't open the file! nosuch.txt: No such file or directory",
         "the file cannot be opened: nosuch.txt: No such file or directory"},
        {"a directory to send",
         {"S1", "adir"},
         missing_tty,
         false,
         1,
         "Can't open the file! adir: Is a directory",
         "the file cannot be opened: adir: Is a directory"},
        {"a file without read permission",
         {"S1", "secret.txt"},
         missing_tty,
         true,
         1,
         "Can't open the file! secret.txt: Permission denied",
         "the file cannot be opened: secret.txt: Permission denied"},
        {"a directory to receive into",
         {"R1", "adir"},
         missing_tty,
         false,
         3,
         "Can't create the file! adir: Is a directory",
         "the file cannot be created: adir: Is a directory"},
        {"a read-only folder",
         {"R1", "ro/new.bin"},
         missing_tty,
         true,
         3,
         "Can't create the file! ro/new.bin: Permission denied",
         "the file cannot be created: ro/new.bin: Permission denied"},
        {"an older copy in a read-only folder",
         {"R1", "ro/old.bin"},
         missing_tty,
         true,
         3,
         "Can't create the file! ro/old.bin: cannot be moved aside to ro/OLD.OLD: Permission "
         "denied",
         "the file cannot be created: ro/old.bin: cannot be moved aside to ro/OLD.OLD: "
         "Permission denied"},
        {"the .OLD name taken",
         {"R1", "firmware.bin"},
         missing_tty,
         false,
         3,
         "Can't create the file! firmware.bin: FIRMWARE.OLD already exists: move or delete it, "
         "then receive again",
         "the file cannot be created: firmware.bin: FIRMWARE.OLD already exists: move or delete "
         "it, then receive again"},
        {"a missing device",
         {"S1", "DATA.BIN"},
         missing_tty,
         false,
         7,
         "Can't open the port: " + missing_tty + ": No such file or directory",
         "the port cannot be opened: " + missing_tty + ": No such file or directory"},
        {"a device that is no terminal",
         {"S1", "DATA.BIN"},
         "/dev/null",
         false,
         7,
         "Can't open the port: /dev/null: not a terminal device",
         "the port cannot be opened: /dev/null: not a terminal device"},
    };
    for (const auto& c : cases) {
        SpawnOptions o;
        if (c.as_nobody) o.run_as = 65534;
        std::string said;
        EXPECT_EQ(run(c.args, c.port, &said, o), c.code) << c.name << ":\n" << said;
        std::string upper = c.args[1];
        for (char& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
        EXPECT_NE(said.find("karven: " + c.shown + "\n"), std::string::npos) << c.name << ":\n"
                                                                             << said;
        EXPECT_NE(said.find("karven: Aborted! " + upper + ": " + c.outcome + " (0 bytes in "),
                  std::string::npos)
            << c.name << ":\n"
            << said;
    }
    EXPECT_EQ(read_file(send + "/FIRMWARE.BIN"), "current");
    EXPECT_EQ(read_file(send + "/FIRMWARE.OLD"), "older");
    EXPECT_EQ(read_file(send + "/ro/old.bin"), "older");
    EXPECT_TRUE(std::filesystem::is_directory(send + "/adir"));
}

// A read-only file system: a tmpfs mounted read-only in a mount namespace of
// karven's own (root may mount; a read-only folder would not stop root).
TEST_F(Messages, AReadOnlyFileSystemIsSaid) {
    const std::string send = dir_ + "/send";
    std::filesystem::create_directory(send + "/rofs");
    const std::string mount = "mount -t tmpfs -o ro karven-test \"$1\"";
    if (run_to_end({"unshare", "-m", "sh", "-c", mount, "sh", send + "/rofs"}, {}, 20s).status != 0)
        GTEST_SKIP() << "cannot mount a file system in a mount namespace here";
    SpawnOptions o;
    o.cwd = send;
    o.env.push_back("KARVEN_COM1=" + dir_ + "/no-such-tty");
    o.stderr_file = dir_ + "/said";
    Child child = spawn({"unshare", "-m", "sh", "-c", mount + " && exec \"$2\" R1 rofs/new.bin",
                         "sh", send + "/rofs", KARVEN_PATH},
                        o);
    EXPECT_EQ(wait_exit(child, 30s), 3);
    const std::string said = read_file(dir_ + "/said");
    EXPECT_NE(said.find("karven: Can't create the file! rofs/new.bin: Read-only file system\n"),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("karven: Aborted! ROFS/NEW.BIN: the file cannot be created: "
                        "rofs/new.bin: Read-only file system (0 bytes in "),
              std::string::npos)
        << said;
}

// While the handshake waits, the plain lines say on which port and device.
TEST_F(Messages, TheWaitSaysWhereItWaits) {
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    const std::string device = ttyname(slave);
    write_file(dir_ + "/send/DATA.BIN", "data");
    SpawnOptions o;
    o.cwd = dir_ + "/send";
    o.env = {"KARVEN_COM1=" + device};
    o.stderr_file = dir_ + "/said";
    Child child = spawn({KARVEN_PATH, "S1", "DATA.BIN"}, o);
    const std::string line = "karven: Waiting for the other side on COM1 (" + device + ")\n";
    const std::string said = read_file_until(dir_ + "/said", line);
    end_now(child);
    EXPECT_NE(said.find("karven: Open okay, file size = 4\n" + line), std::string::npos) << said;
    close(slave);
    close(master);
}

// karven in the foreground of its own terminal (a pseudo-terminal of the
// given size and TERM): everything it writes there.
std::string run_on_terminal(const std::string& cwd, const std::string& term, unsigned short rows,
                            unsigned short columns, const std::string& port) {
    winsize size{rows, columns, 0, 0};
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, &size);
    if (pid == 0) {
        if (chdir(cwd.c_str()) != 0) _exit(126);
        if (term.empty())
            unsetenv("TERM");
        else
            setenv("TERM", term.c_str(), 1);
        setenv("KARVEN_COM1", port.c_str(), 1);
        execl(KARVEN_PATH, KARVEN_PATH, "S1", "DATA.BIN", static_cast<char*>(nullptr));
        _exit(127);
    }
    std::string out;
    auto until = std::chrono::steady_clock::now() + 20s;
    for (;;) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            char buffer[4096];
            ssize_t n = read(master, buffer, sizeof buffer);
            if (n > 0) {
                out.append(buffer, size_t(n));
                continue;
            }
        }
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid || std::chrono::steady_clock::now() > until)
            break;
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(master);
    return out;
}

// Where the screen cannot be drawn, plain lines take its place; where it is
// drawn, the outcome still stands on the normal screen after it.
TEST_F(Messages, TerminalsThatCannotShowTheScreenGetPlainLines) {
    write_file(dir_ + "/send/DATA.BIN", "data");
    const std::string port = dir_ + "/no-such-tty";
    const struct {
        const char* name;
        const char* term;
        unsigned short rows, columns;
        bool drawn;
    } cases[] = {{"dumb", "dumb", 25, 80, false},
                 {"no TERM", "", 25, 80, false},
                 {"unknown type", "no-such-terminal-type", 25, 80, false},
                 {"too small", "xterm", 18, 60, false},
                 {"xterm", "xterm", 25, 80, true}};
    for (const auto& c : cases) {
        const std::string out = run_on_terminal(dir_ + "/send", c.term, c.rows, c.columns, port);
        const size_t summary = out.find("karven: Aborted! DATA.BIN: the port cannot be opened");
        ASSERT_NE(summary, std::string::npos) << c.name << ":\n" << out;
        if (c.drawn) {
            // After the alternate screen is left, on the normal screen.
            const size_t left = out.rfind("\x1b[?1049l");
            ASSERT_NE(left, std::string::npos) << c.name;
            EXPECT_GT(summary, left) << c.name;
            EXPECT_FALSE(has_control_sequence(out.substr(summary))) << c.name;
        } else {
            EXPECT_FALSE(has_control_sequence(out)) << c.name << ":\n" << out;
            EXPECT_NE(
                out.find("karven: Can't open the port: " + port + ": No such file or directory"),
                std::string::npos)
                << c.name;
        }
    }
}

// KARVEN_LOG: one line per event on each side; a damaged block shows as its
// NAK and its resend.
TEST_F(Messages, TheLogShowsADamagedBlockAndItsResend) {
    write_file(dir_ + "/send/DATA.BIN", random_bytes(30000, 2));
    // Four bytes of noise in the third block (after 518 + 1030 bytes).
    ASSERT_TRUE(pair_.start_line({"--baud", "115200", "--burst-ab", "3000:4"}))
        << "the line simulator did not start";
    SpawnOptions r;
    r.env = {"KARVEN_LOG=" + dir_ + "/receiver.log"};
    SpawnOptions s;
    s.env = {"KARVEN_LOG=" + dir_ + "/sender.log"};
    pair_.start_both("DATA.BIN", r, s);
    ASSERT_EQ(pair_.wait_both(30s), std::make_pair(0, 0));
    const std::string rlog = read_file(dir_ + "/receiver.log");
    const std::string slog = read_file(dir_ + "/sender.log");
    EXPECT_TRUE(std::regex_search(rlog, std::regex("\n +[0-9]+\\.[0-9]{3} R port opened: " +
                                                   pair_.line().b() + ", [0-9]+ cs8")))
        << rlog;
    EXPECT_TRUE(std::regex_search(
        rlog, std::regex("R block 3 received: length 1542, flags 1, bad check value\n"
                         " +[0-9.]+ R NAK sent\n"
                         " +[0-9.]+ R block 3 received: length 1542, flags 1, good\n")))
        << rlog;
    EXPECT_TRUE(std::regex_search(
        slog, std::regex("S reply to block 3: NAK received\n"
                         " +[0-9.]+ S block 3 sent: length 1542, flags 1, attempt 2\n")))
        << slog;
    EXPECT_NE(slog.find("S handshake: NAK sent"), std::string::npos) << slog;
    EXPECT_TRUE(std::regex_search(slog, std::regex("S ended with 0: done\n$"))) << slog;
    EXPECT_TRUE(std::regex_search(rlog, std::regex("R ended with 0: done\n$"))) << rlog;
}

// Runs appended to one log stand apart: each begins with a line of its own
// with the date and time, the version, the command line as typed and the
// port with its device.
TEST_F(Messages, EachRunBeginsTheLogWithALineOfItsOwn) {
    write_file(dir_ + "/send/DATA.BIN", "data");
    SpawnOptions o;
    o.env = {"KARVEN_LOG=" + dir_ + "/karven.log"};
    std::string said;
    EXPECT_EQ(run({"S1", "data.bin"}, dir_ + "/no-such-tty", &said, o), 7);
    EXPECT_EQ(run({"S1", "data.bin"}, dir_ + "/no-such-tty", &said, o), 7);
    const std::string log = read_file(dir_ + "/karven.log");
    const std::string escaped = std::regex_replace(
        std::string(KARVEN_PATH) + " S1 data.bin; port COM1 (" + dir_ + "/no-such-tty)",
        std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
    const std::regex header(
        "---- [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} [-+][0-9]{4} "
        "karven " KARVEN_VERSION ": " +
        escaped + "\n +[0-9]+\\.[0-9]{3} S ");
    const auto first = std::sregex_iterator(log.begin(), log.end(), header);
    EXPECT_EQ(std::distance(first, std::sregex_iterator()), 2) << log;
}

// A log that cannot be written is said once; the transfer goes on.
TEST_F(Messages, ALogThatCannotBeWrittenIsSaidOnce) {
    write_file(dir_ + "/send/DATA.BIN", "data");
    SpawnOptions o;
    o.env = {"KARVEN_LOG=" + dir_ + "/no-such-dir/karven.log"};
    std::string said;
    EXPECT_EQ(run({"S1", "DATA.BIN"}, dir_ + "/no-such-tty", &said, o), 7);
    const std::string line = "karven: can't write the log " + dir_ +
                             "/no-such-dir/karven.log: No such file or directory\n";
    const size_t at = said.find(line);
    EXPECT_NE(at, std::string::npos) << said;
    EXPECT_EQ(said.find(line, at + 1), std::string::npos) << said;
    EXPECT_NE(said.find("karven: Aborted! DATA.BIN: the port cannot be opened"), std::string::npos)
        << said;
}

}  // namespace
