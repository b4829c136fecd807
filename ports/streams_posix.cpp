// The streams kind: the line is the program's own standard input and
// output ("-"). A terminal program's send and receive commands start us so
// (picocom, minicom, GNU screen's exec), and so do socat and `ssh -T`. On a
// terminal the tty kind serves it (raw, given back as found); on pipes and
// sockets it is bytes only: no terminal calls, no modem lines.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/host.h"
#include "platform/port_naming.h"
#include "ports/port.h"
#include "ports/tty.h"

extern const PortKind streams_port;

namespace {

constexpr char LINE_MUST_BE[] =
    "with - the line is standard input and output: a terminal, a pipe or a socket (as a "
    "terminal program's send and receive commands give it)";
// What the purge reads away at most: what was there before the transfer
// began, not a stream that never ends.
constexpr size_t PURGE_LIMIT = 1 << 20;

struct StreamsPort : Port {
    int in = -1;
    int out = -1;
    // The descriptors' status flags as found: shared with whoever gave them
    // to us, and given back at close.
    int in_flags = 0;
    int out_flags = 0;
    bool socket = false;
};

StreamsPort* streams_of(Port* port) { return static_cast<StreamsPort*>(port); }

// What a standard stream is, in words, for the reason it cannot be the line.
const char* what_it_is(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return "closed";
    if (S_ISREG(st.st_mode)) return "a file";
    if (S_ISDIR(st.st_mode)) return "a directory";
    // A stream that was closed when we started is /dev/null by now.
    if (S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3)) return "/dev/null (or was closed)";
    if (S_ISCHR(st.st_mode)) return isatty(fd) ? "a terminal" : "a device that is no terminal";
    if (S_ISFIFO(st.st_mode)) return "a pipe";
    if (S_ISSOCK(st.st_mode)) return "a socket";
    return "no stream";
}

