/*
 * Checks the command-line parsers on argv arrays built by Args. parse_mode and parse_file_name
 * rewrite argument bytes in place, and parse_port packs a COM number or a base:IRQ pair into a
 * PortSpec. check_command_line runs those checks in turn and prints the usage text on any failure.
 * usage and tty_line are checked by capturing standard error.
 */
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "tests/cli/usage_text.h"
#include "transfer/cli.h"

namespace {

// A writable argv, program name first, as main receives it.
class Args {
public:
    Args(std::initializer_list<std::string> args) : Args(std::vector<std::string>(args)) {}
    // text_ is complete before any pointer is taken, because growing it later could move the
    // strings and leave pointers_ dangling; the trailing nullptr makes argv[argc] null, as in
    // main.
    explicit Args(const std::vector<std::string>& args) : text_{"karven"} {
        text_.insert(text_.end(), args.begin(), args.end());
        for (std::string& arg : text_) pointers_.push_back(arg.data());
        pointers_.push_back(nullptr);
    }
    // pointers_ points into this object's own strings, so copies are deleted; declaring them also
    // removes the implicit move.
    Args(const Args&) = delete;
    Args& operator=(const Args&) = delete;
    int argc() const { return int(text_.size()); }
    char** argv() { return pointers_.data(); }
    const std::string& arg(size_t i) const { return text_[i]; }

private:
    std::vector<std::string> text_;
    std::vector<char*> pointers_;
};

struct PortCase {
    const char* arg1;
    PortSpec port;
};

class ParsePort : public ::testing::TestWithParam<PortCase> {};

TEST_P(ParsePort, GivesThePortSpec) {
    Args args{GetParam().arg1, "FILE"};
    EXPECT_EQ(parse_port(args.argc(), args.argv()), GetParam().port) << GetParam().arg1;
}

// The base:IRQ form puts the IRQ in the top hex digit above a 12-bit base: R(3F8:4) gives 4 << 12
// | 0x3F8 = 0x43F8. The COM form reads one digit (R12 gives 1), and the mode letter is not checked
// here (x1 gives 1).
INSTANTIATE_TEST_SUITE_P(
    Cli, ParsePort,
    ::testing::Values(PortCase{"R1", 1}, PortCase{"S2", 2}, PortCase{"r3", 3}, PortCase{"S4", 4},
                      PortCase{"R12", 1}, PortCase{"R(3F8:4)", 0x43F8}, PortCase{"R(2F8:3", 0x32F8},
                      PortCase{"R(2f8:5)", 0x52F8}, PortCase{"R(0x3E8:0xF)", 0xF3E8},
                      PortCase{"R(2:0)", 2}, PortCase{"R(FFF:4)", 0x4FFF},
                      // Blanks before the IRQ are skipped as %x skips them; not before the colon.
                      PortCase{"R(3F8: 4)", 0x43F8}, PortCase{"R(3F8 :4)", 0}, PortCase{"x1", 1},
                      PortCase{"S5", 0}, PortCase{"S0", 0}, PortCase{"S-", 0xF000},
                      PortCase{"r-x", 0xF000}, PortCase{"R(0:F)", 0}, PortCase{"S", 0},
                      PortCase{"", 0}, PortCase{"R(3F8-4)", 0}, PortCase{"R(3F8;4)", 0},
                      PortCase{"R(0:0)", 0}, PortCase{"R(3F8:)", 0}, PortCase{"R(:4)", 0},
                      PortCase{"R()", 0}, PortCase{"R(", 0}, PortCase{"R(3F8", 0},
                      // Values the PortSpec cannot hold, and base 0, where no UART lives.
                      PortCase{"R(1000:4)", 0}, PortCase{"R(13F8:4)", 0}, PortCase{"R(3F8:10)", 0},
                      PortCase{"R(-3F8:4)", 0}, PortCase{"R(3F8:-1)", 0},
                      PortCase{"R(FFFFFFFFFFFFFFFFFFFF:4)", 0}, PortCase{"R(0:4)", 0}));

// A bare program name and a single argument are both too few, and each parser then gives null or
// 0.
TEST(Cli, FewerThanTwoArgumentsGiveNothing) {
    for (const std::vector<std::string>& list : {std::vector<std::string>{}, {"S1"}}) {
        Args args(list);
        EXPECT_EQ(parse_file_name(args.argc(), args.argv()), nullptr);
        EXPECT_EQ(parse_mode(args.argc(), args.argv()), 0);
        EXPECT_EQ(parse_port(args.argc(), args.argv()), 0);
    }
}

// parse_mode ANDs argv[1][0] with 0x5F and stores it back: 'r' is 0x72, and 0x72 & 0x5F = 0x52,
// 'R'. Only S or R is returned; any other byte gives 0 but is still rewritten.
TEST(Cli, ModeLetterIsMaskedInPlace) {
    struct Case {
        const char* arg1;
        char mode;
        char stored;
    };
    const Case cases[] = {
        {"S1", 'S', 'S'},
        {"R1", 'R', 'R'},
        {"s1", 'S', 'S'},
        {"r1", 'R', 'R'},
        {"x1", 0, 'X'},
        {"1", 0, '1' & 0x5F},
        {"", 0, '\0'},
        // Bit 7 goes too: F3h reads as S.
        {"\xF3"
         "1",
         'S', 'S'},
    };
    for (const Case& c : cases) {
        Args args{c.arg1, "FILE"};
        EXPECT_EQ(parse_mode(args.argc(), args.argv()), c.mode) << c.arg1;
        EXPECT_EQ(args.arg(1)[0], c.stored) << c.arg1;
    }
}

// Only a to z change; '{', '~', the backquote, DEL and bytes above 7Fh stay. The result must be
// argv[2] itself, and arguments after it are ignored.
TEST(Cli, FileNameIsUpperCasedInItsOwnStorage) {
    struct Case {
        const char* name;
        const char* upper;
    };
    const Case cases[] = {
        {"report.txt", "REPORT.TXT"},
        {"Dir/sub-1_x~{z}.Az", "DIR/SUB-1_X~{Z}.AZ"},
        {"caf\xC3\xA9\x7F`", "CAF\xC3\xA9\x7F`"},
        {"", ""},
    };
    for (const Case& c : cases) {
        Args args{"S1", c.name, "extra", "args"};
        char* name = parse_file_name(args.argc(), args.argv());
        ASSERT_EQ(name, args.argv()[2]);
        EXPECT_STREQ(name, c.upper);
    }
}

TEST(Cli, UsageIsTheVersionLineAndNineLines) {
    testing::internal::CaptureStderr();
    usage();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), EXPECTED_USAGE);
}

