// A pseudo-terminal for the tests that stand a serial port in with one: the
// test holds the master side (what it writes there arrives on the port,
// what the port sends is read there) and names the slave as the port
// (KARVEN_COM1). POSIX only, like the tty kind it serves.
#pragma once

#include <string>

class PseudoTerminal {
public:
    // The master opened with O_RDWR | O_NOCTTY | master_flags (O_NONBLOCK
    // for a test that reads it without waiting), granted and unlocked.
    explicit PseudoTerminal(int master_flags = 0);
    // Closes the master, if still held.
    ~PseudoTerminal();
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    // Whether a pseudo-terminal could be had: master and slave are then set.
    bool ok() const { return master >= 0 && !slave.empty(); }
    // Another descriptor on the slave side, O_RDWR | O_NOCTTY | flags; made
    // raw first when raw is set, so that bytes the test sends before the
    // port is open wait whole and nothing is echoed. -1 when it cannot be
    // opened.
    int open_slave(int flags = 0, bool raw = false) const;

    int master = -1;
    std::string slave;  // the slave's path
};
