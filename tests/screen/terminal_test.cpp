// What a real terminal shows: the screen driver runs inside tmux at 80x25,
// and the pane is read back with its colours (capture-pane -e) and compared
// with the shadow screen cell for cell, with the layout itself, and after the
// end with what the pane showed before the program started.
#include <fcntl.h>
#include <spawn.h>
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

extern char** environ;

namespace {

using namespace std::chrono_literals;

constexpr int ROWS = 25;
constexpr int COLUMNS = 80;
constexpr auto DEADLINE = 10s;

// One terminal cell: its character and the PC attribute it is shown in.
struct Cell {
    char32_t glyph = U' ';
    uint8_t attribute = 0x07;
    bool operator==(const Cell&) const = default;
};

using Grid = std::array<std::array<Cell, COLUMNS>, ROWS>;

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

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

// Runs a program and returns what it wrote to standard output.
std::string run(const std::vector<std::string>& args, int* status = nullptr) {
    int out[2];
    if (pipe(out) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, out[1]);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    close(out[0]);
    int wstatus = -1;
    if (spawned == 0) waitpid(pid, &wstatus, 0);
    if (status != nullptr) *status = spawned == 0 ? wstatus : -1;
    return text;
}

bool have_tmux() {
    int status = 0;
    run({"tmux", "-V"}, &status);
    return status == 0;
}

char32_t next_utf8(const std::string& s, std::size_t& i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b = byte(i++);
    if (b < 0x80) return b;
    int more = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : 1;
    char32_t c = b & (0x3F >> more);
    for (int k = 0; k < more && i < s.size(); ++k) c = (c << 6) | (byte(i++) & 0x3F);
    return c;
}

// The terminal's colour numbers are red-green-blue, the PC's blue-green-red.
constexpr uint8_t PC_COLOUR[8] = {0, 4, 2, 6, 1, 5, 3, 7};

// Reads capture-pane -e output: UTF-8 text with SGR sequences, whose state
// carries from line to line. Bold or the bright colours 90-97 make a bright
// foreground; the default colours count as light grey on black.
Grid parse_capture(const std::string& text) {
    Grid grid{};
    int fg = -1, bg = -1;
    bool bold = false, blink = false;
    int row = 0, column = 0;
    for (std::size_t i = 0; i < text.size() && row < ROWS;) {
        if (text[i] == '\n') {
            ++row;
            column = 0;
            ++i;
        } else if (text.compare(i, 2, "\x1b[") == 0) {
            std::size_t end = text.find('m', i);
            std::vector<int> codes;
            std::stringstream params(text.substr(i + 2, end - i - 2));
            for (std::string p; std::getline(params, p, ';');) codes.push_back(p.empty() ? 0 : std::stoi(p));
            if (codes.empty()) codes.push_back(0);
            for (std::size_t k = 0; k < codes.size(); ++k) {
                int code = codes[k];
                if (code == 0) fg = bg = -1, bold = blink = false;
                else if (code == 1) bold = true;
                else if (code == 22) bold = false;
                else if (code == 5) blink = true;
                else if (code == 25) blink = false;
                else if (code >= 30 && code <= 37) fg = code - 30;
                else if (code >= 90 && code <= 97) fg = code - 90 + 8;
                else if (code == 39) fg = -1;
                else if (code >= 40 && code <= 47) bg = code - 40;
                else if (code == 49) bg = -1;
                else if ((code == 38 || code == 48) && k + 2 < codes.size() && codes[k + 1] == 5) {
                    (code == 38 ? fg : bg) = codes[k + 2];
                    k += 2;
                }
            }
            i = end + 1;
        } else {
            char32_t glyph = next_utf8(text, i);
            if (column < COLUMNS) {
                int f = fg < 0 ? 7 : PC_COLOUR[fg & 7] | (fg & 8);
                if (bold) f |= 8;
                int b = bg < 0 ? 0 : PC_COLOUR[bg & 7];
                grid[row][column] = {glyph, static_cast<uint8_t>(f | b << 4 | (blink ? 0x80 : 0))};
            }
            ++column;
        }
    }
    return grid;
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
            grid[r][c].attribute = static_cast<uint8_t>(std::stoi(line.substr(2 * c, 2), nullptr, 16));
    return grid;
}

std::string utf8(char32_t c) {
    std::string out;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

// "" when equal; otherwise the first cell that differs.
std::string difference(const Grid& shown, const Grid& expected) {
    for (int r = 0; r < ROWS; ++r)
        for (int c = 0; c < COLUMNS; ++c)
            if (!(shown[r][c] == expected[r][c])) {
                char where[128];
                std::snprintf(where, sizeof where, "row %d column %d: shows '%s' in %02X, expected '%s' in %02X", r,
                              c, utf8(shown[r][c].glyph).c_str(), shown[r][c].attribute,
                              utf8(expected[r][c].glyph).c_str(), expected[r][c].attribute);
                return where;
            }
    return "";
}

std::string row_text(const Grid& grid, int row) {
    std::string text;
    for (const Cell& cell : grid[row]) text += utf8(cell.glyph);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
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
        char pattern[] = "/tmp/karven-screen-XXXXXX";
        dir_ = mkdtemp(pattern) != nullptr ? pattern : "";
        static int count = 0;
        socket_ = "karven-screen-" + std::to_string(getpid()) + "-" + std::to_string(++count);
        std::ofstream(dir_ + "/tmux.conf") << "set -g status off\nset -g default-terminal " << term << "\n";
        std::string command = "exec 3>&2 2>/dev/null; printf '" + std::string(BEFORE) + "'; LC_ALL=C.UTF-8 TERM=" +
                              term + " '" + SCREEN_DRIVER + "' " + scenario + " '" + dir_ + "' 2>&3; echo $? > '" +
                              dir_ + "/exit'; exec sleep 600";
        int status = 0;
        tmux({"new-session", "-d", "-x", "80", "-y", "25", command}, &status);
        started_ = status == 0;
    }

    ~Tmux() {
        tmux({"kill-server"});
        run({"rm", "-rf", dir_});
    }

    bool started() const { return started_ && !dir_.empty(); }

    std::string tmux(std::vector<std::string> args, int* status = nullptr) const {
        args.insert(args.begin(), {"tmux", "-L", socket_, "-f", dir_ + "/tmux.conf"});
        return run(args, status);
    }

    std::string raw() const { return tmux({"capture-pane", "-p", "-e", "-N"}); }
    Grid screen() const { return parse_capture(raw()); }
    std::string cursor() const { return tmux({"display", "-p", "#{cursor_y},#{cursor_x},#{cursor_flag}"}); }

    bool reached(int pause) const {
        return eventually([&] { return exists(dir_ + "/at-" + std::to_string(pause)); });
    }
    void go(int pause) const { touch(dir_ + "/go-" + std::to_string(pause)); }
    Grid shadow(int pause) const { return parse_shadow(slurp(dir_ + "/shadow-" + std::to_string(pause))); }
    pid_t driver() const { return std::atoi(slurp(dir_ + "/pid").c_str()); }

    // The driver's exit status as the shell saw it, once it has ended.
    std::string exit_status() const {
        std::string path = dir_ + "/exit";
        eventually([&] { return slurp(path).find('\n') != std::string::npos; });
        std::string text = slurp(path);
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
    std::string dir_;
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
    const char* expected[] = {
        "",
        "    ╔════════════════════════════╗",
        "    ║        K A R V E N         ║",
        "    ║   File transfer protocol   ║",
        "    ║        Version 3.10        ║",
        "    ║       ╔══════════════════════════════════════════════════════════╗",
        "    ║       ║  Opening file REPORT.TXT                                 ║",
        "    ║       ║  Open okay                          File size = 123456   ║",
        "    ╚═══════║            ╔═════════════════════════╗                   ║",
        "            ╚════════════║      Block : 5          ║═══════════════════╝",
        "                         ║     Length : 64         ║",
        "                         ║      Bytes : 13888      ║",
        "                         ║   Rate CPS : 7000       ║",
        "                         ║     Status : Done!      ║",
        "                         ║   Transmitting file     ║",
        "                         ╚═════════════════════════╝",
        "",
    };
    for (int i = 0; i < static_cast<int>(std::size(expected)); ++i)
        EXPECT_EQ(row_text(g, 4 + i), expected[i]) << "row " << 4 + i;
    const struct {
        int row, column;
        uint8_t attribute;
    } colours[] = {{5, 4, 0x2C},  {6, 8, 0x2F},  {6, 5, 0x2C},  {9, 12, 0x1F}, {10, 15, 0x1E},
                   {11, 50, 0x1E}, {12, 25, 0x3C}, {13, 29, 0x3E}, {13, 40, 0x3E}, {18, 29, 0xBE},
                   {18, 45, 0xBE}, {18, 46, 0x3C}, {0, 0, 0x07}, {24, 79, 0x07}};
    for (const auto& c : colours) EXPECT_EQ(g[c.row][c.column].attribute, c.attribute) << c.row << "," << c.column;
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
                                           Run{"tmux-256color", "receive"}, Run{"screen", "receive"},
                                           Run{"tmux-256color", "portfail"}),
                         [](const auto& info) {
                             std::string name = std::string(info.param.term) + "_" + info.param.scenario;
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

INSTANTIATE_TEST_SUITE_P(Signals, TerminalSignal, ::testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGABRT),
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
    char pattern[] = "/tmp/karven-screen-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    std::string dir = pattern;
    for (int pause = 0; pause <= 3; ++pause) touch(dir + "/go-" + std::to_string(pause));
    int status = 0;
    std::string out = run({"sh", "-c", std::string("exec '") + SCREEN_DRIVER + "' send '" + dir + "' </dev/null"},
                          &status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(out, "");
    check_send_layout(parse_shadow(slurp(dir + "/shadow-2")));
    Grid after = parse_shadow(slurp(dir + "/shadow-3"));
    EXPECT_EQ(difference(after, Grid{}), "");
    run({"rm", "-rf", dir});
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
    EXPECT_TRUE(eventually([&] { return row_text(t.screen(), 5) == "    ╔════════════════════════════╗"; }))
        << t.raw();
    t.tmux({"resize-window", "-x", "80", "-y", "25"});
    EXPECT_EQ(t.shows_shadow(1), "");
    t.go(1);
    ASSERT_TRUE(t.reached(2));
    EXPECT_EQ(t.shows_shadow(2), "");
    t.go(2);
    t.go(3);
    EXPECT_EQ(t.exit_status(), "0");
}

// A terminal of a type nobody knows is left alone: nothing is drawn, and the
// program runs on with the shadow screen only.
TEST_F(TerminalTest, UnknownTerminalTypeIsLeftAlone) {
    Tmux t("karven-no-such-terminal", "send");
    Before before = start(t);
    for (int pause = 0; pause < 3; ++pause) {
        t.go(pause);
        ASSERT_TRUE(t.reached(pause + 1));
        EXPECT_EQ(t.raw(), before.raw);
    }
    t.go(3);
    EXPECT_EQ(t.exit_status(), "0");
    EXPECT_TRUE(t.shows(before.raw, before.cursor)) << t.raw() << t.cursor();
}
