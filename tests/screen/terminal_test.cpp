// What a real terminal shows: the screen driver runs inside tmux at 80x25,
// and the pane is read back with its colours (capture-pane -e) and compared
// with the shadow screen cell for cell, with the layout itself, and after the
// end with what the pane showed before the program started.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/pane.h"
#include "tests/support/send_screen.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using namespace pane;

constexpr auto DEADLINE = 10s;

void touch(const std::string& path) { std::ofstream(path).put('\n'); }

template <class Predicate>
bool eventually(Predicate done) {
    auto end = std::chrono::steady_clock::now() + DEADLINE;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(30ms);
    }
    return true;
}

// The driver's dump: 25 lines of glyphs, 25 lines of attributes in hex.
Grid parse_shadow(const std::string& text) {
    Grid grid{};
    std::stringstream lines(text);
    std::string line;
    for (int r = 0; r < ROWS && std::getline(lines, line); ++r) {
        std::size_t i = 0;
        for (int c = 0; c < COLUMNS && i < line.size(); ++c) grid[r][c].glyph = next_utf8(line, i);
    }
    for (int r = 0; r < ROWS && std::getline(lines, line); ++r)
        for (int c = 0; c < COLUMNS && 2 * c + 1 < static_cast<int>(line.size()); ++c)
            grid[r][c].attribute =
                static_cast<uint8_t>(std::stoi(line.substr(2 * c, 2), nullptr, 16));
    return grid;
}

// What the pane shows before the driver starts: coloured text, the cursor
// left in the middle of a line.
constexpr const char* BEFORE =
    "\\033[1;33muser@host$ \\033[0mkarven S1 REPORT.TXT\\n"
    "\\033[44;37m a blue line \\033[0m and a plain one\\n"
    "last line, cursor here:";

// One tmux server of its own, an 80x25 window without a status line, the
// driver started in it by a shell that records the driver's exit status.
class Tmux {
public:
    Tmux(const std::string& term, const std::string& scenario) {
        static int count = 0;
        socket_ = "karven-screen-" + std::to_string(getpid()) + "-" + std::to_string(++count);
        std::ofstream(dir_ + "/tmux.conf")
            << "set -g status off\nset -g default-terminal " << term << "\n";
        std::string command = "exec 3>&2 2>/dev/null; printf '" + std::string(BEFORE) +
                              "'; LC_ALL=C.UTF-8 TERM=" + term + " '" + SCREEN_DRIVER_PATH + "' " +
                              scenario + " '" + dir_ + "' 2>&3; echo $? > '" + dir_ +
                              "/exit'; exec sleep 600";
        int status = 0;
        tmux({"new-session", "-d", "-x", "80", "-y", "25", command}, &status);
        started_ = status == 0;
    }

    ~Tmux() { tmux({"kill-server"}); }

    bool started() const { return started_; }

    std::string tmux(std::vector<std::string> args, int* status = nullptr) const {
        args.insert(args.begin(), {"tmux", "-L", socket_, "-f", dir_ + "/tmux.conf"});
        return run(args, status);
    }

    std::string raw() const { return tmux({"capture-pane", "-p", "-e", "-N"}); }
    Grid screen() const { return parse_capture(raw()); }
    std::string cursor() const {
        return tmux({"display", "-p", "#{cursor_y},#{cursor_x},#{cursor_flag}"});
    }

    bool reached(int pause) const {
        return eventually([&] { return file_exists(dir_ + "/at-" + std::to_string(pause)); });
    }
    void go(int pause) const { touch(dir_ + "/go-" + std::to_string(pause)); }
    Grid shadow(int pause) const {
        return parse_shadow(read_file(dir_ + "/shadow-" + std::to_string(pause)));
    }
    pid_t driver() const { return std::atoi(read_file(dir_ + "/pid").c_str()); }

    // The driver's exit status as the shell saw it, once it has ended.
    std::string exit_status() const {
        std::string path = dir_ + "/exit";
        eventually([&] { return read_file(path).find('\n') != std::string::npos; });
        std::string text = read_file(path);
        return text.substr(0, text.find('\n'));
    }

    // Waits until the pane shows the shadow screen of that pause; "" then,
    // else the first difference.
    std::string shows_shadow(int pause) const {
        Grid expected = shadow(pause);
        std::string diff;
        eventually([&] { return (diff = difference(screen(), expected)).empty(); });
        return diff;
    }