// CR LF is appended even to empty text, and a CR LF inside the text is left as it is.
TEST(Cli, TtyLineEndsEveryTextWithCrLf) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "\r\n"}, {"x", "x\r\n"}, {"a\r\nb", "a\r\nb\r\n"}};
    for (const auto& [text, shown] : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(tty_line(text), 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), shown);
    }
}

struct CommandCase {
    std::vector<std::string> args;
    ResultCode code;
};

// The argument count is checked first and gives 1. A bad mode letter or port gives 8, and every
// failure prints the usage text.
TEST(Cli, CommandLineChecksRunInOrder) {
    const CommandCase cases[] = {
        {{}, 1},
        {{"S1"}, 1},
        {{"x1", "F"}, 8},
        {{"S5", "F"}, 8},
        {{"S0", "F"}, 8},
        {{"S", "F"}, 8},
        {{"R(3F8-4)", "F"}, 8},
        {{"R(3F8;4)", "F"}, 8},
        {{"R(0:0)", "F"}, 8},
        {{"R(3F8:)", "F"}, 8},
        {{"R(:4)", "F"}, 8},
        {{"x5", "F"}, 8},
        {{"x", ""}, 8},
    };
    for (const CommandCase& c : cases) {
        Args args(c.args);
        char* file_name = nullptr;
        char mode = 0;
        PortSpec port = 0;
        testing::internal::CaptureStderr();
        const ResultCode code =
            check_command_line(args.argc(), args.argv(), &file_name, &mode, &port);
        EXPECT_EQ(code, c.code) << testing::PrintToString(c.args);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), EXPECTED_USAGE);
    }
}

// Lower-case mode and hex are accepted: the mode comes back as R and the port as 0x43F8.
TEST(Cli, GoodCommandLinePrintsNothing) {
    Args args{"r(3f8:4)", "report.txt", "ignored"};
    char* file_name = nullptr;
    char mode = 0;
    PortSpec port = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(check_command_line(args.argc(), args.argv(), &file_name, &mode, &port), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_STREQ(file_name, "REPORT.TXT");
    EXPECT_EQ(mode, 'R');
    EXPECT_EQ(port, 0x43F8);
}

// An empty name is not refused; file_name points at the empty string.
TEST(Cli, EmptyFileNamePassesTheCommandLine) {
    Args args{"S1", ""};
    char* file_name = nullptr;
    char mode = 0;
    PortSpec port = 0;
    EXPECT_EQ(check_command_line(args.argc(), args.argv(), &file_name, &mode, &port), 0);
    EXPECT_STREQ(file_name, "");
}

}  // namespace
