// The waits of the calling thread, counted rather than timed: a test that
// says "never waits" or "does not spin" holds on a busy machine too.
//
// Two counters, chosen at link time like the host they watch: on the real
// host (wait_count.cpp), every ppoll and poll of this thread, the host's
// wait and a kind's own; on the fake host (fake_host.cpp), every wait on
// the virtual clock.
#pragma once

#include <cstdint>

struct WaitCount {
    uint64_t waits = 0;    // every wait, also one that found something ready at once
    uint64_t blocked = 0;  // those that found nothing ready and had time to wait
};

// Since the start of the thread (of the program, on the fake host).
WaitCount wait_count();
