#include <windows.h>

#include <cstdint>
#include <cstdlib>

#include "tests/support/test_host.h"

namespace {

double ms_of(const FILETIME& t) {
    return double((uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 1e4;
}

}  // namespace

double thread_cpu_ms() {
    FILETIME created, ended, kernel, user;
    if (!GetThreadTimes(GetCurrentThread(), &created, &ended, &kernel, &user)) return 0;
    return ms_of(kernel) + ms_of(user);
}

// The C library's copy and the process's own both change: the program reads
// the latter.
void set_environment(const char* name, const char* value) { _putenv_s(name, value); }
void unset_environment(const char* name) { _putenv_s(name, ""); }
