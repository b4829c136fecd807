// karven on a board's serial console, reached from the PC through Debian's
// picocom and minicom, driven through tmux as a person drives them: the
// board's command typed at its shell through the terminal program, then the
// program's own send or receive key starts the PC's karven with the line on
// its standard input and output.
//
// The board is an interactive shell whose terminal is the B end of the line
// simulator (115200 baud, as a console runs), karven on its PATH; the
// terminal program holds the A end. Each case checks the file, the board's
// exit status (`echo rc=$?` typed afterwards and read back on the screen),
// the PC's (picocom's own report; minicom tells none, so its karven is a
// wrapper that writes the status down) and that the shell still answers
// through the terminal program.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/pane.h"
#include "tests/support/process.h"
#include "tests/support/random_bytes.h"
#include "tests/support/temp_dir.h"

using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* NAME = "FW.BIN";
// About 6 s on the line at 115200 baud.
constexpr std::size_t FILE_SIZE = 64 * 1024;
// About 26 s: long enough to stop it halfway.
constexpr std::size_t LONG_FILE_SIZE = 300000;

template <class Predicate>
bool eventually(std::chrono::milliseconds deadline, Predicate done) {
    const auto end = Clock::now() + deadline;
    while (!done()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

bool have(const std::string& program) {
    int status = 0;
    pane::run({"sh", "-c", "command -v " + program}, &status);
    return status == 0;
}

// The board: an interactive shell on the line's B end, its controlling
// terminal, in the line discipline's usual mode. No job control, so that
// whatever the shell starts stays in its process group, which the test ends
// by its id.
class Board {
public:
    Board(const std::string& dir, const std::string& bin, const std::string& tty) {
        SpawnOptions o;
        o.cwd = dir;
        o.env = {"PATH=" + bin + ":/usr/bin:/bin", "PS1=board$ ", "ENV=", "TERM=vt100"};
        shell_ =
            spawn({"sh", "-c",
                   "exec setsid -c sh -c 'stty sane; exec sh +m -i' <\"$0\" >\"$0\" 2>&1", tty},
                  o);
    }
    ~Board() {
        if (shell_.pid > 0) kill(-shell_.pid, SIGKILL);
        end_now(shell_);
    }
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    bool running() const { return shell_.pid > 0 && !has_ended(shell_); }

private:
    Child shell_;
};

// The PC's screen: a tmux server of its own (its socket in the test's
// folder) with one pane running the terminal program in the PC's folder.
class PcScreen {
public:
    PcScreen(const std::string& dir, const std::string& cwd, const std::string& command)
        : dir_(dir), socket_(dir + "/tmux.socket") {
        std::ofstream(dir_ + "/tmux.conf") << "set -g status off\n"
                                              "set -g default-terminal screen\n"
                                              "set -g default-shell /bin/sh\n"
                                              "set -g history-limit 5000\n"
                                              "set -g remain-on-exit on\n";
        int status = 0;
        tmux({"new-session", "-d", "-x", "100", "-y", "30", "-c", cwd, command}, &status);
        started_ = status == 0;
    }
    ~PcScreen() { tmux({"kill-server"}); }
    PcScreen(const PcScreen&) = delete;
    PcScreen& operator=(const PcScreen&) = delete;

    bool started() const { return started_; }

    // Keys by tmux's names (C-a, Enter, Down).
    void keys(const std::vector<std::string>& names) const {
        std::vector<std::string> args{"send-keys"};
        args.insert(args.end(), names.begin(), names.end());
        tmux(args);
    }
    // Text typed as it is.
    void type(const std::string& text) const { tmux({"send-keys", "-l", text}); }
    void line(const std::string& text) const {
        type(text);
        keys({"Enter"});
    }

    // The pane with its history, wrapped lines joined.
    std::string text() const { return tmux({"capture-pane", "-p", "-J", "-S", "-5000"}); }
    // The screen as shown now (a full-screen program keeps no history).
    std::string shown() const { return tmux({"capture-pane", "-p"}); }

    // Waits until the pane shows what matches pattern after the last
    // occurrence of after (or anywhere when after is empty); the first
    // match's first group, or the whole match; "" when it never did.
    std::string wait_for(const std::string& pattern, const std::string& after = "",
                         std::chrono::milliseconds deadline = 60s) const {
        const std::regex re(pattern);
        std::string found;
        eventually(deadline, [&] {
            std::string all = text();
            if (!after.empty()) {
                const auto at = all.rfind(after);
                if (at == std::string::npos) return false;
                all = all.substr(at + after.size());
            }
            std::smatch m;
            if (!std::regex_search(all, m, re)) return false;
            found = m.size() > 1 ? m[1].str() : m[0].str();
            return true;
        });
        return found;
    }

    // Types a command at the board's shell and waits for its echo. Ctrl-U
    // first: a person clears what the line may have left in the shell's
    // input before typing.
    bool command(const std::string& text) const {
        keys({"C-u"});
        line(text);
        return !wait_for(std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), "\\$&"))
                    .empty();
    }

    // `echo rc=$?` at the board's shell: the status of its last command, or
    // -1 when no answer came.
    int board_status() const {
        if (!command("echo r\"\"c=$?")) return -1;
        const std::string rc = wait_for(R"((?:^|\n)rc=(\d+))", "echo r\"\"c=$?");
        return rc.empty() ? -1 : std::stoi(rc);
    }

    // Whether the board's shell still answers through the terminal program.
    bool board_answers() const {
        return command("echo al\"\"ive") &&
               !wait_for(R"((?:^|\n)alive[ \r]*(?:\n|$))", "echo al\"\"ive").empty();
    }

    std::string tmux(std::vector<std::string> args, int* status = nullptr) const {
        args.insert(args.begin(), {"tmux", "-S", socket_, "-f", dir_ + "/tmux.conf"});
        return pane::run(args, status);
    }

private:
    std::string dir_;
    std::string socket_;
    bool started_ = false;
};

