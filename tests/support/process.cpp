/*
 * Runs test child processes with fork and exec. spawn sets up the requested pipes, directory,
 * environment, limits and user in the child, and returns a Child with the pid and the parent's
 * pipe ends. wait_exit, end_now and has_ended watch or reap it under deadlines, and read_line,
 * read_to_end and run_to_end drain its output. wait_exit is the one call that closes a Child's
 * pipes and clears its pid. LineSim spawns the line simulator, takes its two pseudo-terminal names
 * from its first two lines, and stops it on destruction.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0, because poll with a negative timeout would wait forever once the deadline has
// passed.
int remaining_ms(Clock::time_point end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Sets -1 so that a later close_fd on the same variable does nothing.
void close_fd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// Appends what fd has now; false at its end (or on an error).
bool read_some(int fd, std::string& text) {
    char chunk[65536];
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    text.append(chunk, static_cast<size_t>(n));
    return true;
}

}  // namespace

Child spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
    // Close-on-exec, so that no other child keeps a pipe open and its
    // reader never sees the end.
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    // When a pipe cannot be made, every end made so far is closed and an empty Child with pid -1
    // is returned.
    if ((options.pipe_stdin && pipe2(in, O_CLOEXEC) != 0) ||
        (options.capture_stdout && pipe2(out, O_CLOEXEC) != 0) ||
        (options.capture_stderr && pipe2(err, O_CLOEXEC) != 0)) {
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) {
            if (fd >= 0) close(fd);
        }
        return {};
    }
    // A failed fork stores -1 as the pid, so wait_exit treats the child as never started.
    pid_t pid = fork();
    if (pid == 0) {
        // The directory comes first so that remove_cwd removes the one the child now stands in.
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
        if (options.remove_cwd && rmdir(options.cwd.c_str()) != 0) _exit(126);
        // putenv keeps the pointer it is given, so each string is copied with strdup.
        for (const auto& e : options.env) putenv(strdup(e.c_str()));
        if (options.file_size_limit >= 0) {
            rlimit limit{rlim_t(options.file_size_limit), rlim_t(options.file_size_limit)};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
        }
        for (int sig : options.ignored_signals) signal(sig, SIG_IGN);
        // setgroups and setgid must come before setuid, because after giving up root the process
        // can no longer change its groups.
        if (options.run_as >= 0 &&
            (setgroups(0, nullptr) != 0 || setgid(gid_t(options.run_as)) != 0 ||
             setuid(uid_t(options.run_as)) != 0))
            _exit(125);
        // /dev/null stands in for every standard stream that is not piped.
        int null = open("/dev/null", O_RDWR);
        dup2(options.pipe_stdin ? in[0] : null, 0);
        dup2(options.capture_stdout ? out[1] : null, 1);
        if (options.capture_stderr) {
            dup2(err[1], 2);
        } else if (!options.keep_stderr) {
            // keep_stderr skips this branch and leaves fd 2 as inherited. If the file cannot be
            // opened, dup2 of -1 fails and fd 2 also stays as inherited.
            int file = options.stderr_file.empty()
                           ? null
                           : open(options.stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(file, 2);
            if (file > 2 && file != null) close(file);
        }
        // A descriptor of 2 or less is now a standard stream itself, so only higher ones are
        // closed.
        if (null > 2) close(null);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        // execvp searches PATH and returns only on failure, hence 127.
        execvp(args[0], args.data());
        _exit(127);
    }
    // A child that ends early must not kill the test that writes to it.
    if (options.pipe_stdin) signal(SIGPIPE, SIG_IGN);
    Child child;
    child.pid = pid;
    // The parent closes the child's ends so that its own reads see end of file once the child
    // exits.
    close_fd(in[0]);
    close_fd(out[1]);
    close_fd(err[1]);
    child.stdin_fd = in[1];
    child.stdout_fd = out[0];
    child.stderr_fd = err[0];
    return child;
}

// Polls every 10 ms with WNOHANG. Past the deadline it sends SIGKILL and waits blocking, so no
// zombie stays. For example, exit 3 gives 3 and death by SIGTERM gives -15.
int wait_exit(Child& child, std::chrono::milliseconds deadline) {
    if (child.pid <= 0) return -1000;  // never started, or already waited for
    auto end = Clock::now() + deadline;
    int status = 0;
    bool in_time = true;
    while (waitpid(child.pid, &status, WNOHANG) != child.pid) {
        if (Clock::now() > end) {
            kill(child.pid, SIGKILL);
            waitpid(child.pid, &status, 0);
            in_time = false;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    close_fd(child.stdin_fd);
    close_fd(child.stdout_fd);
    close_fd(child.stderr_fd);
    child.pid = -1;
    if (!in_time) return -1000;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return -WTERMSIG(status);
}

// SIGKILL cannot be caught, so the 5 s wait normally returns promptly.
void end_now(Child& child) {
    if (child.pid > 0) kill(child.pid, SIGKILL);
    wait_exit(child, std::chrono::seconds(5));
}

// WNOWAIT leaves the child waitable, so wait_exit still gets its status. info starts zeroed, so
// si_pid stays 0 while the child runs.
bool has_ended(const Child& child) {
    siginfo_t info{};
    return child.pid > 0 &&
           waitid(P_PID, id_t(child.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == child.pid;
}

// Reads one byte at a time, so nothing past the newline is taken from the pipe. A 50 ms poll
// repeats until the deadline. End of file or a read error returns the partial line.
std::string read_line(Child& child, std::chrono::milliseconds deadline) {
    std::string line;
    auto end = Clock::now() + deadline;
    while (Clock::now() < end) {
        pollfd p{child.stdout_fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        char c;
        if (read(child.stdout_fd, &c, 1) != 1) break;
        if (c == '\n') return line;
        line += c;
    }
    return line;
}

// Returns the text so far at end of file, on a read error, or once the deadline passes.
std::string read_to_end(int fd, std::chrono::milliseconds deadline) {
    std::string text;
    auto end = Clock::now() + deadline;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int ready = poll(&p, 1, remaining_ms(end));
        if (ready <= 0 || !read_some(fd, text)) return text;
    }
}

// options is taken by value so capture_stdout can be forced on. Both pipes are polled together;
// poll ignores a descriptor of -1, so a stream not captured or already closed drops out. The loop
// ends when both are closed or the deadline passes. The time left then goes to wait_exit, which
// kills at once if it is zero.
Finished run_to_end(const std::vector<std::string>& argv, SpawnOptions options,
                    std::chrono::milliseconds deadline) {
    options.capture_stdout = true;
    auto end = Clock::now() + deadline;
    Finished finished{-1, {}, {}};
    Child child = spawn(argv, options);
    if (child.pid <= 0) return finished;
    int* fds[2] = {&child.stdout_fd, &child.stderr_fd};
    std::string* texts[2] = {&finished.out, &finished.err};
    while (child.stdout_fd >= 0 || child.stderr_fd >= 0) {
        pollfd p[2] = {{child.stdout_fd, POLLIN, 0}, {child.stderr_fd, POLLIN, 0}};
        if (poll(p, 2, remaining_ms(end)) <= 0) break;
        for (int i = 0; i < 2; ++i) {
            // A hang-up with no data makes read return 0, which closes that pipe.
            if (p[i].revents != 0 && !read_some(*fds[i], *texts[i])) close_fd(*fds[i]);
        }
    }
    finished.status = wait_exit(child, std::chrono::milliseconds(remaining_ms(end)));
    return finished;
}

// Reads two lines, up to 5 s each, and takes "A " and "B " lines in either order.
LineSim::LineSim(const std::string& program, const std::vector<std::string>& options,
                 const std::string& stderr_file) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), options.begin(), options.end());
    SpawnOptions o;
    o.capture_stdout = true;
    o.stderr_file = stderr_file;
    child_ = spawn(argv, o);
    for (int i = 0; i < 2; ++i) {
        std::string line = read_line(child_, std::chrono::seconds(5));
        if (line.rfind("A ", 0) == 0) a_ = line.substr(2);
        if (line.rfind("B ", 0) == 0) b_ = line.substr(2);
    }
}

// Reaps without blocking, records the status as wait_exit would, and clears the pid so nothing
// signals that process again.
std::string LineSim::state() {
    int status = 0;
    if (child_.pid > 0 && waitpid(child_.pid, &status, WNOHANG) == child_.pid) {
        ended_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        child_.pid = -1;
    }
    return child_.pid > 0 ? "running" : "ended with " + std::to_string(ended_);
}

void LineSim::pull_the_plug() {
    if (child_.pid <= 0) return;
    kill(child_.pid, SIGKILL);
    wait_exit(child_, std::chrono::seconds(5));
}

// SIGTERM lets the simulator end on its own; wait_exit kills it with SIGKILL after 5 s. close_fd
// is harmless once wait_exit has already closed the pipe.
LineSim::~LineSim() {
    if (child_.pid > 0) {
        kill(child_.pid, SIGTERM);
        wait_exit(child_, std::chrono::seconds(5));
    }
    close_fd(child_.stdout_fd);
}
