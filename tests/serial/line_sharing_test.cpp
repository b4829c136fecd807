// Whether the line is the program's own terminal, for a table of ways a
// person names it: each case runs in a child of its own with its standard
// streams and controlling terminal set up as a shell would leave them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/port_naming.h"
#include "tests/support/pseudo_terminal.h"
#include "tests/support/temp_dir.h"

namespace {

enum class Stream { terminal, other_terminal, pipe, same_pipe_as_output, file, null };

struct SharingCase {
    const char* name;
    Stream in, out, err;
    bool controlling;    // the terminal is the session's controlling terminal
    const char* device;  // "TERM", "OTHER", "LINK" stand for the test's own
    bool own_terminal;
    bool error_stream;
};

int open_stream(Stream s, const PseudoTerminal& term, const PseudoTerminal& other,
                const std::string& file, int* pipe_ends, bool input) {
    switch (s) {
    case Stream::terminal: return open(term.slave.c_str(), O_RDWR | O_NOCTTY);
    case Stream::other_terminal: return open(other.slave.c_str(), O_RDWR | O_NOCTTY);
    case Stream::pipe: return input ? pipe_ends[0] : pipe_ends[3];
    case Stream::same_pipe_as_output: return pipe_ends[3];
    case Stream::file: return open(file.c_str(), O_WRONLY | O_CREAT, 0600);
    case Stream::null: return open("/dev/null", O_RDWR);
    }
    return -1;
}

// The child's answer: two bytes, own_terminal and error_stream.
std::string run_case(const SharingCase& c, const TempDir& dir) {
    // Pseudo-terminals the test holds for the length of the case.
    PseudoTerminal term, other;
    const std::string link = dir.path() + "/console";
    const std::string file = dir.path() + "/errors";
    if (symlink(term.slave.c_str(), link.c_str()) != 0) return "no link";
    const std::string device = std::string(c.device) == "TERM"    ? term.slave
                               : std::string(c.device) == "OTHER" ? other.slave
                               : std::string(c.device) == "LINK"  ? link
                                                                  : c.device;
    int answer[2];
    int pipe_ends[4];
    if (pipe(answer) != 0 || pipe(pipe_ends) != 0 || pipe(pipe_ends + 2) != 0) return "no pipe";
    const pid_t child = fork();
    if (child == 0) {
        setsid();
        if (c.controlling) {
            const int fd = open(term.slave.c_str(), O_RDWR);
            ioctl(fd, TIOCSCTTY, 0);
        }
        const Stream streams[3] = {c.in, c.out, c.err};
        for (int fd = 0; fd < 3; ++fd)
            dup2(open_stream(streams[fd], term, other, file, pipe_ends, fd == 0), fd);
        const LineSharing sharing = line_sharing(device.c_str());
        const char bytes[2] = {char('0' + sharing.own_terminal), char('0' + sharing.error_stream)};
        _exit(write(answer[1], bytes, 2) == 2 ? 0 : 1);
    }
    close(answer[1]);
    char bytes[2] = {};
    const bool read_back = read(answer[0], bytes, 2) == 2;
    close(answer[0]);
    for (int fd : pipe_ends) close(fd);
    int status = 0;
    waitpid(child, &status, 0);
    unlink(link.c_str());
    return read_back ? std::string(bytes, 2) : "no answer";
}

class LineSharingTable : public testing::TestWithParam<SharingCase> {};

TEST_P(LineSharingTable, SaysWhetherTheLineIsOurOwnTerminal) {
    const SharingCase& c = GetParam();
    TempDir dir;
    const std::string expected = {char('0' + c.own_terminal), char('0' + c.error_stream)};
    EXPECT_EQ(run_case(c, dir), expected)
        << "own terminal, standard error on the line (1 = yes) for " << c.device;
}

using S = Stream;
INSTANTIATE_TEST_SUITE_P(
    Ways, LineSharingTable,
    testing::Values(
        // Logged in on the line, naming it as `tty` prints it.
        SharingCase{"named_as_tty_prints_it", S::terminal, S::terminal, S::terminal, true, "TERM",
                    true, true},
        SharingCase{"dev_tty", S::terminal, S::terminal, S::terminal, true, "/dev/tty", true, true},
        SharingCase{"a_link_to_it", S::terminal, S::terminal, S::terminal, true, "LINK", true,
                    true},
        // Streams redirected away, the session still on the terminal.
        SharingCase{"controlling_terminal_alone", S::null, S::null, S::null, true, "TERM", true,
                    false},
        SharingCase{"standard_input_alone", S::terminal, S::file, S::file, false, "TERM", true,
                    false},
        // A terminal program's command: the line on input and output, its
        // errors on the person's terminal.
        SharingCase{"errors_on_another_terminal", S::terminal, S::terminal, S::other_terminal,
                    false, "TERM", true, false},
        SharingCase{"another_terminal_is_not_ours", S::terminal, S::terminal, S::terminal, true,
                    "OTHER", false, false},
        SharingCase{"dev_tty_without_a_controlling_terminal", S::file, S::file, S::file, false,
                    "/dev/tty", false, false},
        SharingCase{"streams_on_pipes", S::pipe, S::pipe, S::file, false, "-", true, false},
        SharingCase{"streams_with_errors_into_the_output_pipe", S::pipe, S::pipe,
                    S::same_pipe_as_output, false, "-", true, true},
        SharingCase{"streams_on_the_terminal", S::terminal, S::terminal, S::terminal, true, "-",
                    true, true},
        SharingCase{"a_network_port", S::terminal, S::terminal, S::terminal, true,
                    "tcp://127.0.0.1:1", false, false}),
    [](const testing::TestParamInfo<SharingCase>& info) { return std::string(info.param.name); });

}  // namespace
