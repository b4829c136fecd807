// Faults of the world, for real karven processes: loaded with LD_PRELOAD,
// it makes the calls on regular files fail the way a bad disk or a lost
// network mount does, or the wall clock jump. Each fault is off unless its
// variable is set:
//
//   KARVEN_FAULT_READ_AFTER=N   reads from regular files fail with EIO once
//                               N bytes in all have been read (the read that
//                               crosses N returns the bytes up to it first)
//   KARVEN_FAULT_CLOSE=1        closing a regular file open for writing
//                               fails with EIO (the file is closed all the
//                               same, as Linux does)
//   KARVEN_FAULT_CLOCK_BACK=S   the wall clock (time, CLOCK_REALTIME) goes
//                               back S seconds after its first reading
//   KARVEN_FAULT_STALL_SYNC=F   flushing a file's data (fdatasync) never
//                               ends: it makes the file F, so the test
//                               knows the data is written and its flush
//                               under way, and waits until a signal ends
//                               the process
//
// Built without the sanitizers: it is loaded ahead of their runtime.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

template <typename F>
F next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

long long setting(const char* name) {
    const char* text = std::getenv(name);
    return text != nullptr && text[0] != '\0' ? std::atoll(text) : -1;
}

bool regular_file(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

long long read_so_far = 0;
bool clock_read_once = false;

long long clock_shift() {
    const long long back = setting("KARVEN_FAULT_CLOCK_BACK");
    if (back < 0) return 0;
    if (!clock_read_once) {
        clock_read_once = true;
        return 0;
    }
    return -back;
}

}  // namespace

extern "C" {

ssize_t read(int fd, void* buffer, size_t count) {
    static auto real = next<ssize_t (*)(int, void*, size_t)>("read");
    const long long limit = setting("KARVEN_FAULT_READ_AFTER");
    if (limit < 0 || !regular_file(fd)) return real(fd, buffer, count);
    if (read_so_far >= limit) {
        errno = EIO;
        return -1;
    }
    if (static_cast<long long>(count) > limit - read_so_far) count = size_t(limit - read_so_far);
    ssize_t n = real(fd, buffer, count);
    if (n > 0) read_so_far += n;
    return n;
}

int close(int fd) {
    static auto real = next<int (*)(int)>("close");
    const bool fail = setting("KARVEN_FAULT_CLOSE") > 0 && regular_file(fd) &&
                      (fcntl(fd, F_GETFL) & O_ACCMODE) != O_RDONLY;
    const int result = real(fd);
    if (fail) {
        errno = EIO;
        return -1;
    }
    return result;
}

int fdatasync(int fd) {
    static auto real = next<int (*)(int)>("fdatasync");
    const char* mark = std::getenv("KARVEN_FAULT_STALL_SYNC");
    if (mark == nullptr || mark[0] == '\0') return real(fd);
    const int made = open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (made >= 0) close(made);
    for (;;) pause();
}

time_t time(time_t* out) {
    static auto real = next<time_t (*)(time_t*)>("time");
    time_t now = real(nullptr) + time_t(clock_shift());
    if (out != nullptr) *out = now;
    return now;
}

int clock_gettime(clockid_t clock, struct timespec* now) {
    static auto real = next<int (*)(clockid_t, struct timespec*)>("clock_gettime");
    const int result = real(clock, now);
    if (result == 0 && clock == CLOCK_REALTIME) now->tv_sec += time_t(clock_shift());
    return result;
}

}  // extern "C"
