// Runs the real karvtest program with its standard input and output on
// pipes, the way a user's terminal or a script would drive it.
#pragma once

#include <string>

#include "tests/support/process.h"

struct KarvtestSetup {
    std::string program = KARVTEST_PATH;
    std::string fault;          // KARVTEST_FAULT for the faulty-codec build
    std::string dir;            // working directory
    bool remove_dir = false;    // the directory is removed once the program is in it
    long file_size_limit = -1;  // RLIMIT_FSIZE in bytes (-1: unchanged), SIGXFSZ ignored
};

class KarvtestProcess {
public:
    explicit KarvtestProcess(const KarvtestSetup& setup);
    ~KarvtestProcess();
    KarvtestProcess(const KarvtestProcess&) = delete;
    KarvtestProcess& operator=(const KarvtestProcess&) = delete;

    // Waits up to timeout_ms for text to appear in the output after what an
    // earlier expect matched. False on timeout or end of output.
    bool expect(const std::string& text, int timeout_ms = 10000);
    void send(const std::string& text);
    // Closes standard input, reads the output to its end and waits for the
    // program; the exit status, or -1 when it did not end within timeout_ms
    // (it is then killed) or ended by a signal.
    int finish(int timeout_ms = 20000);

    const std::string& output() const { return output_; }

private:
    bool read_some(int timeout_ms);

    Child child_;
    std::string output_;
    size_t matched_ = 0;
};

struct KarvtestRun {
    int status;
    std::string output;
};

// Feeds input whole and runs the program to its end.
KarvtestRun run_karvtest(const KarvtestSetup& setup, const std::string& input);
