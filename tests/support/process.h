// Child processes for end-to-end tests: spawn with a working directory and
// extra environment, wait with a deadline, signal.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

struct Child {
    pid_t pid = -1;
    int stdout_fd = -1;  // read end of the child's standard output, when captured
};

struct SpawnOptions {
    std::string cwd;
    std::vector<std::string> env;  // "NAME=value", added to ours
    bool capture_stdout = false;
    std::string stderr_file;  // empty: /dev/null
    long long file_size_limit = -1;  // RLIMIT_FSIZE in bytes; -1: as ours
    std::vector<int> ignored_signals;  // set to SIG_IGN before the exec, as nohup does
    int run_as = -1;                   // uid and gid to run as (only root can); -1: ours
};

Child spawn(const std::vector<std::string>& argv, const SpawnOptions& options);

// The child's exit status; -(signal) when it died of a signal; -1000 when it
// did not end within the deadline (it is then killed).
int wait_exit(Child& child, std::chrono::milliseconds deadline);

// Reads one line of the child's captured standard output (without the line
// end); empty on end of file or after the deadline.
std::string read_line(Child& child, std::chrono::milliseconds deadline);

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& data);
bool file_exists(const std::string& path);
std::string make_temp_dir();
void remove_tree(const std::string& path);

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
