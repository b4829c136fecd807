// The transfer screen as a user sees it: a real `karven S1` runs in a tmux
// pane at 80x25, a real `karven R1` receives outside tmux, the two joined by
// the line simulator at 115200 baud. The pane is read back with its colours
// before the sender starts, while the file moves, and after the end, both
// for a whole transfer and for one the user breaks off with Ctrl-C.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/karven_pair.h"
#include "tests/support/pane.h"
#include "tests/support/process.h"
#include "tests/support/random_bytes.h"
#include "tests/support/temp_dir.h"

using namespace std::chrono_literals;
using pane::Grid;

namespace {

using Clock = std::chrono::steady_clock;

// 300,000 random bytes do not compress: about 26 s on the line at 115200
// baud, long enough to watch the counters, short enough for a test.
constexpr std::size_t FILE_SIZE = 300000;
constexpr const char* NAME = "DATA.BIN";

template <class Predicate>
bool eventually(std::chrono::milliseconds deadline, Predicate done,
                std::chrono::milliseconds step = 20ms) {
    auto end = Clock::now() + deadline;
    while (!done()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(step);
    }
    return true;
}

// The glyphs of n cells from (row, column).
std::string text_at(const Grid& g, int row, int column, int n) {
    std::string text;
    for (int c = column; c < column + n && c < pane::COLUMNS; ++c)
        text += pane::utf8(g[row][c].glyph);
    return text;
}

// The decimal number written from (row, column), or -1 when none is there.
long number_at(const Grid& g, int row, int column) {
    std::string digits;
    for (int c = column; c < pane::COLUMNS; ++c) {
        char32_t ch = g[row][c].glyph;
        if ((ch < U'0' || ch > U'9') && !(ch == U'-' && digits.empty())) break;
        digits += static_cast<char>(ch);
    }
    return digits.empty() || digits == "-" ? -1 : std::stol(digits);
}

// What the pane shows before the sender starts: coloured text and a marker
// line, the cursor left in the middle of it.
constexpr const char* BEFORE =
    "\\033[1;32mtransfer-screen$ \\033[0mkarven S1 DATA.BIN\\n"
    "\\033[45;93m magenta marker \\033[0m plain after it\\n"
    "marker line, cursor here:";
constexpr const char* CURSOR_BEFORE = "2,25,1\n";

// One tmux server of its own, on a socket in the test's folder so that
// nothing is left behind, with one 80x25 pane. Its shell prints BEFORE,
// waits for the test's go, runs the sender with the port named in the
// command, and writes the sender's exit status to a file. The shell catches
// SIGINT so that Ctrl-C reaches the sender alone and the shell lives on to
// record the status; a caught signal is back at its default in the sender.
class SenderPane {
public:
    SenderPane(const std::string& dir, const std::string& send_dir, const std::string& port)
        : dir_(dir) {
        socket_ = dir_ + "/tmux.socket";
        std::ofstream(dir_ + "/tmux.conf") << "set -g status off\n"
                                              "set -g default-terminal tmux-256color\n"
                                              "set -g default-shell /bin/sh\n";
        std::string command = "trap : INT; printf '" + std::string(BEFORE) + "'; while [ ! -e '" +
                              dir_ + "/go' ]; do sleep 0.02; done; cd '" + send_dir +
                              "' && KARVEN_COM1='" + port + "' LC_ALL=C.UTF-8 '" + KARVEN_PATH +
                              "' S1 " + NAME + " 2>'" + dir_ + "/stderr'; echo $? > '" + dir_ +
                              "/exit'; exec sleep 600";
        int status = 0;
        tmux({"new-session", "-d", "-x", "80", "-y", "25", command}, &status);
        started_ = status == 0;
    }
    ~SenderPane() { tmux({"kill-server"}); }

    bool started() const { return started_; }

    std::string tmux(std::vector<std::string> args, int* status = nullptr) const {
        args.insert(args.begin(), {"tmux", "-S", socket_, "-f", dir_ + "/tmux.conf"});
        return pane::run(args, status);
    }

