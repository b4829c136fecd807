// Linux's extras of the tty kind: the serial flags, the driver's counts of
// modem-line changes (TIOCGICOUNT), sysfs and /proc/locks.
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/log.h"
#include "ports/tty_extras.h"

struct TtyExtras {
    // The serial flags as found, while we hold ASYNC_LOW_LATENCY set on a
    // device that did not have it: given back at close.
    bool low_latency_ours = false;
    int flags_found = 0;
    bool counts_kept = false;
    serial_icounter_struct counts_seen{};
};

namespace {

// A USB adapter holds a short reply (our one-byte ACK) for up to its
// latency timer; with ASYNC_LOW_LATENCY its driver sends at once (the FTDI
// driver sets its timer to 1 ms). Any user may set the flag; where the
// device has no such flags (a pseudo-terminal) or refuses, nothing changes.
void ask_for_low_latency(TtyExtras* x, int fd) {
    serial_struct s{};
    if (ioctl(fd, TIOCGSERIAL, &s) != 0 || (s.flags & ASYNC_LOW_LATENCY) != 0) return;
    x->flags_found = s.flags;
    s.flags |= ASYNC_LOW_LATENCY;
    x->low_latency_ours = ioctl(fd, TIOCSSERIAL, &s) == 0;
}

// The flag outlives us on the device, so it goes back as it was found.
void give_back_latency(TtyExtras* x, int fd) {
    if (!x->low_latency_ours) return;
    x->low_latency_ours = false;
    serial_struct s{};
    if (ioctl(fd, TIOCGSERIAL, &s) != 0) return;
    s.flags = (s.flags & ~ASYNC_LOW_LATENCY) | (x->flags_found & ASYNC_LOW_LATENCY);
    ioctl(fd, TIOCSSERIAL, &s);
}

// A USB adapter whose latency timer still holds replies back says so in the
// log: the usual remedy is a udev rule that sets it to 1.
void report_latency_timer(const char* device) {
    char resolved[PATH_MAX];
    if (realpath(device, resolved) == nullptr) return;
    const char* name = std::strrchr(resolved, '/');
    char path[PATH_MAX + 64];
    std::snprintf(path, sizeof path, "/sys/class/tty/%s/device/latency_timer", name + 1);
    FILE* f = std::fopen(path, "r");
    if (f == nullptr) return;
    int ms = 0;
    if (std::fscanf(f, "%d", &ms) == 1 && ms > 1)
        log_event("the adapter's latency timer is %d ms (%s): replies wait that long", ms, path);
    std::fclose(f);
}

}  // namespace

TtyExtras* tty_extras_open(int fd) {
    auto* x = new TtyExtras{};
    x->counts_kept = ioctl(fd, TIOCGICOUNT, &x->counts_seen) == 0;
    return x;
}

void tty_extras_tune(TtyExtras* x, int fd, const char* device) {
    ask_for_low_latency(x, fd);
    report_latency_timer(device);
}

void tty_extras_close(TtyExtras* extras, int fd) {
    if (extras == nullptr) return;
    give_back_latency(extras, fd);
    delete extras;
}

bool tty_lines_may_have_changed(TtyExtras* x, int fd) {
    if (x == nullptr || !x->counts_kept) return true;
    serial_icounter_struct now{};
    if (ioctl(fd, TIOCGICOUNT, &now) != 0) return true;
    const serial_icounter_struct& seen = x->counts_seen;
    const bool moved =
        now.cts != seen.cts || now.dsr != seen.dsr || now.rng != seen.rng || now.dcd != seen.dcd;
    x->counts_seen = now;
    return moved;
}

// The program that holds the device's lock, as " (NAME, pid N)", from
// /proc/locks; empty when it cannot be told.
std::string tty_lock_holder(int fd) {
    struct stat st;
    FILE* locks = std::fopen("/proc/locks", "r");
    if (locks == nullptr || fstat(fd, &st) != 0) {
        if (locks != nullptr) std::fclose(locks);
        return {};
    }
    char line[256];
    std::string holder;
    while (holder.empty() && std::fgets(line, sizeof line, locks) != nullptr) {
        unsigned long pid = 0, inode = 0;
        unsigned major = 0, minor = 0;
        if (std::sscanf(line, "%*d: FLOCK %*s %*s %lu %x:%x:%lu", &pid, &major, &minor, &inode) !=
            4)
            continue;
        if (inode != st.st_ino || pid == unsigned(getpid())) continue;
        char comm_path[64], comm[64] = "?";
        std::snprintf(comm_path, sizeof comm_path, "/proc/%lu/comm", pid);
        if (FILE* f = std::fopen(comm_path, "r")) {
            if (std::fgets(comm, sizeof comm, f) != nullptr) comm[std::strcspn(comm, "\n")] = '\0';
            std::fclose(f);
        }
        holder = " (" + std::string(comm) + ", pid " + std::to_string(pid) + ")";
    }
    std::fclose(locks);
    return holder;
}
