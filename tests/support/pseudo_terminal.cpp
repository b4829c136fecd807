/*
 * Opens a pseudo-terminal pair. The constructor opens the master and records the slave's path,
 * leaving it empty on any failure. open_slave opens that path, in raw mode if asked, and the
 * destructor closes the master.
 */
#include "tests/support/pseudo_terminal.h"

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

PseudoTerminal::PseudoTerminal(int master_flags) {
    master = posix_openpt(O_RDWR | O_NOCTTY | master_flags);
    char name[128] = {};
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 ||
        ptsname_r(master, name, sizeof name) != 0)
        return;
    slave = name;
}

PseudoTerminal::~PseudoTerminal() {
    if (master >= 0) close(master);
}

// cfmakeraw turns off echo, line editing and character translation so that bytes pass unchanged.
// When the attributes cannot be read, the descriptor is returned as opened.
int PseudoTerminal::open_slave(int flags, bool raw) const {
    const int fd = open(slave.c_str(), O_RDWR | O_NOCTTY | flags);
    if (fd < 0 || !raw) return fd;
    termios t{};
    if (tcgetattr(fd, &t) != 0) return fd;
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
    return fd;
}