    std::string raw() const { return tmux({"capture-pane", "-p", "-e", "-N"}); }
    std::string plain() const { return tmux({"capture-pane", "-p"}); }
    Grid screen() const { return pane::parse_capture(raw()); }
    std::string cursor() const {
        return tmux({"display", "-p", "#{cursor_y},#{cursor_x},#{cursor_flag}"});
    }

    void go() const { std::ofstream(dir_ + "/go").put('\n'); }

    // The sender's exit status as its shell saw it; "" when it has not ended
    // within the deadline.
    std::string exit_status(std::chrono::milliseconds deadline) const {
        std::string text;
        eventually(deadline, [&] {
            return (text = read_file(dir_ + "/exit")).find('\n') != std::string::npos;
        });
        return text.substr(0, text.find('\n'));
    }
    std::string stderr_text() const { return read_file(dir_ + "/stderr"); }

private:
    std::string dir_;
    std::string socket_;
    bool started_ = false;
};

// One reading of the status window's values.
struct Counters {
    long block, length, bytes, rate;
    std::string status;
};

Counters counters(const Grid& g) {
    return {number_at(g, 13, 40), number_at(g, 14, 40), number_at(g, 15, 40), number_at(g, 16, 40),
            text_at(g, 17, 40, 8)};
}

std::ostream& operator<<(std::ostream& out, const Counters& c) {
    return out << "block " << c.block << " length " << c.length << " bytes " << c.bytes << " rate "
               << c.rate << " status '" << c.status << "'";
}

// Row 18 of the -e capture holds an SGR sequence with parameter 5 (blink)
// right before the caption.
bool caption_blinks(const std::string& raw, const std::string& caption) {
    std::stringstream lines(raw);
    std::string row;
    for (int r = 0; r <= 18; ++r)
        if (!std::getline(lines, row)) return false;
    static const std::regex blink(R"(\x1b\[(?:[0-9;]*;)?5(?:;[0-9;]*)?m(?:\x1b\[[0-9;]*m)*)");
    for (std::sregex_iterator m(row.begin(), row.end(), blink), end; m != end; ++m)
        if (row.compare(m->position() + m->length(), caption.size(), caption) == 0) return true;
    return false;
}

class TransferScreen : public ::testing::Test, public WithKarvenPair {
protected:
    TransferScreen() : WithKarvenPair("karven-screen") {}

    void SetUp() override {
        unsetenv("TMUX");
        if (!pane::have_tmux()) GTEST_SKIP() << "tmux is not installed";
        data_ = random_bytes(FILE_SIZE, 42);
        write_file(send_dir_ + "/" + NAME, data_);
    }

    void TearDown() override {
        end_now(receiver_);
        pane_.reset();
    }

    // The line at 115200 baud, its standard error kept for line_report.
    LineSim& start_line() {
        EXPECT_TRUE(pair_.start_line({"--baud", "115200"}, dir_ + "/line.stderr"))
            << "the line simulator gave no ports";
        return pair_.line();
    }

    // Starts the receiver and the sender's pane, takes the pane as it is
    // before the sender runs, then lets the sender go and waits until it
    // transmits. Returns that first screen of the transfer.
    Grid start_transfer(const LineSim& line) {
        SpawnOptions o;
        o.stderr_file = dir_ + "/receiver.stderr";
        receiver_ = KarvenPair::start("R1", recv_dir_, line.b(), NAME, o);
        pane_ = std::make_unique<SenderPane>(dir_, send_dir_, line.a());
        EXPECT_TRUE(pane_->started());
        EXPECT_TRUE(eventually(10s, [&] {
            return (before_ = pane_->raw()).find("cursor here:") != std::string::npos;
        })) << before_;
        cursor_before_ = pane_->cursor();
        EXPECT_EQ(cursor_before_, CURSOR_BEFORE);
        pane_->go();
        Grid g{};
        EXPECT_TRUE(eventually(
            30s, [&] { return text_at(g = pane_->screen(), 18, 29, 17) == "Transmitting file"; }))
            << pane_->plain() << pane_->stderr_text();
        return g;
    }