    // Waits until the pane and its cursor are back as they were.
    bool shows(const std::string& raw_before, const std::string& cursor_before) const {
        return eventually([&] { return raw() == raw_before && cursor() == cursor_before; });
    }

private:
    TempDir temp_{"karven-screen"};
    const std::string dir_ = temp_.path();
    std::string socket_;
    bool started_ = false;
};

struct Before {
    std::string raw;
    std::string cursor;
};

// Starts the driver and takes the pane as it is before anything is drawn.
Before start(const Tmux& t) {
    EXPECT_TRUE(t.started());
    EXPECT_TRUE(t.reached(0));
    Before before;
    eventually([&] { return (before.raw = t.raw()).find("cursor here:") != std::string::npos; });
    before.cursor = t.cursor();
    EXPECT_EQ(before.cursor, "2,23,1\n");
    return before;
}

class TerminalTest : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv("TMUX");
        if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    }
};

struct Run {
    const char* term;
    const char* scenario;
};

void PrintTo(const Run& run, std::ostream* out) { *out << run.term << " " << run.scenario; }

class TerminalScreen : public TerminalTest, public ::testing::WithParamInterface<Run> {};

void check_send_layout(const Grid& g) {
    const std::vector<std::string> expected = send_screen_rows("5", "64", "13888", "7000", "Done!");
    for (int i = 0; i < static_cast<int>(std::size(expected)); ++i)
        EXPECT_EQ(row_text(g, 4 + i), expected[i]) << "row " << 4 + i;
    const struct {
        int row, column;
        uint8_t attribute;
    } colours[] = {{5, 4, 0x2C},   {6, 8, 0x2F},   {6, 5, 0x2C},   {9, 12, 0x1F},  {10, 15, 0x1E},
                   {11, 50, 0x1E}, {12, 25, 0x3C}, {13, 29, 0x3E}, {13, 40, 0x3E}, {18, 29, 0xBE},
                   {18, 45, 0xBE}, {18, 46, 0x3C}, {0, 0, 0x07},   {24, 79, 0x07}};
    for (const auto& c : colours)
        EXPECT_EQ(g[c.row][c.column].attribute, c.attribute) << c.row << "," << c.column;
}

}  // namespace

TEST_P(TerminalScreen, ShowsTheShadowScreenAndGivesTheTerminalBack) {
    Tmux t(GetParam().term, GetParam().scenario);
    Before before = start(t);
    t.go(0);
    ASSERT_TRUE(t.reached(1));
    EXPECT_EQ(t.shows_shadow(1), "");
    EXPECT_EQ(t.tmux({"display", "-p", "#{cursor_flag}"}), "0\n") << "the cursor is hidden";
    t.go(1);
    ASSERT_TRUE(t.reached(2));
    EXPECT_EQ(t.shows_shadow(2), "");
    Grid shown = t.screen();
    std::string scenario = GetParam().scenario;
    if (scenario == "send") check_send_layout(shown);
    if (scenario == "receive") {
        // The control bytes of the name show as their glyphs; the frame and
        // everything else stay in place.
        std::u32string name;
        for (int c = 28; c < 41; ++c) name += shown[10][c].glyph;
        EXPECT_EQ(name, U"A←[2J•♪⌂é.DAT");
        EXPECT_EQ(shown[10][41].glyph, U' ');
        EXPECT_EQ(shown[10][71].glyph, U'║');
        EXPECT_EQ(shown[18][29].attribute, 0xBE);
    }
    t.go(2);
    ASSERT_TRUE(t.reached(3));
    EXPECT_TRUE(t.shows(before.raw, before.cursor)) << t.raw() << t.cursor();
    t.go(3);
    EXPECT_EQ(t.exit_status(), "0");
    EXPECT_TRUE(t.shows(before.raw, before.cursor)) << t.raw() << t.cursor();
}

INSTANTIATE_TEST_SUITE_P(Runs, TerminalScreen,
                         ::testing::Values(Run{"tmux-256color", "send"}, Run{"screen", "send"},
                                           Run{"tmux-256color", "receive"},
                                           Run{"screen", "receive"},
                                           Run{"tmux-256color", "portfail"}),
                         [](const auto& info) {
                             std::string name =
                                 std::string(info.param.term) + "_" + info.param.scenario;
                             for (char& c : name)
                                 if (c == '-') c = '_';
                             return name;
                         });

