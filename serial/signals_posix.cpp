// The user break on Linux: SIGINT stands for Ctrl-C (DOS INT 23h), SIGTERM
// and SIGHUP for Ctrl-Break (INT 1Bh). Each runs break_handler, so a break
// stops the transfer in order instead of ending the program.
#include "serial/port_posix.h"

#include <signal.h>

#include "serial/backend.h"

namespace {

struct sigaction saved_term;
struct sigaction saved_hup;
bool caught = false;

void on_break(int) { break_handler(); }

// A signal the caller set to be ignored (nohup, a service manager) stays
// ignored: the user asked for the transfer to outlive it.
void catch_unless_ignored(int sig, struct sigaction* saved) {
    struct sigaction now {};
    if (sigaction(sig, nullptr, &now) != 0 || now.sa_handler == SIG_IGN) {
        if (saved != nullptr) *saved = now;
        return;
    }
    struct sigaction action {};
    action.sa_handler = on_break;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(sig, &action, saved);
}

}  // namespace

void breaks_catch() {
    catch_unless_ignored(SIGINT, nullptr);
    if (caught) return;
    catch_unless_ignored(SIGTERM, &saved_term);
    catch_unless_ignored(SIGHUP, &saved_hup);
    caught = true;
}

void breaks_release() {
    if (!caught) return;
    sigaction(SIGTERM, &saved_term, nullptr);
    sigaction(SIGHUP, &saved_hup, nullptr);
    caught = false;
}
