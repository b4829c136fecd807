// The count of the real host's waits, kept by the ppoll and poll of
// wait_count_calls.cpp, which come with it.
#include "tests/support/wait_count.h"

extern thread_local WaitCount real_host_waits;

WaitCount wait_count() { return real_host_waits; }