    // How the line simulator fares, for a transfer that did not end: it
    // writes only when it fails or is ended.
    std::string line_report(LineSim& line) const {
        return "line simulator " + line.state() + ": " + read_file(dir_ + "/line.stderr");
    }

    // Waits until the pane and its cursor are back as they were before.
    void expect_restored() {
        std::string now, cursor;
        EXPECT_TRUE(eventually(10s,
                               [&] {
                                   return (now = pane_->raw()) == before_ &&
                                          (cursor = pane_->cursor()) == cursor_before_;
                               }))
            << "pane now:\n"
            << now << "cursor " << cursor << "before:\n"
            << before_ << "cursor " << cursor_before_;
    }

    std::string data_;
    std::unique_ptr<SenderPane> pane_;
    std::string before_, cursor_before_;
};

// The fixed parts of the screen while the file is sent: the three windows in
// their colours, their texts at their places, the caption blinking.
void check_layout(const Grid& g, const std::string& raw) {
    const struct {
        int row, column;
        const char* text;
    } texts[] = {
        {6, 8, "     K A R V E N"},
        {7, 8, "File transfer protocol"},
        {8, 8, "     Version 3.10"},
        {10, 15, "Opening file DATA.BIN"},
        {11, 15, "Open okay"},
        {11, 50, "File size = 300000"},
        {13, 29, "   Block :"},
        {14, 29, "  Length :"},
        {15, 29, "   Bytes :"},
        {16, 29, "Rate CPS :"},
        {17, 29, "  Status :"},
        {18, 29, "Transmitting file"},
        {5, 4, "╔══"},
        {5, 33, "╗"},
        {12, 4, "╚═══════"},
        {9, 12, "╔"},
        {9, 71, "╗"},
        {12, 25, "╔"},
        {19, 51, "╝"},
    };
    for (const auto& t : texts) {
        std::string expected = t.text;
        int cells = 0;
        for (std::size_t i = 0; i < expected.size(); pane::next_utf8(expected, i)) ++cells;
        EXPECT_EQ(text_at(g, t.row, t.column, cells), expected)
            << "row " << t.row << " column " << t.column;
    }
    const struct {
        int row, column;
        uint8_t attribute;
        const char* what;
    } colours[] = {
        {5, 4, 0x2C, "title frame: light red on green"},
        {6, 8, 0x2F, "title text: bright white on green"},
        {9, 12, 0x1F, "message frame: bright white on blue"},
        {10, 15, 0x1E, "message text: yellow on blue"},
        {11, 50, 0x1E, "file size: yellow on blue"},
        {12, 25, 0x3C, "status frame: light red on cyan"},
        {13, 29, 0x3E, "status label: yellow on cyan"},
        {15, 40, 0x3E, "status value: yellow on cyan"},
        {18, 29, 0xBE, "caption: blinking yellow on cyan"},
        {18, 45, 0xBE, "caption end: blinking yellow on cyan"},
        {18, 46, 0x3C, "after the caption: no blink"},
        {0, 0, 0x07, "outside the windows"},
        {24, 79, 0x07, "outside the windows"},
    };
    for (const auto& c : colours)
        EXPECT_EQ(g[c.row][c.column].attribute, c.attribute)
            << c.what << " at " << c.row << "," << c.column;
    EXPECT_TRUE(caption_blinks(raw, "Transmitting file")) << raw;
}

}  // namespace

