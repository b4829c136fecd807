// The simulator's two ends: pseudo-terminals whose slaves the peers open, and
// the optional symlinks that name them.
#pragma once

#include <string>

struct PtyEnd {
    int master = -1;      // the simulator's side, non-blocking
    int held_slave = -1;  // kept open so the line never hangs up
    std::string path;     // the slave device the peer opens
    std::string link;     // symlink made to `path`, empty = none
};

// Makes a pseudo-terminal in raw mode whose slave stays openable for the
// simulator's whole life: while no peer has it open, bytes written towards
// it wait in its input queue instead of being lost to a hangup. Returns 0,
// or -1 with `error` set (and nothing left open).
int pty_open(PtyEnd& end, std::string& error);

// Makes `link` a symlink to the end's slave. An existing symlink (left by a
// run that was killed) is replaced; any other file there is an error.
// Returns 0, or -1 with `error` set.
int pty_link(PtyEnd& end, const std::string& link, std::string& error);

// Removes the symlink if it still points at this end, and closes both
// descriptors.
void pty_close(PtyEnd& end);
