// The host's waits on Windows, counted: the Windows tests' link puts this
// in front of host_wait (ld --wrap, see tests/port_contract/windows), so
// every wait of the line layer and of a kind is seen. A wait first looks
// without waiting; only when nothing is ready and it has time to wait does
// it count as blocked. The look leaves the sockets' events as they were:
// they are manual-reset events.
#include <cstdint>

#include "platform/host.h"
#include "tests/support/wait_count.h"

int real_host_wait(HostWatch* watches, int count,
                   int64_t deadline_ns) __asm__("__real__Z9host_waitP9HostWatchix");
int counted_host_wait(HostWatch* watches, int count,
                      int64_t deadline_ns) __asm__("__wrap__Z9host_waitP9HostWatchix");

namespace {

thread_local WaitCount counted;

}  // namespace

WaitCount wait_count() { return counted; }

int counted_host_wait(HostWatch* watches, int count, int64_t deadline_ns) {
    ++counted.waits;
    const int64_t now = host_now_ns();
    if (deadline_ns <= now) return real_host_wait(watches, count, deadline_ns);
    const int ready = real_host_wait(watches, count, now);
    if (ready != 0) return ready;
    ++counted.blocked;
    return real_host_wait(watches, count, deadline_ns);
}