TEST_F(TransferScreen, WholeTransferShowsItsProgressAndGivesTheTerminalBack) {
    LineSim& line = start_line();
    Grid first = start_transfer(line);
    if (HasFailure()) return;
    check_layout(first, pane_->raw());
    EXPECT_EQ(pane_->tmux({"display", "-p", "#{cursor_flag}"}), "0\n") << "the cursor is hidden";

    // The counters while the block length grows: on a clean line every block
    // goes through at the first try, so block k is read with 512 * k bytes
    // and the window shows block k - 1 beside the bytes read so far.
    std::vector<Counters> seen;
    auto done = [&] {
        const Counters& c = seen.back();
        return c.length == 8192 && c.rate > 0;
    };
    bool reached = eventually(
        30s,
        [&] {
            Counters c = counters(pane_->screen());
            if (c.block >= 0 &&
                (seen.empty() || c.bytes != seen.back().bytes || c.rate != seen.back().rate))
                seen.push_back(c);
            return !seen.empty() && done();
        },
        5ms);
    std::string during = pane_->raw();
    std::stringstream shown;
    for (const Counters& c : seen) shown << c << "\n";
    EXPECT_TRUE(reached) << shown.str();
    ASSERT_GE(seen.size(), 3u) << shown.str();
    std::vector<long> lengths;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        const Counters& c = seen[i];
        EXPECT_EQ(c.status, "Okay    ") << c;
        EXPECT_EQ(c.length % 512, 0) << c;
        if (c.block < 16) {
            EXPECT_EQ(c.length, 512 * (c.block + 1)) << c;
            EXPECT_EQ(c.bytes, 256 * (c.block + 1) * (c.block + 2)) << c;
        }
        if (i > 0) {
            EXPECT_GT(c.bytes, seen[i - 1].bytes) << shown.str();
            EXPECT_GE(c.block, seen[i - 1].block) << shown.str();
            EXPECT_GE(c.length, seen[i - 1].length) << shown.str();
        }
        if (lengths.empty() || lengths.back() != c.length) lengths.push_back(c.length);
    }
    EXPECT_GE(lengths.size(), 3u) << "Length grows block by block\n" << shown.str();
    EXPECT_EQ(lengths.back(), 8192) << shown.str();
    // Nothing else on the screen moved meanwhile.
    check_layout(pane::parse_capture(during), during);

    EXPECT_EQ(pane_->exit_status(60s), "0")
        << pane_->stderr_text() << pane_->plain() << line_report(line);
    EXPECT_EQ(wait_exit(receiver_, 30s), 0) << read_file(dir_ + "/receiver.stderr");
    std::string received = read_file(recv_dir_ + "/" + NAME);
    EXPECT_EQ(received.size(), data_.size());
    EXPECT_TRUE(received == data_) << "the received file differs";
    expect_restored();
}

TEST_F(TransferScreen, CtrlCShowsAbortedThenGivesTheTerminalBack) {
    write_file(recv_dir_ + "/" + NAME, "the older copy");
    LineSim& line = start_line();
    start_transfer(line);
    if (HasFailure()) return;
    ASSERT_TRUE(eventually(30s, [&] { return counters(pane_->screen()).bytes >= 20000; }))
        << pane_->plain();

    pane_->tmux({"send-keys", "C-c"});
    // The last screen stays for one to two seconds before the windows close:
    // read the pane as fast as it can be read to see it.
    Grid aborted{};
    Clock::time_point first{}, last{};
    bool gone = eventually(
        15s,
        [&] {
            Grid g = pane_->screen();
            if (text_at(g, 17, 40, 8) == "Aborted!") {
                if (first == Clock::time_point{}) first = Clock::now(), aborted = g;
                last = Clock::now();
                return false;
            }
            return first != Clock::time_point{} || !read_file(dir_ + "/exit").empty();
        },
        2ms);
    ASSERT_NE(first, Clock::time_point{}) << "\"Aborted!\" never showed\n" << pane_->plain();
    EXPECT_TRUE(gone);
    EXPECT_EQ(text_at(aborted, 6, 8, 16), "     K A R V E N");
    EXPECT_EQ(text_at(aborted, 17, 29, 10), "  Status :");
    EXPECT_EQ(aborted[17][40].attribute, 0x3E);
    EXPECT_EQ(text_at(aborted, 18, 29, 17), "Transmitting file");
    EXPECT_GE(last - first, 500ms) << "the failure pause keeps the last screen up";

    EXPECT_EQ(pane_->exit_status(15s), "7") << pane_->stderr_text() << line_report(line);
    EXPECT_EQ(wait_exit(receiver_, 30s), 7) << read_file(dir_ + "/receiver.stderr");
    EXPECT_FALSE(file_exists(recv_dir_ + "/" + NAME)) << "the partial file is removed";
    EXPECT_EQ(read_file(recv_dir_ + "/DATA.OLD"), "the older copy");
    expect_restored();
}