enum class Direction { ToBoard, FromBoard };

std::ostream& operator<<(std::ostream& out, Direction d) {
    return out << (d == Direction::ToBoard ? "to the board" : "from the board");
}

std::string direction_name(Direction d) {
    return d == Direction::ToBoard ? "ToBoard" : "FromBoard";
}

// The line, the board and the two folders; the terminal program is the
// case's own.
class TerminalProgram : public ::testing::TestWithParam<Direction> {
protected:
    void SetUp() override {
        unsetenv("TMUX");
        if (!pane::have_tmux()) GTEST_SKIP() << "tmux is not installed";
        line_ = std::make_unique<LineSim>(KARVEN_LINESIM_PATH,
                                          std::vector<std::string>{"--baud", "115200"});
        ASSERT_FALSE(line_->a().empty() || line_->b().empty())
            << "the line simulator gave no ports";
        ASSERT_EQ(symlink(KARVEN_PATH, (bin_ + "/karven").c_str()), 0);
    }

    void TearDown() override {
        screen_.reset();
        board_.reset();
        line_.reset();
    }

    void start_board() {
        board_ = std::make_unique<Board>(board_dir_, bin_, line_->b());
        ASSERT_TRUE(board_->running());
    }

    // The file where the sending side has it; what the other side must get.
    std::string put_file(Direction d, std::size_t size = FILE_SIZE) {
        data_ = random_bytes(size, 30);
        write_file((d == Direction::ToBoard ? pc_dir_ : board_dir_) + "/" + NAME, data_);
        return data_;
    }
    std::string received(Direction d) const {
        return read_file((d == Direction::ToBoard ? board_dir_ : pc_dir_) + "/" + NAME);
    }

    // Gets the board's shell to answer: Enter until a fresh prompt shows.
    bool board_prompt() const {
        for (int i = 0; i < 5; ++i) {
            screen_->keys({"Enter"});
            if (!screen_->wait_for(R"(board\$ )", "", 5s).empty()) return true;
        }
        return false;
    }

    TempDir temp_{"karven-terminal-program"};
    const std::string bin_ = temp_.folder("bin");
    const std::string board_dir_ = temp_.folder("board");
    const std::string pc_dir_ = temp_.folder("pc");
    std::unique_ptr<LineSim> line_;
    std::unique_ptr<Board> board_;
    std::unique_ptr<PcScreen> screen_;
    std::string data_;
};

// --- picocom ------------------------------------------------------------------

class Picocom : public TerminalProgram {
protected:
    void SetUp() override {
        TerminalProgram::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (!have("picocom")) GTEST_SKIP() << "picocom is not installed (scripts/test installs it)";
        start_board();
        // The command line a user types, with the karven of this build first
        // on PATH.
        screen_ =
            std::make_unique<PcScreen>(temp_.path(), pc_dir_,
                                       "PATH='" + bin_ +
                                           "':\"$PATH\" picocom -b 115200 --send-cmd 'karven S-' "
                                           "--receive-cmd 'karven R-' " +
                                           line_->a());
        ASSERT_TRUE(screen_->started());
        ASSERT_FALSE(screen_->wait_for("Terminal ready").empty()) << screen_->text();
        ASSERT_TRUE(board_prompt()) << screen_->text();
    }

