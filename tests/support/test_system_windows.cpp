#include "tests/support/test_system.h"

#include <windows.h>

#include <cstdint>
#include <cstdlib>

namespace {

// FILETIME counts hundreds of nanoseconds.
double ms_of(const FILETIME& t) {
    return double((uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 1e4;
}

}  // namespace

double thread_cpu_ms() {
    FILETIME created, ended, kernel, user;
    if (!GetThreadTimes(GetCurrentThread(), &created, &ended, &kernel, &user)) return 0;
    return ms_of(kernel) + ms_of(user);
}

// The C library's copy, which getenv reads; an empty value removes it.
void test_setenv(const char* name, const char* value) { _putenv_s(name, value); }

void test_unsetenv(const char* name) { _putenv_s(name, ""); }
