/*
 * POSIX side of the host seam: monotonic nanoseconds, a ppoll wait over up to eight descriptors,
 * and signal handling for the breaks. host_breaks_hold blocks SIGINT, SIGTERM and SIGHUP and saves
 * the earlier mask, which host_wait hands to ppoll so those signals get in only during the wait.
 * host_breaks_catch routes caught signals to one routine, and host_breaks_release restores the
 * saved SIGTERM and SIGHUP actions.
 */
#include <poll.h>
#include <signal.h>
#include <time.h>

#include <initializer_list>

#include "platform/host.h"

namespace {

void (*break_routine)() = nullptr;
struct sigaction saved_term;
struct sigaction saved_hup;
bool caught = false;
// The mask in force before host_breaks_hold; the wait runs with it.
sigset_t let_in_mask;
// Set between hold and let_in; it tells host_wait to pass let_in_mask to ppoll.
bool holding = false;

void on_signal(int) {
    if (break_routine != nullptr) break_routine();
}

// A signal the caller set to be ignored (nohup, a service manager) stays
// ignored: the user asked for the transfer to outlive it.
void catch_unless_ignored(int sig, struct sigaction* saved) {
    struct sigaction now {};
    if (sigaction(sig, nullptr, &now) != 0 || now.sa_handler == SIG_IGN) {
        // Saving the ignored action too lets host_breaks_release put back exactly what was there.
        if (saved != nullptr) *saved = now;
        return;
    }
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(sig, &action, saved);
}

sigset_t break_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
    return set;
}

}  // namespace

int64_t host_now_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

int host_wait(HostWatch* watches, int count, int64_t deadline_ns) {
    constexpr int MOST = 8;
    pollfd fds[MOST];
    if (count > MOST) count = MOST;
    for (int i = 0; i < count; ++i) {
        const unsigned want = watches[i].want;
        fds[i] = pollfd{
            int(watches[i].handle),
            short(((want & HOST_READABLE) ? POLLIN : 0) | ((want & HOST_WRITABLE) ? POLLOUT : 0) |
                  ((want & HOST_HANG_UP) ? POLLRDHUP : 0)),
            0};
    }
    int64_t wait = deadline_ns - host_now_ns();
    // A deadline already past becomes a zero timeout, so ppoll only checks readiness.
    if (wait < 0) wait = 0;
    const timespec timeout{time_t(wait / 1000000000), long(wait % 1000000000)};
    const int ready = ppoll(fds, nfds_t(count), &timeout, holding ? &let_in_mask : nullptr);
    for (int i = 0; i < count; ++i) {
        // On a timeout or a failed or interrupted ppoll, revents is not read, so every seen is 0.
        const short got = ready > 0 ? fds[i].revents : 0;
        watches[i].seen = ((got & POLLIN) ? HOST_READABLE : 0u) |
                          ((got & POLLOUT) ? HOST_WRITABLE : 0u) |
                          ((got & POLLRDHUP) ? HOST_HANG_UP : 0u) |
                          ((got & (POLLHUP | POLLERR | POLLNVAL)) ? HOST_FAILED : 0u);
    }
    return ready < 0 ? -1 : ready;
}

void host_breaks_hold() {
    const sigset_t breaks = break_signals();
    sigprocmask(SIG_BLOCK, &breaks, &let_in_mask);
    holding = true;
}

void host_breaks_let_in() {
    holding = false;
    sigprocmask(SIG_SETMASK, &let_in_mask, nullptr);
}

void host_breaks_catch(void (*on_break)()) {
    break_routine = on_break;
    catch_unless_ignored(SIGINT, nullptr);
    // SIGINT's handler is set on each call, but SIGTERM and SIGHUP are saved only once, so a
    // second catch cannot overwrite the first actions with on_signal.
    if (caught) return;
    catch_unless_ignored(SIGTERM, &saved_term);
    catch_unless_ignored(SIGHUP, &saved_hup);
    caught = true;
}

void host_breaks_release() {
    if (!caught) return;
    sigaction(SIGTERM, &saved_term, nullptr);
    sigaction(SIGHUP, &saved_hup, nullptr);
    caught = false;
}
