// The karven program run as a process with bad command lines: what reaches
// standard error and the exit code.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/cli/usage_text.h"

namespace {

struct Outcome {
    int exit_code;
    std::string out;
    std::string err;
};

std::string drain(int fd) {
    std::string text;
    char chunk[512];
    ssize_t n;
    while ((n = read(fd, chunk, sizeof chunk)) > 0) text.append(chunk, size_t(n));
    close(fd);
    return text;
}

// Runs karven with args, standard output and error captured through files
// (the usage text is short; no pipe can fill).
Outcome run_karven(const std::vector<std::string>& args) {
    char out_name[] = "/tmp/karven-cmdline-out-XXXXXX";
    char err_name[] = "/tmp/karven-cmdline-err-XXXXXX";
    const int out_fd = mkstemp(out_name);
    const int err_fd = mkstemp(err_name);
    unlink(out_name);
    unlink(err_name);

    std::vector<std::string> text{KARVEN_PROGRAM};
    text.insert(text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : text) argv.push_back(arg.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
    pid_t pid = -1;
    Outcome outcome{-1, "", ""};
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    lseek(out_fd, 0, SEEK_SET);
    lseek(err_fd, 0, SEEK_SET);
    outcome.out = drain(out_fd);
    outcome.err = drain(err_fd);
    return outcome;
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
        const Outcome outcome = run_karven(c.args);
        EXPECT_EQ(outcome.exit_code, c.exit_code) << testing::PrintToString(c.args);
        EXPECT_EQ(outcome.err, EXPECTED_USAGE) << testing::PrintToString(c.args);
        EXPECT_EQ(outcome.out, "") << testing::PrintToString(c.args);
    }
}

}  // namespace
