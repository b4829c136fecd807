#include "platform/process.h"

#include <unistd.h>

#include <csignal>

void file_limit_is_an_error() { std::signal(SIGXFSZ, SIG_IGN); }

void keep_running_in_background() {
    if (isatty(STDERR_FILENO) == 0) return;
    const pid_t foreground = tcgetpgrp(STDERR_FILENO);
    if (foreground != -1 && foreground != getpgrp()) std::signal(SIGTTOU, SIG_IGN);
}
