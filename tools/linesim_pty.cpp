/*
 * Creates and removes the simulator's two ends with POSIX pseudo-terminal calls. pty_open gets a
 * master, unlocks it, makes it non-blocking and close-on-exec, and holds its slave open in raw
 * mode. pty_link publishes the slave path under a chosen name, and pty_close undoes both. Each
 * failure builds its message from errno, and fail closes whatever was already opened.
 */
#include "tools/linesim_pty.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// Reads errno, so it must run before any other call can change it.
std::string describe(const char* what, const std::string& path) {
    std::string text = what;
    if (!path.empty()) text += " " + path;
    return text + ": " + std::strerror(errno);
}

// pty_close skips descriptors of -1 and an empty link, so this is right at any stage of pty_open.
int fail(PtyEnd& end, std::string& error, const std::string& text) {
    error = text;
    pty_close(end);
    return -1;
}

}  // namespace

int pty_open(PtyEnd& end, std::string& error) {
    // Reset first so that a failure closes only what this call opened.
    end = PtyEnd{};
    end.master = posix_openpt(O_RDWR | O_NOCTTY);
    if (end.master < 0) return fail(end, error, describe("cannot open", "/dev/ptmx"));
    if (grantpt(end.master) != 0 || unlockpt(end.master) != 0) {
        return fail(end, error, describe("cannot unlock pseudo-terminal", ""));
    }
    char name[128];
    // ptsname_r writes into the caller's buffer, so the name stays valid after later calls.
    if (ptsname_r(end.master, name, sizeof name) != 0) {
        return fail(end, error, describe("cannot name pseudo-terminal", ""));
    }
    end.path = name;
    // F_SETFL keeps the existing status flags, while close-on-exec is a descriptor flag and goes
    // through F_SETFD.
    int flags = fcntl(end.master, F_GETFL);
    if (flags < 0 || fcntl(end.master, F_SETFL, flags | O_NONBLOCK) != 0 ||
        fcntl(end.master, F_SETFD, FD_CLOEXEC) != 0) {
        return fail(end, error, describe("cannot set up", end.path));
    }
    end.held_slave = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (end.held_slave < 0) return fail(end, error, describe("cannot open", end.path));
    // The line carries bytes, not text: nothing may be echoed or translated
    // even before a peer sets its own mode.
    termios mode{};
    if (tcgetattr(end.held_slave, &mode) != 0)
        return fail(end, error, describe("cannot read mode of", end.path));
    cfmakeraw(&mode);
    // CLOCAL ignores the modem control lines and CREAD enables receiving, so the raw slave accepts
    // bytes without carrier.
    mode.c_cflag |= CLOCAL | CREAD;
    if (tcsetattr(end.held_slave, TCSANOW, &mode) != 0) {
        return fail(end, error, describe("cannot set raw mode on", end.path));
    }
    return 0;
}

int pty_link(PtyEnd& end, const std::string& link, std::string& error) {
    struct stat st {};
    // A missing path is fine, and an existing symlink is replaced below.
    if (lstat(link.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
        error = link + " exists and is not a symlink";
        return -1;
    }
    // Made under a temporary name and renamed, so the link is never missing
    // or half-made for a peer that looks at it.
    std::string temporary = link + ".linesim-" + std::to_string(getpid());
    // Clears a leftover temporary name from an earlier attempt by this process id.
    unlink(temporary.c_str());
    if (symlink(end.path.c_str(), temporary.c_str()) != 0) {
        error = describe("cannot make symlink", temporary);
        return -1;
    }
    // rename replaces an existing link in one step.
    if (rename(temporary.c_str(), link.c_str()) != 0) {
        error = describe("cannot make symlink", link);
        unlink(temporary.c_str());
        return -1;
    }
    end.link = link;
    return 0;
}

void pty_close(PtyEnd& end) {
    if (!end.link.empty()) {
        char target[256];
        // readlink does not add a NUL, so its length bounds the comparison. The link is removed
        // only while it still names this end's slave, leaving one that was re-pointed elsewhere.
        ssize_t length = readlink(end.link.c_str(), target, sizeof target - 1);
        if (length >= 0 && end.path == std::string(target, static_cast<size_t>(length))) {
            unlink(end.link.c_str());
        }
        end.link.clear();
    }
    if (end.held_slave >= 0) close(end.held_slave);
    if (end.master >= 0) close(end.master);
    // Marked closed so a second pty_close does nothing.
    end.held_slave = -1;
    end.master = -1;
}
