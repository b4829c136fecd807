// A board's one serial port is its console: karven typed at the shell there
// runs on the very terminal it transfers over. Here the "board" is a session
// whose controlling terminal and standard streams are the line's B end (as
// a login shell's on its console), with a TERM that could draw a full
// screen; the PC's karven is on the A end. Whatever karven put on its own
// terminal besides the protocol would reach the PC's karven as junk.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "tests/support/karven_pair.h"
#include "tests/support/random_bytes.h"

namespace {

struct OwnTerminalCase {
    const char* name;
    const char* board_mode;  // "R" or "S"
    const char* port;        // the port as typed on the board
    const char* com1;        // KARVEN_COM1 on the board ("" for none; "LINE": B's path)
    const char* errors;      // where the board's standard error goes: "line" or "file"
};

class OnOwnTerminal : public WithKarvenPair, public testing::Test {
protected:
    OnOwnTerminal() : WithKarvenPair("karven-own-terminal") {}

    SpawnOptions pc_options() {
        SpawnOptions o;
        o.stderr_file = dir_ + "/pc-errors";
        return o;
    }

    std::string stty_of(const std::string& device) {
        SpawnOptions o;
        o.capture_stdout = true;
        Child c = spawn({"stty", "-g", "-F", device}, o);
        const std::string line = read_line(c, std::chrono::seconds(20));
        wait_exit(c, std::chrono::seconds(20));
        return line;
    }
};

class OwnTerminal : public OnOwnTerminal, public testing::WithParamInterface<OwnTerminalCase> {};
class OwnTerminalStop : public OnOwnTerminal {};

TEST_P(OwnTerminal, CarriesTheProtocolAloneAndIsGivenBackAsItWas) {
    const OwnTerminalCase& c = GetParam();
    ASSERT_TRUE(pair_.start_line({"--baud", "0", "--max-seconds", "120"}));
    const std::string line = pair_.line().b();
    const std::string before = stty_of(line);
    ASSERT_FALSE(before.empty());

    const bool board_receives = std::string(c.board_mode) == "R";
    const std::string data = random_bytes(300 * 1024, 30);
    write_file(send_dir_ + "/data.bin", data);
    // The board works in recv/ when it receives, in send/ when it sends.
    const std::string board_dir = board_receives ? recv_dir_ : send_dir_;
    const std::string pc_dir = board_receives ? send_dir_ : recv_dir_;

    const std::string com1 = std::string(c.com1) == "LINE" ? line : c.com1;
    const std::string errors = std::string(c.errors) == "line" ? line : dir_ + "/board-errors";
    const std::string command = std::string(com1.empty() ? "" : "KARVEN_COM1='" + com1 + "' ") +
                                "exec '" KARVEN_PATH "' " + c.board_mode + c.port + " data.bin <'" +
                                line + "' >'" + line + "' 2>'" + errors + "'";
    // A session of its own: the shell, its leader, opens the line first,
    // which makes it the session's controlling terminal, as a login shell
    // on a console has it.
    SpawnOptions board;
    board.cwd = board_dir;
    board.env = {"TERM=xterm-256color"};
    pair_.receiver = spawn({"setsid", "sh", "-c", command}, board);
    pair_.sender = KarvenPair::start(std::string(board_receives ? "S" : "R") + "1", pc_dir,
                                     pair_.line().a(), "data.bin", pc_options());
    const int pc = wait_exit(pair_.sender, std::chrono::seconds(90));
    const int on_board = wait_exit(pair_.receiver, std::chrono::seconds(90));
    EXPECT_EQ(on_board, 0);
    EXPECT_EQ(pc, 0) << read_file(dir_ + "/pc-errors");
    EXPECT_TRUE(read_file(recv_dir_ + "/data.bin") == data) << "the file differs";
    EXPECT_EQ(stty_of(line), before) << "the terminal's settings were not given back";
    if (std::string(c.errors) == "file") {
        const std::string said = read_file(errors);
        EXPECT_NE(said.find("karven: Done! DATA.BIN"), std::string::npos) << said;
        EXPECT_EQ(said.find('\x1b'), std::string::npos) << "a screen was drawn: " << said;
    }
}

// The board's terminal is raw while the transfer runs, so a key typed there
// is no signal: the stop comes from the other side (its Ctrl-C sends the
// cancel) or from a signal. Either way the terminal comes back as it was.
TEST_F(OwnTerminalStop, TheOtherSidesCtrlCEndsBothAndGivesTheTerminalBack) {
    ASSERT_TRUE(pair_.start_line({"--baud", "115200", "--max-seconds", "120"}));
    const std::string line = pair_.line().b();
    const std::string before = stty_of(line);
    write_file(send_dir_ + "/data.bin", random_bytes(300 * 1024, 31));
    const std::string command = "exec '" KARVEN_PATH "' R- data.bin <'" + line + "' >'" + line +
                                "' 2>'" + dir_ + "/board-errors'";
    SpawnOptions board;
    board.cwd = recv_dir_;
    board.env = {"TERM=xterm-256color"};
    pair_.receiver = spawn({"setsid", "sh", "-c", command}, board);
    SpawnOptions pc = pc_options();
    pc.env = {"KARVEN_LOG=" + dir_ + "/pc.log"};
    pair_.sender = KarvenPair::start("S1", send_dir_, pair_.line().a(), "data.bin", pc);
    const std::string log = read_file_until(dir_ + "/pc.log", "block 5 sent");
    ASSERT_NE(log.find("block 5 sent"), std::string::npos) << log;
    kill(pair_.sender.pid, SIGINT);
    EXPECT_EQ(wait_exit(pair_.sender, std::chrono::seconds(30)), 7);
    EXPECT_EQ(wait_exit(pair_.receiver, std::chrono::seconds(30)), 7);
    EXPECT_EQ(stty_of(line), before) << "the terminal's settings were not given back";
    EXPECT_FALSE(file_exists(recv_dir_ + "/data.bin"));
    const std::string said = read_file(dir_ + "/board-errors");
    EXPECT_NE(said.find("karven: Aborted! DATA.BIN: the other side cancelled"), std::string::npos)
        << said;
}

INSTANTIATE_TEST_SUITE_P(
    Forms, OwnTerminal,
    testing::Values(OwnTerminalCase{"receive_on_the_streams", "R", "-", "", "line"},
                    OwnTerminalCase{"send_on_the_streams", "S", "-", "", "line"},
                    OwnTerminalCase{"receive_on_the_console_by_name", "R", "1", "LINE", "line"},
                    OwnTerminalCase{"send_on_dev_tty", "S", "1", "/dev/tty", "line"},
                    OwnTerminalCase{"receive_with_errors_to_a_file", "R", "-", "", "file"}),
    [](const testing::TestParamInfo<OwnTerminalCase>& info) {
        return std::string(info.param.name);
    });

}  // namespace
