/*
 * The POSIX side of test_host.h: thread CPU time from getrusage(RUSAGE_THREAD), user plus system,
 * and environment changes through setenv (which overwrites) and unsetenv.
 */
#include <stdlib.h>
#include <sys/resource.h>

#include "tests/support/test_host.h"

double thread_cpu_ms() {
    rusage used{};
    getrusage(RUSAGE_THREAD, &used);
    return double(used.ru_utime.tv_sec + used.ru_stime.tv_sec) * 1e3 +
           double(used.ru_utime.tv_usec + used.ru_stime.tv_usec) / 1e3;
}

void set_environment(const char* name, const char* value) { setenv(name, value, 1); }
void unset_environment(const char* name) { unsetenv(name); }