class TerminalSignal : public TerminalTest, public ::testing::WithParamInterface<int> {};

// Before the port is open the signals keep their default action: the
// program ends by the signal, and the terminal is given back first. So does
// a crash (abort).
TEST_P(TerminalSignal, EndsTheProgramAndGivesTheTerminalBack) {
    Tmux t("tmux-256color", "send");
    Before before = start(t);
    t.go(0);
    ASSERT_TRUE(t.reached(1));
    EXPECT_EQ(t.shows_shadow(1), "");
    ASSERT_EQ(kill(t.driver(), GetParam()), 0);
    EXPECT_EQ(t.exit_status(), std::to_string(128 + GetParam()));
    EXPECT_TRUE(t.shows(before.raw, before.cursor)) << t.raw() << t.cursor();
}

INSTANTIATE_TEST_SUITE_P(Signals, TerminalSignal,
                         ::testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGABRT),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

TEST_F(TerminalTest, ExitWithoutClosingTheWindowsGivesTheTerminalBack) {
    Tmux t("tmux-256color", "exit");
    Before before = start(t);
    t.go(0);
    ASSERT_TRUE(t.reached(1));
    EXPECT_EQ(t.shows_shadow(1), "");
    t.go(1);
    EXPECT_EQ(t.exit_status(), "7");
    EXPECT_TRUE(t.shows(before.raw, before.cursor)) << t.raw() << t.cursor();
}

// Standard output not a terminal: nothing is written there, and the shadow
// screen still holds the whole layout.
TEST(NotATerminal, NothingIsDrawnButTheShadowScreenWorks) {
    TempDir temp("karven-screen");
    const std::string& dir = temp.path();
    for (int pause = 0; pause <= 3; ++pause) touch(dir + "/go-" + std::to_string(pause));
    int status = 0;
    std::string out =
        run({"sh", "-c",
             std::string("exec '") + SCREEN_DRIVER_PATH + "' send '" + dir + "' </dev/null"},
            &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, "");
    check_send_layout(parse_shadow(read_file(dir + "/shadow-2")));
    Grid after = parse_shadow(read_file(dir + "/shadow-3"));
    EXPECT_EQ(difference(after, Grid{}), "");
}

// Shrunk, the terminal shows what fits; grown back, the whole screen again,
// and later updates land in their places.
TEST_F(TerminalTest, RedrawsAfterTheTerminalChangesItsSize) {
    Tmux t("tmux-256color", "send");
    start(t);
    t.go(0);
    ASSERT_TRUE(t.reached(1));
    EXPECT_EQ(t.shows_shadow(1), "");
    t.tmux({"resize-window", "-x", "60", "-y", "15"});
    EXPECT_TRUE(eventually([&] {
        return row_text(t.screen(), 5) == "    ╔════════════════════════════╗";
    })) << t.raw();
    t.tmux({"resize-window", "-x", "80", "-y", "25"});
    EXPECT_EQ(t.shows_shadow(1), "");
    t.go(1);
    ASSERT_TRUE(t.reached(2));
    EXPECT_EQ(t.shows_shadow(2), "");
    t.go(2);
    t.go(3);
    EXPECT_EQ(t.exit_status(), "0");
}

// A terminal of a type nobody knows gets no screen: what stood there stays,
// and what happens follows in plain lines without a control sequence.
TEST_F(TerminalTest, UnknownTerminalTypeGetsPlainLinesOnly) {
    Tmux t("karven-no-such-terminal", "send");
    Before before = start(t);
    const std::string mark = "last line, cursor here:";
    const std::string stood = before.raw.substr(0, before.raw.find(mark) + mark.size());
    for (int pause = 0; pause < 3; ++pause) {
        t.go(pause);
        ASSERT_TRUE(t.reached(pause + 1));
        const std::string raw = t.raw();
        EXPECT_EQ(raw.substr(0, stood.size()), stood);
        EXPECT_EQ(raw.find('\x1b', stood.size()), std::string::npos) << raw;
    }
    t.go(3);
    EXPECT_EQ(t.exit_status(), "0");
    EXPECT_NE(t.raw().find("karven: Opening file REPORT.TXT\n"), std::string::npos) << t.raw();
}
