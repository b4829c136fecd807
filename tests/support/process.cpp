#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

Child spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
    int out[2] = {-1, -1};
    if (options.capture_stdout && pipe(out) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
        for (const auto& e : options.env) putenv(strdup(e.c_str()));
        if (options.file_size_limit >= 0) {
            rlimit limit{rlim_t(options.file_size_limit), rlim_t(options.file_size_limit)};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        for (int sig : options.ignored_signals) signal(sig, SIG_IGN);
        if (options.run_as >= 0 && (setgroups(0, nullptr) != 0 || setgid(gid_t(options.run_as)) != 0 ||
                                    setuid(uid_t(options.run_as)) != 0))
            _exit(125);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        if (options.capture_stdout) {
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
        } else {
            dup2(null, 1);
        }
        int err = options.stderr_file.empty()
                      ? null
                      : open(options.stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(err, 2);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    Child child;
    child.pid = pid;
    if (options.capture_stdout) {
        close(out[1]);
        child.stdout_fd = out[0];
    }
    return child;
}

int wait_exit(Child& child, std::chrono::milliseconds deadline) {
    auto end = std::chrono::steady_clock::now() + deadline;
    int status = 0;
    for (;;) {
        pid_t r = waitpid(child.pid, &status, WNOHANG);
        if (r == child.pid) break;
        if (std::chrono::steady_clock::now() > end) {
            kill(child.pid, SIGKILL);
            waitpid(child.pid, &status, 0);
            return -1000;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (child.stdout_fd >= 0) close(child.stdout_fd);
    child.stdout_fd = -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return -WTERMSIG(status);
}

std::string read_line(Child& child, std::chrono::milliseconds deadline) {
    std::string line;
    auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{child.stdout_fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        char c;
        if (read(child.stdout_fd, &c, 1) != 1) break;
        if (c == '\n') return line;
        line += c;
    }
    return line;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
}

bool file_exists(const std::string& path) { return std::filesystem::exists(path); }

std::string make_temp_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "karven-e2e-XXXXXX").string();
    return mkdtemp(pattern.data()) ? pattern : std::string();
}

void remove_tree(const std::string& path) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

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
    child_.pid = -1;
}

LineSim::~LineSim() {
    if (child_.pid <= 0) return;
    kill(child_.pid, SIGTERM);
    wait_exit(child_, std::chrono::seconds(5));
}