bool is_stream(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

bool same_device(int a, int b) {
    struct stat sa, sb;
    return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_rdev == sb.st_rdev;
}

void say_why(char* error, size_t room, const char* stream, int fd) {
    std::snprintf(error, room, "%s: standard %s is %s; %s", STANDARD_STREAMS_DEVICE, stream,
                  what_it_is(fd), LINE_MUST_BE);
}

// The terminal on standard input, which standard output must be as well.
Port* open_terminal(char* error, size_t room) {
    if (!isatty(STDOUT_FILENO) || !same_device(STDIN_FILENO, STDOUT_FILENO)) {
        std::snprintf(error, room, "%s: standard input is a terminal but standard output is %s; %s",
                      STANDARD_STREAMS_DEVICE,
                      isatty(STDOUT_FILENO) ? "another terminal" : what_it_is(STDOUT_FILENO),
                      LINE_MUST_BE);
        return nullptr;
    }
    const char* name = ttyname(STDIN_FILENO);
    return tty_open_given(STDIN_FILENO, name != nullptr ? name : "standard input", error, room);
}

// A duplicate of fd that does not wait: the flags are the description's,
// shared with the program that gave it, so close puts them back.
int take_over(int fd, int* flags) {
    *flags = fcntl(fd, F_GETFL);
    const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (copy >= 0) fcntl(copy, F_SETFL, *flags | O_NONBLOCK);
    return copy;
}

bool streams_claims(const char* device) {
    return std::strcmp(device, STANDARD_STREAMS_DEVICE) == 0;
}

Port* streams_open(const char*, char* error, size_t room) {
    if (isatty(STDIN_FILENO)) return open_terminal(error, room);
    if (!is_stream(STDIN_FILENO)) {
        say_why(error, room, "input", STDIN_FILENO);
        return nullptr;
    }
    if (!is_stream(STDOUT_FILENO)) {
        say_why(error, room, "output", STDOUT_FILENO);
        return nullptr;
    }
    // The other end going away is then a write that fails, not our end.
    std::signal(SIGPIPE, SIG_IGN);
    auto* s = new StreamsPort{};
    s->kind = &streams_port;
    struct stat st;
    s->socket = fstat(STDOUT_FILENO, &st) == 0 && S_ISSOCK(st.st_mode);
    s->in = take_over(STDIN_FILENO, &s->in_flags);
    s->out = take_over(STDOUT_FILENO, &s->out_flags);
    if (s->in < 0 || s->out < 0) {
        std::snprintf(error, room, "%s: %s", STANDARD_STREAMS_DEVICE, std::strerror(errno));
        if (s->in >= 0) close(s->in);
        if (s->out >= 0) close(s->out);
        delete s;
        return nullptr;
    }
    return s;
}

int streams_opening(Port*) { return 0; }

// The bytes written are the pipe's or the socket's once write took them:
// nothing is left to wait for.
void streams_close(Port* port) {
    StreamsPort* s = streams_of(port);
    fcntl(s->in, F_SETFL, s->in_flags);
    fcntl(s->out, F_SETFL, s->out_flags);
    close(s->in);
    close(s->out);
    delete s;
}

const char* streams_error(Port*) { return ""; }
long streams_modem_lines(Port*) { return 0; }
bool streams_has_modem_lines(Port*) { return false; }
size_t streams_hand_over_size(Port*) { return port_hand_over(false); }
bool streams_held(Port*) { return false; }

bool gone_for_good(int err) { return err == EPIPE || err == ECONNRESET || err == EIO; }

long streams_hand_over(Port* port, const uint8_t* bytes, size_t count) {
    const ssize_t n = write(streams_of(port)->out, bytes, count);
    if (n >= 0) return long(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    return gone_for_good(errno) ? PORT_WENT_AWAY : long(count);
}

long streams_queued(Port*) { return -1; }

long streams_take(Port* port, uint8_t* dst, size_t room) {
    const ssize_t n = read(streams_of(port)->in, dst, room);
    // The end of the input is the other end gone.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
        return PORT_WENT_AWAY;
    return n < 0 ? 0 : long(n);
}

unsigned streams_wait(Port* port, int64_t deadline_ns, unsigned wanted, size_t) {
    StreamsPort* s = streams_of(port);
    HostWatch w[2] = {{s->in, HOST_READABLE, 0}, {s->out, HOST_WRITABLE, 0}};
    if (host_wait(w, (wanted & PORT_ROOM) != 0 ? 2 : 1, deadline_ns) <= 0) return 0;
    unsigned seen = 0;
    if (w[0].seen & HOST_READABLE) seen |= PORT_INPUT;
    if (w[1].seen & HOST_WRITABLE) seen |= PORT_ROOM;
    // A pipe whose reader is gone shows only as a failure on our end.
    if ((w[0].seen | w[1].seen) & HOST_FAILED) seen |= PORT_GONE;
    return seen;
}

void streams_purge(Port* port) {
    static uint8_t scrap[4096];
    size_t dropped = 0;
    while (dropped < PURGE_LIMIT) {
        const ssize_t n = read(streams_of(port)->in, scrap, sizeof scrap);
        if (n <= 0) break;
        dropped += size_t(n);
    }
}

uint32_t streams_line_speed(Port*, uint8_t* bits) {
    *bits = 10;
    return 0;
}

void streams_describe(Port* port, char* text, size_t room) {
    std::snprintf(text, room, "standard input and output (%s)",
                  streams_of(port)->socket ? "a socket" : "pipes");
}

void streams_peer(Port*, char* text, size_t room) {
    if (room > 0) text[0] = '\0';
}

}  // namespace

extern const PortKind streams_port = {
    .name = "streams",
    .claims = streams_claims,
    .open = streams_open,
    .opening = streams_opening,
    .close = streams_close,
    .error = streams_error,
    .modem_lines = streams_modem_lines,
    .has_modem_lines = streams_has_modem_lines,
    .hand_over_size = streams_hand_over_size,
    .held = streams_held,
    .hand_over = streams_hand_over,
    .queued = streams_queued,
    .take = streams_take,
    .wait = streams_wait,
    .purge = streams_purge,
    .line_speed = streams_line_speed,
    .describe = streams_describe,
    .peer = streams_peer,
};
