/*
 * Routes SIGINT, SIGTERM and SIGHUP to break_handler, saving the earlier SIGTERM and SIGHUP
 * actions for breaks_release to restore.
 */
#include "platform/signals.h"

#include <signal.h>

#include "serial/handlers.h"

namespace {

struct sigaction saved_term;
struct sigaction saved_hup;
bool caught = false;

void on_break(int) { break_handler(); }

}  // namespace

void breaks_catch() {
    struct sigaction action {};
    action.sa_handler = on_break;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGINT, &action, nullptr);
    // A repeated call reinstalls only SIGINT, so the saved actions stay the originals.
    if (caught) return;
    sigaction(SIGTERM, &action, &saved_term);
    sigaction(SIGHUP, &action, &saved_hup);
    caught = true;
}

void breaks_release() {
    if (!caught) return;
    sigaction(SIGTERM, &saved_term, nullptr);
    sigaction(SIGHUP, &saved_hup, nullptr);
    caught = false;
}
