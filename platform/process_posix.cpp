/*
 * Sets POSIX process-wide signal dispositions and gives standard descriptors that were closed at
 * start the null device, each call standing on its own.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>

void file_limit_is_an_error() { std::signal(SIGXFSZ, SIG_IGN); }

void keep_running_in_background() {
    if (isatty(STDERR_FILENO) == 0) return;
    const pid_t foreground = tcgetpgrp(STDERR_FILENO);
    if (foreground != -1 && foreground != getpgrp()) std::signal(SIGTTOU, SIG_IGN);
}

void standard_streams_kept_open() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        // F_GETFD returns -1 when fd is not open; open descriptors are left alone.
        if (fcntl(fd, F_GETFD) != -1) continue;
        const int null = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        // open gives the lowest free number, which is fd itself.
        if (null >= 0 && null != fd) {
            dup2(null, fd);
            close(null);
        }
    }
}
