// The real host's waits on Windows, counted at the host's own seam: the
// test program links with -Wl,--wrap=_Z9host_waitP9HostWatchix (host_wait
// by its linker name), so every call of host_wait from another file comes
// here first. A wait first looks without waiting; only when nothing is
// ready and it has time to wait does it count as blocked.
#include "platform/host.h"
#include "tests/support/wait_count.h"

extern "C" int __real__Z9host_waitP9HostWatchix(HostWatch* watches, int count, int64_t deadline_ns);
extern "C" int __wrap__Z9host_waitP9HostWatchix(HostWatch* watches, int count, int64_t deadline_ns);

namespace {

thread_local WaitCount counted;

}  // namespace

WaitCount wait_count() { return counted; }

int __wrap__Z9host_waitP9HostWatchix(HostWatch* watches, int count, int64_t deadline_ns) {
    ++counted.waits;
    const int64_t now = host_now_ns();
    if (deadline_ns <= now) return __real__Z9host_waitP9HostWatchix(watches, count, deadline_ns);
    const int ready = __real__Z9host_waitP9HostWatchix(watches, count, now - 1);
    if (ready != 0) return ready;
    ++counted.blocked;
    return __real__Z9host_waitP9HostWatchix(watches, count, deadline_ns);
}
