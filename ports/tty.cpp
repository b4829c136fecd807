// The tty port kind: a serial device (or a pseudo-terminal) in raw mode,
// through termios and the modem-line ioctls that every POSIX system has.
// What only one system offers (Linux's serial flags, its counts of line
// changes, sysfs, /proc/locks, any speed) is behind ports/tty_extras.h.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/sizes.h"
#include "platform/host.h"
#include "platform/log.h"
#include "ports/access_advice.h"
#include "ports/port.h"
#include "ports/tty.h"
#include "ports/tty_extras.h"

extern const PortKind tty_port;

namespace {

// While the kernel gathers bytes for a read (VMIN above 1), fewer than VMIN
// are looked at this often: a block that broke off, or a slow line, must not
// keep its bytes from the read's inactivity countdown for long.
constexpr int64_t GATHER_LOOK_NS = 100000000;

struct TtyPort : Port {
    int fd = -1;
    termios saved{};
    termios raw{};
    // VMIN as set on the device: the kernel wakes the wait once this many
    // bytes are there instead of for every piece that arrives.
    uint16_t vmin_set = 1;
    bool lines_kept = false;
    long lines_seen = 0;
    TtyExtras* extras = nullptr;
    // A terminal we were given is not locked: the program that gave it
    // holds it. A descriptor we share has its status flags given back (-1:
    // none to give back).
    bool locked = true;
    int given_flags = -1;
    char device[PATH_MAX] = {};
};

TtyPort* tty_of(Port* port) { return static_cast<TtyPort*>(port); }

void set_error(char* error, size_t room, const char* device, const std::string& reason) {
    std::snprintf(error, room, "%s: %s", device, reason.c_str());
}

// Why the device could not be opened, with what a person can do about it:
// most often the device belongs to a group (dialout) the user is not in.
std::string open_failure(const char* device, int err) {
    std::string reason = std::strerror(err);
    struct stat st;
    if ((err == EACCES || err == EPERM) && stat(device, &st) == 0) {
        const group* g = getgrgid(st.st_gid);
        const passwd* p = getpwuid(st.st_uid);
        const std::string group_name = g != nullptr ? g->gr_name : std::to_string(st.st_gid);
        const std::string owner = p != nullptr ? p->pw_name : std::to_string(st.st_uid);
        char resolved[PATH_MAX];
        const char* path = realpath(device, resolved) != nullptr ? resolved : device;
        const char* slash = std::strrchr(path, '/');
        const std::string advice = device_access_advice(
            DeviceAccess{owner.c_str(), group_name.c_str(), unsigned(st.st_gid),
                         unsigned(st.st_mode & 07777), slash != nullptr ? slash + 1 : path});
        if (!advice.empty()) reason += "; " + advice;
    }
    return reason;
}

// Raw bytes both ways; the speed, CSIZE, PARENB and CSTOPB stay as found.
// Line errors are not checked: nothing above looks at them.
void make_raw(termios& t) {
    t.c_iflag &= ~tcflag_t(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON |
                           IXOFF | IXANY | INPCK | IMAXBEL);
    t.c_oflag &= ~tcflag_t(OPOST);
    t.c_lflag &= ~tcflag_t(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag |= CREAD | CLOCAL;
    t.c_cflag &= ~tcflag_t(CRTSCTS);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
}

// The descriptor is set up as the port, or error says why not.
bool setup_device(TtyPort* t, const char* device, char* error, size_t room) {
    if (!isatty(t->fd)) {
        set_error(error, room, device, "not a terminal device");
        return false;
    }
    if (t->locked && flock(t->fd, LOCK_EX | LOCK_NB) != 0) {
        set_error(error, room, device,
                  errno == EWOULDBLOCK ? "in use by another program" + tty_lock_holder(t->fd)
                                       : std::string(std::strerror(errno)));
        return false;
    }
    if (tcgetattr(t->fd, &t->saved) != 0) {
        set_error(error, room, device, std::strerror(errno));
        return false;
    }
    termios raw = t->saved;
    make_raw(raw);
    if (tcsetattr(t->fd, TCSANOW, &raw) != 0) {
        set_error(error, room, device, std::strerror(errno));
        return false;
    }
    t->raw = raw;
    t->vmin_set = 1;
    return true;
}

// MSR bits of the lines as TIOCMGET reports them.
uint16_t msr_of_tiocm(int lines) {
    return uint16_t(((lines & TIOCM_CTS) ? 0x10 : 0) | ((lines & TIOCM_DSR) ? 0x20 : 0) |
                    ((lines & TIOCM_RNG) ? 0x40 : 0) | ((lines & TIOCM_CAR) ? 0x80 : 0));
}

// What one byte takes on the line: start bit, data bits, parity, stop bits.
uint8_t bits_per_character(const termios& t) {
    const tcflag_t size = t.c_cflag & CSIZE;
    const int data = size == CS5 ? 5 : size == CS6 ? 6 : size == CS7 ? 7 : 8;
    return uint8_t(1 + data + ((t.c_cflag & PARENB) ? 1 : 0) + ((t.c_cflag & CSTOPB) ? 2 : 1));
}

// The line's settings as stty would show them.
std::string tty_settings(const termios& t, uint32_t baud) {
    std::string s = baud != 0 ? std::to_string(baud) : "speed ?";
    const tcflag_t size = t.c_cflag & CSIZE;
    s += size == CS5 ? " cs5" : size == CS6 ? " cs6" : size == CS7 ? " cs7" : " cs8";
    s += (t.c_cflag & PARENB) ? ((t.c_cflag & PARODD) ? " parenb parodd" : " parenb -parodd")
                              : " -parenb";
    s += (t.c_cflag & CSTOPB) ? " cstopb" : " -cstopb";
    s += (t.c_cflag & CRTSCTS) ? " crtscts" : " -crtscts";
    s += (t.c_iflag & IXON) ? " ixon" : " -ixon";
    s += " raw";
    return s;
}

// A UART that does not wire its modem inputs (QEMU's PL011, many a board's
// console UART) reads them all off for good; said once, so a reader of the
// log does not look for a cable fault. Lines that stay as they were at the
// open neither hold nor end the transfer.
void report_silent_inputs(const TtyPort* t) {
    if (t->lines_kept && t->lines_seen == 0)
        log_event(
            "%s shows none of its modem inputs (CTS, DSR, CD, RI) on: a UART that does "
            "not wire them reads so throughout",
            t->device);
}

bool gone_for_good(int err) { return err == EIO || err == ENXIO || err == ENODEV; }

void set_vmin(TtyPort* t, size_t count) {
    const uint16_t vmin = uint16_t(count < 1 ? 1 : count > 255 ? 255 : count);
    if (vmin == t->vmin_set) return;
    termios with = t->raw;
    with.c_cc[VMIN] = cc_t(vmin);
    with.c_cc[VTIME] = 0;
    if (tcsetattr(t->fd, TCSANOW, &with) == 0) t->vmin_set = vmin;
}

int64_t earlier(int64_t deadline, int64_t from_now) {
    const int64_t at = host_now_ns() + from_now;
    return at < deadline ? at : deadline;
}

bool tty_claims(const char*) { return true; }

// The device set up for the transfer once its descriptor is ours.
Port* tty_start(TtyPort* t, const char* device, char* error, size_t room) {
    if (!setup_device(t, device, error, room)) {
        if (t->given_flags >= 0) fcntl(t->fd, F_SETFL, t->given_flags);
        close(t->fd);
        delete t;
        return nullptr;
    }
    // DTR and RTS on; we never lower them, but where the settings that close
    // gives back hold HUPCL the system lowers them as the device closes. A
    // pseudo-terminal has no modem lines and refuses, which is fine.
    int bits = TIOCM_DTR | TIOCM_RTS;
    ioctl(t->fd, TIOCMBIS, &bits);
    // The counts of line changes first: a change that falls between the two
    // readings then moves a count, and the next look reads the lines again.
    t->extras = tty_extras_open(t->fd);
    int lines = 0;
    t->lines_kept = ioctl(t->fd, TIOCMGET, &lines) == 0;
    t->lines_seen = msr_of_tiocm(lines);
    std::snprintf(t->device, sizeof t->device, "%s", device);
    tty_extras_tune(t->extras, t->fd, device);
    report_silent_inputs(t);
    return t;
}

Port* tty_open(const char* device, char* error, size_t room) {
    auto* t = new TtyPort{};
    t->kind = &tty_port;
    t->fd = open(device, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (t->fd < 0) {
        set_error(error, room, device, open_failure(device, errno));
        delete t;
        return nullptr;
    }
    return tty_start(t, device, error, room);
}

int tty_opening(Port*) { return 0; }

// How long the close waits for the transmit queue to empty, looked at this
// often: a line held by flow control, or a device that stopped sending,
// never holds the program past PORT_CLOSE_LIMIT_NS.
constexpr int64_t DRAIN_LOOK_NS = 10000000;

void tty_close(Port* port) {
    TtyPort* t = tty_of(port);
    // Given back only once every byte written has gone out, so a last ACK or
    // the CAN bytes of a cancel reach the other side.
    const int64_t limit = host_now_ns() + PORT_CLOSE_LIMIT_NS;
    int queued = 0;
    while (ioctl(t->fd, TIOCOUTQ, &queued) == 0 && queued > 0 && host_now_ns() < limit)
        host_wait(nullptr, 0, earlier(limit, DRAIN_LOOK_NS));
    if (tcsetattr(t->fd, TCSADRAIN, &t->saved) != 0) tcsetattr(t->fd, TCSANOW, &t->saved);
    tty_extras_close(t->extras, t->fd);
    if (t->given_flags >= 0) fcntl(t->fd, F_SETFL, t->given_flags);
    close(t->fd);
    delete t;
}

const char* tty_error(Port*) { return ""; }

long tty_modem_lines(Port* port) {
    TtyPort* t = tty_of(port);
    if (!t->lines_kept) return 0;
    if (!tty_lines_may_have_changed(t->extras, t->fd)) return t->lines_seen;
    int lines = 0;
    if (ioctl(t->fd, TIOCMGET, &lines) == 0) return t->lines_seen = msr_of_tiocm(lines);
    return gone_for_good(errno) ? PORT_WENT_AWAY : 0;
}

bool tty_has_modem_lines(Port* port) { return tty_of(port)->lines_kept; }

size_t tty_hand_over_size(Port* port) { return port_hand_over(tty_of(port)->lines_kept); }

bool tty_held(Port*) { return false; }

long tty_hand_over(Port* port, const uint8_t* bytes, size_t count) {
    const ssize_t n = write(tty_of(port)->fd, bytes, count);
    if (n >= 0) return long(n);
    if (gone_for_good(errno)) return PORT_WENT_AWAY;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    return long(count);  // the line cannot take them: they go nowhere
}

long tty_queued(Port* port) {
    int queued = 0;
    return ioctl(tty_of(port)->fd, TIOCOUTQ, &queued) == 0 ? long(queued) : -1;
}

long tty_take(Port* port, uint8_t* dst, size_t room) {
    const ssize_t n = read(tty_of(port)->fd, dst, room);
    // A terminal reads 0 bytes only once its device has hung up.
    if (n == 0 || (n < 0 && gone_for_good(errno))) return PORT_WENT_AWAY;
    return n < 0 ? 0 : long(n);
}

// While the kernel holds more than one hand-over, nothing wakes the wait
// but time: it sleeps about as long as the excess takes on the line.
int64_t drain_estimate_ns(const TtyPort* t, long queued) {
    const long baud = long(tty_speed_of(t->fd));
    const long bytes_per_second = baud != 0 ? baud / bits_per_character(t->raw) : 1000;
    long excess = queued - long(PORT_HOLDABLE_HAND_OVER) + 1;
    if (excess < 1) excess = 1;
    const int64_t ns = int64_t(excess) * (1000000000 / bytes_per_second);
    return ns < 1000000 ? 1000000 : ns;
}

unsigned tty_wait(Port* port, int64_t deadline_ns, unsigned wanted, size_t expected) {
    TtyPort* t = tty_of(port);
    set_vmin(t, expected);
    bool room_wanted = (wanted & PORT_ROOM) != 0;
    if (room_wanted) {
        const long queued = t->lines_kept ? tty_queued(port) : -1;
        if (queued >= long(PORT_HOLDABLE_HAND_OVER)) {
            deadline_ns = earlier(deadline_ns, drain_estimate_ns(t, queued));
            room_wanted = false;
        }
        // A pseudo-terminal does not always say when it has room again:
        // bytes that wait are tried again at least every tick.
        deadline_ns = earlier(deadline_ns, TICK_NS);
    }
    if (t->vmin_set > 1) deadline_ns = earlier(deadline_ns, GATHER_LOOK_NS);
    HostWatch w{t->fd, HOST_READABLE | (room_wanted ? HOST_WRITABLE : 0u), 0};
    if (host_wait(&w, 1, deadline_ns) <= 0) return 0;
    unsigned seen = 0;
    if (w.seen & HOST_READABLE) seen |= PORT_INPUT;
    if (w.seen & HOST_WRITABLE) seen |= PORT_ROOM;
    // A device that went away reports itself on every wait.
    if (w.seen & HOST_FAILED) seen |= PORT_GONE;
    return seen;
}

void tty_purge(Port* port) { tcflush(tty_of(port)->fd, TCIFLUSH); }

// A pseudo-terminal (no modem lines) has a speed in its settings but no line
// that runs at it: its rate is no share of anything.
uint32_t tty_line_speed(Port* port, uint8_t* bits) {
    const TtyPort* t = tty_of(port);
    *bits = bits_per_character(t->raw);
    return t->lines_kept ? tty_speed_of(t->fd) : 0;
}

void tty_describe(Port* port, char* text, size_t room) {
    const TtyPort* t = tty_of(port);
    std::snprintf(text, room, "%s, %s", t->device,
                  tty_settings(t->raw, tty_speed_of(t->fd)).c_str());
}

void tty_peer(Port*, char* text, size_t room) {
    if (room > 0) text[0] = '\0';
}

}  // namespace

Port* tty_open_given(int fd, const char* label, char* error, size_t room) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0) {
        set_error(error, room, label, std::strerror(errno));
        return nullptr;
    }
    auto* t = new TtyPort{};
    t->kind = &tty_port;
    t->locked = false;
    if ((flags & O_ACCMODE) == O_RDWR) {
        t->fd = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        t->given_flags = flags;
        if (t->fd >= 0) fcntl(t->fd, F_SETFL, flags | O_NONBLOCK);
    } else {
        // Given for reading only (karven R- F </dev/ttyS0 >/dev/ttyS0): the
        // same terminal opened again, for both ways.
        const char* name = ttyname(fd);
        t->fd = name != nullptr ? open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC) : -1;
    }
    if (t->fd < 0) {
        set_error(error, room, label, open_failure(label, errno));
        delete t;
        return nullptr;
    }
    return tty_start(t, label, error, room);
}

extern const PortKind tty_port = {
    .name = "tty",
    .claims = tty_claims,
    .open = tty_open,
    .opening = tty_opening,
    .close = tty_close,
    .error = tty_error,
    .modem_lines = tty_modem_lines,
    .has_modem_lines = tty_has_modem_lines,
    .hand_over_size = tty_hand_over_size,
    .held = tty_held,
    .hand_over = tty_hand_over,
    .queued = tty_queued,
    .take = tty_take,
    .wait = tty_wait,
    .purge = tty_purge,
    .line_speed = tty_line_speed,
    .describe = tty_describe,
    .peer = tty_peer,
};
