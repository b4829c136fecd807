#include "platform/log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/version.h"
#include "platform/host.h"
#include "platform/wall_time.h"

namespace {

std::FILE* log_file = nullptr;
char log_side = '?';
int64_t log_started = 0;
std::string command_line;

// The wall clock's date and time: the log's own times count from the start
// of the run, and only this says when that was.
void begin_run(const char* run) {
    char when[64];
    wall_time_text(when, sizeof when);
    std::fprintf(log_file, "---- %s karven %s: %s%s%s\n", when, KARVEN_VERSION,
                 command_line.empty() ? "?" : command_line.c_str(), run[0] != '\0' ? "; " : "",
                 run);
}

}  // namespace

void log_command_line(int argc, char** argv) {
    command_line.clear();
    for (int i = 0; argv != nullptr && i < argc && argv[i] != nullptr; ++i) {
        if (i > 0) command_line += ' ';
        for (const char* c = argv[i]; *c != '\0'; ++c)
            command_line += static_cast<unsigned char>(*c) < 0x20 || *c == 0x7F ? '?' : *c;
    }
}

void log_start(char side, const char* run) {
    log_stop();
    const char* path = std::getenv("KARVEN_LOG");
    if (path == nullptr || path[0] == '\0') return;
    log_file = std::fopen(path, "a");
    if (log_file == nullptr) {
        std::fprintf(stderr, "karven: can't write the log %s: %s\n", path, std::strerror(errno));
        return;
    }
    // Each line reaches the file as it is written, so nothing is lost when
    // the program is killed.
    std::setvbuf(log_file, nullptr, _IOLBF, 0);
    log_side = side;
    log_started = host_now_ns();
    begin_run(run != nullptr ? run : "");
}

bool log_on() { return log_file != nullptr; }

void log_event(const char* format, ...) {
    if (log_file == nullptr) return;
    const double seconds = double(host_now_ns() - log_started) / 1e9;
    std::fprintf(log_file, "%10.3f %c ", seconds, log_side);
    va_list args;
    va_start(args, format);
    std::vfprintf(log_file, format, args);
    va_end(args);
    std::fputc('\n', log_file);
}

void log_stop() {
    if (log_file != nullptr) std::fclose(log_file);
    log_file = nullptr;
}
