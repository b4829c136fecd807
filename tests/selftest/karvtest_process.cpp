#include "tests/selftest/karvtest_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>

namespace {

[[noreturn]] void start_child(const KarvtestSetup& setup, int in, int out) {
    dup2(in, STDIN_FILENO);
    dup2(out, STDOUT_FILENO);
    if (chdir(setup.dir.c_str()) != 0) _exit(126);
    if (setup.remove_dir && rmdir(setup.dir.c_str()) != 0) _exit(126);
    if (setup.file_size_limit >= 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit {};
        limit.rlim_cur = static_cast<rlim_t>(setup.file_size_limit);
        limit.rlim_max = RLIM_INFINITY;
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
    }
    if (!setup.fault.empty()) setenv("KARVTEST_FAULT", setup.fault.c_str(), 1);
    execl(setup.program.c_str(), "karvtest", static_cast<char*>(nullptr));
    _exit(127);
}

using Clock = std::chrono::steady_clock;

int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

KarvtestProcess::KarvtestProcess(const KarvtestSetup& setup) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) start_child(setup, in[0], out[1]);
    close(in[0]);
    close(out[1]);
    to_child_ = in[1];
    from_child_ = out[0];
    // A program that ends early must not kill the test with SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
}

KarvtestProcess::~KarvtestProcess() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (to_child_ >= 0) close(to_child_);
    if (from_child_ >= 0) close(from_child_);
}

bool KarvtestProcess::read_some(int timeout_ms) {
    pollfd p{from_child_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    char chunk[65536];
    ssize_t n = read(from_child_, chunk, sizeof chunk);
    if (n <= 0) return false;
    output_.append(chunk, static_cast<size_t>(n));
    return true;
}

bool KarvtestProcess::expect(const std::string& text, int timeout_ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        size_t at = output_.find(text, matched_);
        if (at != std::string::npos) {
            matched_ = at + text.size();
            return true;
        }
        if (!read_some(remaining_ms(deadline))) return false;
    }
}

void KarvtestProcess::send(const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(to_child_, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

int KarvtestProcess::finish(int timeout_ms) {
    close(to_child_);
    to_child_ = -1;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (read_some(remaining_ms(deadline))) {
    }
    int status = 0;
    pid_t ended = 0;
    while ((ended = waitpid(pid_, &status, WNOHANG)) == 0 && remaining_ms(deadline) > 0) {
        poll(nullptr, 0, 10);
    }
    if (ended != pid_) return -1;  // the destructor kills it
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

KarvtestRun run_karvtest(const KarvtestSetup& setup, const std::string& input) {
    KarvtestProcess process(setup);
    process.send(input);
    int status = process.finish();
    return {status, process.output()};
}
