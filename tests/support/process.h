// Real programs run as child processes: karven, karvtest, the line
// simulator, tmux. Spawn with a working directory, extra environment and
// pipes, wait with a deadline, signal; and the line simulator itself, whose
// two pseudo-terminals the transfers run over.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

struct Child {
    pid_t pid = -1;
    int stdin_fd = -1;   // write end of the child's standard input, when piped
    int stdout_fd = -1;  // read end of the child's standard output, when captured
    int stderr_fd = -1;  // read end of the child's standard error, when captured
};

struct SpawnOptions {
    std::string cwd;
    bool remove_cwd = false;           // cwd is removed once the child is in it
    std::vector<std::string> env;      // "NAME=value", added to ours
    bool pipe_stdin = false;           // else /dev/null
    bool capture_stdout = false;       // else /dev/null
    bool capture_stderr = false;       // else stderr_file
    std::string stderr_file;           // empty: /dev/null
    bool keep_stderr = false;          // the test's own standard error, for a tool's complaints
    long long file_size_limit = -1;    // RLIMIT_FSIZE in bytes; -1: as ours
    std::vector<int> ignored_signals;  // set to SIG_IGN before the exec, as nohup does
    int run_as = -1;                   // uid and gid to run as (only root can); -1: ours
};

// argv[0] without a "/" is looked up on PATH. The child ends with 125 when
// it cannot become run_as, 126 when it cannot be set up otherwise as asked,
// 127 when the program cannot be run.
Child spawn(const std::vector<std::string>& argv, const SpawnOptions& options);

// The child's exit status; -(signal) when it died of a signal; -1000 when it
// did not end within the deadline (it is then killed), or was never started
// or waited for already. Closes the pipes and forgets the pid (-1), so that
// nothing signals it again once it may be another process's.
int wait_exit(Child& child, std::chrono::milliseconds deadline);

// Ends the child at once (SIGKILL) when it still runs, and waits for it:
// what a test does with the processes it started, whatever its outcome.
void end_now(Child& child);

// Whether the child has ended, without collecting it (wait_exit still
// tells how); false for one never started or collected already.
bool has_ended(const Child& child);

// Reads one line of the child's captured standard output (without the line
// end); empty on end of file or after the deadline.
std::string read_line(Child& child, std::chrono::milliseconds deadline);

// Reads fd until its end, or until the deadline passes.
std::string read_to_end(int fd, std::chrono::milliseconds deadline);

struct Finished {
    int status;  // as wait_exit tells it
    std::string out;
    std::string err;  // with capture_stderr
};

// Runs a program to its end with standard output captured (and standard
// error, when the options say so), both read as they come so that neither
// pipe can fill.
Finished run_to_end(const std::vector<std::string>& argv, SpawnOptions options,
                    std::chrono::milliseconds deadline);

// The line simulator, started with its options; its two pseudo-terminals are
// read from the first two lines it prints (empty when it gave none within
// five seconds). Its standard error goes to stderr_file (empty: /dev/null).
// Ended with SIGTERM when the object goes.
class LineSim {
public:
    LineSim(const std::string& program, const std::vector<std::string>& options,
            const std::string& stderr_file = "");
    ~LineSim();
    LineSim(const LineSim&) = delete;
    LineSim& operator=(const LineSim&) = delete;
    const std::string& a() const { return a_; }
    const std::string& b() const { return b_; }
    // Ends the simulator at once (SIGKILL): both pseudo-terminals go away,
    // as when a USB adapter is unplugged.
    void pull_the_plug();
    // "running", or how it ended (as wait_exit tells it) once it has.
    std::string state();

private:
    Child child_;
    int ended_ = 0;
    std::string a_, b_;
};
