// The karven program run as a process with bad command lines: what reaches
// standard error and the exit code.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/cli/usage_text.h"
#include "tests/support/process.h"

namespace {

// Runs karven with args, standard output and error captured.
Finished run_karven(const std::vector<std::string>& args) {
    std::vector<std::string> argv{KARVEN_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    SpawnOptions o;
    o.capture_stderr = true;
    return run_to_end(argv, o, std::chrono::seconds(30));
}

struct BadCommandLine {
    std::vector<std::string> args;
    int exit_code;
};

TEST(KarvenCommandLine, BadOnesPrintUsageToStandardErrorAndExit) {
    const BadCommandLine cases[] = {
        {{}, 1},
        {{"S1"}, 1},
        {{"x1", "FILE"}, 8},
        {{"S5", "FILE"}, 8},
        {{"S0", "FILE"}, 8},
        {{"S", "FILE"}, 8},
        {{"R(3F8-4)", "FILE"}, 8},
        {{"R(3F8;4)", "FILE"}, 8},
        {{"R(0:0)", "FILE"}, 8},
        {{"R(3F8:)", "FILE"}, 8},
        {{"R(:4)", "FILE"}, 8},
        // --help and --version answer only when they stand alone.
        {{"--help", "FILE"}, 8},
        {{"--version", "FILE"}, 8},
        {{"--helpme"}, 1},
        {{"-h"}, 1},
    };
    for (const BadCommandLine& c : cases) {
        const Finished outcome = run_karven(c.args);
        EXPECT_EQ(outcome.status, c.exit_code) << testing::PrintToString(c.args);
        EXPECT_EQ(outcome.err, EXPECTED_USAGE) << testing::PrintToString(c.args);
        EXPECT_EQ(outcome.out, "") << testing::PrintToString(c.args);
    }
}

// For help2man and the user at a shell: standard output, exit 0, nothing
// on standard error.
TEST(KarvenCommandLine, HelpAndVersionAnswerOnStandardOutput) {
    const Finished version = run_karven({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "karven 3.10\n");
    EXPECT_EQ(version.err, "");

    const Finished help = run_karven({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    std::string usage_lf = EXPECTED_USAGE;
    std::erase(usage_lf, '\r');
    EXPECT_EQ(help.out.rfind(usage_lf, 0), 0u) << help.out;
    for (const char* needed :
         {"KARVEN_COM1", "/dev/ttyS0", "rfc2217://", "KARVEN_LOG", "Exit codes", "7 the"})
        EXPECT_NE(help.out.find(needed), std::string::npos) << needed;
    EXPECT_EQ(help.out.find('\r'), std::string::npos);
}

}  // namespace