    // The board's command typed through picocom, then C-a C-s (the PC sends)
    // or C-a C-r (the PC receives) and the file's name at picocom's prompt.
    void start_transfer(Direction d) {
        ASSERT_TRUE(screen_->command(std::string("karven ") +
                                     (d == Direction::ToBoard ? "R- " : "S- ") + NAME))
            << screen_->text();
        screen_->keys({"C-a", d == Direction::ToBoard ? "C-s" : "C-r"});
        ASSERT_FALSE(screen_->wait_for(R"(\*\*\* file: )", "", 10s).empty()) << screen_->text();
        screen_->line(NAME);
    }

    // picocom's own report of the PC karven's ending: "*** exit status: N ***".
    std::string pc_status(std::chrono::milliseconds deadline) const {
        return screen_->wait_for(R"(\*\*\* (exit status: \d+|killed by signal: \d+) \*\*\*)", "",
                                 deadline);
    }
};

TEST_P(Picocom, MovesTheFileAndStaysConnected) {
    const Direction d = GetParam();
    const std::string data = put_file(d);
    start_transfer(d);
    EXPECT_EQ(pc_status(120s), "exit status: 0") << screen_->text();
    // The PC karven's standard error is the user's terminal: its lines show.
    EXPECT_FALSE(screen_->wait_for(std::string("karven: Done! ") + NAME, "*** file:", 1s).empty())
        << screen_->text();
    EXPECT_EQ(screen_->board_status(), 0) << screen_->text();
    EXPECT_TRUE(received(d) == data)
        << "received " << received(d).size() << " bytes of " << data.size();
    EXPECT_TRUE(screen_->board_answers()) << screen_->text();
}

INSTANTIATE_TEST_SUITE_P(Both, Picocom, ::testing::Values(Direction::ToBoard, Direction::FromBoard),
                         [](const auto& info) { return direction_name(info.param); });

// Ctrl-C while picocom runs the PC's karven: picocom hands its terminal back
// in canonical mode, so the key is SIGINT to the PC's karven, which cancels;
// the board's karven ends on the cancel. Both 7, nothing half-received left
// on the PC, and the board's shell answers.
class PicocomStop : public Picocom {};

TEST_P(PicocomStop, CtrlCEndsBothSides) {
    const Direction d = GetParam();
    const std::string data = put_file(d, LONG_FILE_SIZE);
    start_transfer(d);
    const std::string& receiving = d == Direction::ToBoard ? board_dir_ : pc_dir_;
    ASSERT_TRUE(eventually(60s, [&] { return received_size(receiving, NAME) > 20000; }))
        << screen_->text();
    screen_->keys({"C-c"});
    EXPECT_EQ(pc_status(60s), "exit status: 7") << screen_->text();
    // The board's karven has ended once its shell prompts again.
    EXPECT_FALSE(screen_->wait_for(R"(board\$ )", "*** exit status", 120s).empty())
        << screen_->text();
    EXPECT_EQ(screen_->board_status(), 7) << screen_->text();
    EXPECT_FALSE(file_exists(receiving + "/" + NAME));
    EXPECT_TRUE(staged_files(receiving).empty());
    EXPECT_TRUE(screen_->board_answers()) << screen_->text();
}

INSTANTIATE_TEST_SUITE_P(Both, PicocomStop,
                         ::testing::Values(Direction::ToBoard, Direction::FromBoard),
                         [](const auto& info) { return direction_name(info.param); });

// --- minicom ------------------------------------------------------------------

// The protocol table's karven entries as a user's ~/.minirc.dfl holds them
// (minicom -s, "File transfer protocols", saved): the file name asked for,
// upload and download, not full screen, standard input and output on the
// line, one file. minicom starts the program in the upload or the download
// folder with the name typed appended.
std::string minirc(const std::string& up, const std::string& down) {
    return "pu pname10          YUNYNkarven\n"
           "pu pprog10          karven S-\n"
           "pu pname11          YDNYNkarven\n"
           "pu pprog11          karven R-\n"
           "pu updir            " +
           up + "\npu downdir          " + down +
           "\n"
           "pu fselw            No\n"
           "pu askdndir         No\n";
}

