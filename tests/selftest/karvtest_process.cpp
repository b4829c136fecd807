/*
 * Drives a spawned karvtest through pipes: the constructor turns a KarvtestSetup into spawn
 * options, send writes to the child's standard input, and expect and read_some add to the captured
 * output while moving a match position forward. finish closes standard input, reads the output to
 * its end and waits for the exit within a single deadline shared by both steps. The destructor
 * sends SIGKILL whenever the pid is positive and then waits up to five seconds; run_karvtest
 * chains send and finish for callers that feed the input whole.
 */
#include "tests/selftest/karvtest_process.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>

namespace {

using Clock = std::chrono::steady_clock;

int remaining_ms(Clock::time_point deadline) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Clamped at 0 so that a passed deadline makes poll return at once; a negative poll timeout
    // would wait forever.
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

KarvtestProcess::KarvtestProcess(const KarvtestSetup& setup) {
    SpawnOptions o;
    o.cwd = setup.dir;
    o.remove_cwd = setup.remove_dir;
    o.pipe_stdin = true;
    o.capture_stdout = true;
    if (setup.file_size_limit >= 0) {
        o.file_size_limit = setup.file_size_limit;
        // With SIGXFSZ ignored, a write beyond the file size limit comes back short or fails
        // instead of killing the program.
        o.ignored_signals = {SIGXFSZ};
    }
    if (!setup.fault.empty()) o.env = {"KARVTEST_FAULT=" + setup.fault};
    child_ = spawn({setup.program}, o);
}

KarvtestProcess::~KarvtestProcess() {
    if (child_.pid > 0) {
        kill(child_.pid, SIGKILL);
        wait_exit(child_, std::chrono::seconds(5));
    }
}

bool KarvtestProcess::read_some(int timeout_ms) {
    pollfd p{child_.stdout_fd, POLLIN, 0};
    // 0 means timeout and a negative value means an error; both end the wait.
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    char chunk[65536];
    ssize_t n = read(child_.stdout_fd, chunk, sizeof chunk);
    // A read of 0 means the child closed its standard output.
    if (n <= 0) return false;
    output_.append(chunk, static_cast<size_t>(n));
    return true;
}

bool KarvtestProcess::expect(const std::string& text, int timeout_ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // The search starts after the end of the last match, so text already matched is never
        // matched a second time.
        size_t at = output_.find(text, matched_);
        if (at != std::string::npos) {
            matched_ = at + text.size();
            return true;
        }
        // The time left until the one deadline is recomputed before each read, so many short reads
        // cannot go past timeout_ms.
        if (!read_some(remaining_ms(deadline))) return false;
    }
}

void KarvtestProcess::send(const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(child_.stdin_fd, text.data() + done, text.size() - done);
        // A failed or zero write stops sending, and the rest of the text is dropped.
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

int KarvtestProcess::finish(int timeout_ms) {
    // Closing the pipe gives the child end of input; the fd is then set to −1.
    close(child_.stdin_fd);
    child_.stdin_fd = -1;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    output_ += read_to_end(child_.stdout_fd, std::chrono::milliseconds(remaining_ms(deadline)));
    int status = wait_exit(child_, std::chrono::milliseconds(remaining_ms(deadline)));
    // Any negative result from wait_exit is reported as −1.
    return status >= 0 ? status : -1;
}

KarvtestRun run_karvtest(const KarvtestSetup& setup, const std::string& input) {
    KarvtestProcess process(setup);
    process.send(input);
    int status = process.finish();
    return {status, process.output()};
}
