/*
 * The POSIX side of test_system.h: getrusage sums the calling thread's user and system time in
 * milliseconds, and setenv overwrites an existing value.
 */
#include "tests/support/test_system.h"

#include <stdlib.h>
#include <sys/resource.h>

double thread_cpu_ms() {
    rusage used{};
    getrusage(RUSAGE_THREAD, &used);
    return double(used.ru_utime.tv_sec + used.ru_stime.tv_sec) * 1e3 +
           double(used.ru_utime.tv_usec + used.ru_stime.tv_usec) / 1e3;
}

void test_setenv(const char* name, const char* value) { setenv(name, value, 1); }

void test_unsetenv(const char* name) { unsetenv(name); }