class Minicom : public TerminalProgram {
protected:
    void SetUp() override {
        TerminalProgram::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (!have("minicom")) GTEST_SKIP() << "minicom is not installed (scripts/test installs it)";
        start_board();
        const std::string home = temp_.folder("home");
        write_file(home + "/.minirc.dfl", minirc(pc_dir_, pc_dir_));
        // minicom tells no exit status: the PC's karven is one that writes it
        // down, with the line on the same standard input and output.
        const std::string pc_bin = temp_.folder("pc-bin");
        write_file(pc_bin + "/karven", "#!/bin/sh\n'" + std::string(KARVEN_PATH) +
                                           "' \"$@\"\nstatus=$?\necho $status > '" + status_file_ +
                                           "'\nexit $status\n");
        ASSERT_EQ(chmod((pc_bin + "/karven").c_str(), 0755), 0);
        screen_ =
            std::make_unique<PcScreen>(temp_.path(), pc_dir_,
                                       "HOME='" + home + "' PATH='" + pc_bin +
                                           "':\"$PATH\" minicom -o -b 115200 -D " + line_->a());
        ASSERT_TRUE(screen_->started());
        ASSERT_FALSE(screen_->wait_for("CTRL-A Z for help").empty()) << screen_->text();
        ASSERT_TRUE(board_prompt()) << screen_->shown();
    }

    // The protocol menu (C-a s or C-a r) and karven chosen in it: as many
    // Downs as entries above it.
    void choose_karven(const std::string& menu) {
        ASSERT_FALSE(screen_->wait_for(R"(\[)" + menu + R"(\])", "", 10s).empty())
            << screen_->shown();
        std::stringstream shown(screen_->shown());
        std::vector<std::string> entries;
        bool inside = false;
        for (std::string row; std::getline(shown, row);) {
            if (row.find("[" + menu + "]") != std::string::npos) {
                inside = true;
                continue;
            }
            if (!inside) continue;
            static const std::regex entry(R"(\|\s*(\w+)\s*\|)");
            std::smatch m;
            if (!std::regex_search(row, m, entry)) break;
            entries.push_back(m[1]);
        }
        const auto at = std::find(entries.begin(), entries.end(), "karven");
        ASSERT_NE(at, entries.end()) << screen_->shown();
        for (auto i = entries.begin(); i != at; ++i) screen_->keys({"Down"});
        screen_->keys({"Enter"});
    }

    void start_transfer(Direction d) {
        ASSERT_TRUE(screen_->command(std::string("karven ") +
                                     (d == Direction::ToBoard ? "R- " : "S- ") + NAME))
            << screen_->shown();
        screen_->keys({"C-a", d == Direction::ToBoard ? "s" : "r"});
        choose_karven(d == Direction::ToBoard ? "Upload" : "Download");
        ASSERT_FALSE(screen_->wait_for("Please enter file name", "", 10s).empty())
            << screen_->shown();
        screen_->line(NAME);
    }

    // The PC karven's exit status as the wrapper wrote it; -1000 when it did
    // not end in time.
    int pc_status(std::chrono::milliseconds deadline) const {
        std::string text;
        eventually(deadline, [&] {
            return (text = read_file(status_file_)).find('\n') != std::string::npos;
        });
        return text.empty() ? -1000 : std::stoi(text);
    }

    const std::string status_file_ = temp_ / "pc-status";
};

TEST_P(Minicom, MovesTheFileAndStaysConnected) {
    const Direction d = GetParam();
    const std::string data = put_file(d);
    start_transfer(d);
    EXPECT_EQ(pc_status(120s), 0) << screen_->shown();
    // minicom's window with the program's standard error: the outcome line,
    // then its own "READY"; any key closes it.
    EXPECT_FALSE(screen_->wait_for("READY", "", 10s).empty()) << screen_->shown();
    EXPECT_NE(screen_->shown().find(std::string("karven: Done! ") + NAME), std::string::npos)
        << screen_->shown();
    screen_->keys({"Space"});
    EXPECT_TRUE(eventually(10s, [&] {
        return screen_->shown().find("READY") == std::string::npos;
    })) << screen_->shown();
    EXPECT_EQ(screen_->board_status(), 0) << screen_->shown();
    EXPECT_TRUE(received(d) == data)
        << "received " << received(d).size() << " bytes of " << data.size();
    EXPECT_TRUE(screen_->board_answers()) << screen_->shown();
}

INSTANTIATE_TEST_SUITE_P(Both, Minicom, ::testing::Values(Direction::ToBoard, Direction::FromBoard),
                         [](const auto& info) { return direction_name(info.param); });

}  // namespace
