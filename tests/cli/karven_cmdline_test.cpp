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
    };
    for (const BadCommandLine& c : cases) {
        const Finished outcome = run_karven(c.args);
        EXPECT_EQ(outcome.status, c.exit_code) << testing::PrintToString(c.args);
        EXPECT_EQ(outcome.err, EXPECTED_USAGE) << testing::PrintToString(c.args);
        EXPECT_EQ(outcome.out, "") << testing::PrintToString(c.args);
    }
}

}  // namespace
