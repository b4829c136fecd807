#include "platform/log.h"

#include "platform/host.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

std::FILE* log_file = nullptr;
char log_side = '?';
int64_t log_started = 0;

}  // namespace

void log_start(char side) {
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
