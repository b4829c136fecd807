// The tty port kind: a serial device (or a pseudo-terminal) in raw mode.
// Every termios and ioctl call of the program is in this file.
#include <fcntl.h>
#include <grp.h>
#include <linux/serial.h>
#include <poll.h>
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
#include "serial/access_advice.h"
#include "serial/port.h"
#include "serial/tty_speed.h"

namespace {

// A whole block is one hand-over, except on a device with modem lines:
// there a hold must stop the line within a few hundred bytes.
constexpr size_t WHOLE_HAND_OVER = REGION_SIZE;
constexpr size_t HOLDABLE_HAND_OVER = 512;
// While the kernel gathers bytes for a read (VMIN above 1), fewer than VMIN
// are looked at this often: a block that broke off, or a slow line, must not
// keep its bytes from the read's inactivity countdown for long.
constexpr int64_t GATHER_LOOK_NS = 100000000;

int port_fd = -1;
termios saved_termios;
termios raw_termios;
// VMIN as set on the device: the kernel wakes the wait once this many bytes
// are there instead of for every piece that arrives.
uint16_t vmin_set = 1;
bool lines_kept = false;
// The serial flags as found, while we hold ASYNC_LOW_LATENCY set on a device
// that did not have it: given back at close.
bool low_latency_ours = false;
int flags_found = 0;
// Where the driver counts the changes of the modem lines (TIOCGICOUNT), the
// lines are asked for only when a count moved: on a USB adapter every
// TIOCMGET is a request to the device, and one under way can hold up the
// driver's own end when the adapter is unplugged.
bool counts_kept = false;
serial_icounter_struct counts_seen{};
long lines_seen = 0;
char device_name[PATH_MAX];
char port_error[PATH_MAX + 160];

void set_error(const char* device, const std::string& reason) {
    std::snprintf(port_error, sizeof port_error, "%s: %s", device, reason.c_str());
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

// The program that holds the device's lock, as " (NAME, pid N)", from
// /proc/locks; empty when it cannot be told.
std::string lock_holder(int fd) {
    struct stat st;
    FILE* locks = std::fopen("/proc/locks", "r");
    if (locks == nullptr || fstat(fd, &st) != 0) {
        if (locks != nullptr) std::fclose(locks);
        return {};
    }
    char line[256];
    std::string holder;
    while (holder.empty() && std::fgets(line, sizeof line, locks) != nullptr) {
        unsigned long pid = 0, inode = 0;
        unsigned major = 0, minor = 0;
        if (std::sscanf(line, "%*d: FLOCK %*s %*s %lu %x:%x:%lu", &pid, &major, &minor, &inode) !=
            4)
            continue;
        if (inode != st.st_ino || pid == unsigned(getpid())) continue;
        char comm_path[64], comm[64] = "?";
        std::snprintf(comm_path, sizeof comm_path, "/proc/%lu/comm", pid);
        if (FILE* f = std::fopen(comm_path, "r")) {
            if (std::fgets(comm, sizeof comm, f) != nullptr) comm[std::strcspn(comm, "\n")] = '\0';
            std::fclose(f);
        }
        holder = " (" + std::string(comm) + ", pid " + std::to_string(pid) + ")";
    }
    std::fclose(locks);
    return holder;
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

// The descriptor is set up as the port, or port_error says why not.
bool setup_device(int fd, const char* device) {
    if (!isatty(fd)) {
        set_error(device, "not a terminal device");
        return false;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        set_error(device, errno == EWOULDBLOCK ? "in use by another program" + lock_holder(fd)
                                               : std::string(std::strerror(errno)));
        return false;
    }
    if (tcgetattr(fd, &saved_termios) != 0) {
        set_error(device, std::strerror(errno));
        return false;
    }
    termios raw = saved_termios;
    make_raw(raw);
    if (tcsetattr(fd, TCSANOW, &raw) != 0) {
        set_error(device, std::strerror(errno));
        return false;
    }
    raw_termios = raw;
    vmin_set = 1;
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

// A USB adapter holds a short reply (our one-byte ACK) for up to its
// latency timer; with ASYNC_LOW_LATENCY its driver sends at once (the FTDI
// driver sets its timer to 1 ms). Any user may set the flag; where the
// device has no such flags (a pseudo-terminal) or refuses, nothing changes.
void ask_for_low_latency(int fd) {
    serial_struct s{};
    if (ioctl(fd, TIOCGSERIAL, &s) != 0 || (s.flags & ASYNC_LOW_LATENCY) != 0) return;
    flags_found = s.flags;
    s.flags |= ASYNC_LOW_LATENCY;
    low_latency_ours = ioctl(fd, TIOCSSERIAL, &s) == 0;
}

// The flag outlives us on the device, so it goes back as it was found.
void give_back_latency(int fd) {
    if (!low_latency_ours) return;
    low_latency_ours = false;
    serial_struct s{};
    if (ioctl(fd, TIOCGSERIAL, &s) != 0) return;
    s.flags = (s.flags & ~ASYNC_LOW_LATENCY) | (flags_found & ASYNC_LOW_LATENCY);
    ioctl(fd, TIOCSSERIAL, &s);
}

// A USB adapter whose latency timer still holds replies back says so in the
// log: the usual remedy is a udev rule that sets it to 1.
void report_latency_timer(const char* device) {
    char resolved[PATH_MAX];
    if (realpath(device, resolved) == nullptr) return;
    const char* name = std::strrchr(resolved, '/');
    char path[PATH_MAX + 64];
    std::snprintf(path, sizeof path, "/sys/class/tty/%s/device/latency_timer", name + 1);
    FILE* f = std::fopen(path, "r");
    if (f == nullptr) return;
    int ms = 0;
    if (std::fscanf(f, "%d", &ms) == 1 && ms > 1)
        log_event("the adapter's latency timer is %d ms (%s): replies wait that long", ms, path);
    std::fclose(f);
}

// A UART that does not wire its modem inputs (QEMU's PL011, many a board's
// console UART) reads them all off for good; said once, so a reader of the
// log does not look for a cable fault. Lines that stay as they were at the
// open neither hold nor end the transfer.
void report_silent_inputs(const char* device) {
    if (lines_kept && lines_seen == 0)
        log_event(
            "%s shows none of its modem inputs (CTS, DSR, CD, RI) on: a UART that does "
            "not wire them reads so throughout",
            device);
}

bool gone_for_good(int err) { return err == EIO || err == ENXIO || err == ENODEV; }

void set_vmin(size_t count) {
    const uint16_t vmin = uint16_t(count < 1 ? 1 : count > 255 ? 255 : count);
    if (vmin == vmin_set) return;
    termios t = raw_termios;
    t.c_cc[VMIN] = cc_t(vmin);
    t.c_cc[VTIME] = 0;
    if (tcsetattr(port_fd, TCSANOW, &t) == 0) vmin_set = vmin;
}

int64_t earlier(int64_t deadline, int64_t from_now) {
    const int64_t at = host_now_ns() + from_now;
    return at < deadline ? at : deadline;
}

bool tty_claims(const char*) { return true; }

int tty_open(const char* device) {
    port_error[0] = '\0';
    int fd = open(device, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        set_error(device, open_failure(device, errno));
        return -1;
    }
    if (!setup_device(fd, device)) {
        close(fd);
        return -1;
    }
    // DTR and RTS on (they stay on after close); a pseudo-terminal has no
    // modem lines and refuses, which is fine.
    int bits = TIOCM_DTR | TIOCM_RTS;
    ioctl(fd, TIOCMBIS, &bits);
    // The counts first: a change that falls between the two readings then
    // moves a count, and the next look reads the lines again.
    counts_kept = ioctl(fd, TIOCGICOUNT, &counts_seen) == 0;
    int lines = 0;
    lines_kept = ioctl(fd, TIOCMGET, &lines) == 0;
    counts_kept = counts_kept && lines_kept;
    lines_seen = msr_of_tiocm(lines);
    std::snprintf(device_name, sizeof device_name, "%s", device);
    port_fd = fd;
    ask_for_low_latency(fd);
    report_latency_timer(device);
    report_silent_inputs(device);
    return 0;
}

int tty_opening() { return 0; }

void tty_close() {
    // Given back only once every byte written has gone out, so a last ACK or
    // the CAN bytes of a cancel reach the other side.
    if (tcsetattr(port_fd, TCSADRAIN, &saved_termios) != 0)
        tcsetattr(port_fd, TCSANOW, &saved_termios);
    give_back_latency(port_fd);
    close(port_fd);
    port_fd = -1;
}

const char* tty_error() { return port_error; }

// Whether a count of line changes moved since the last look; true where
// counts cannot be had.
bool lines_may_have_changed() {
    if (!counts_kept) return true;
    serial_icounter_struct now{};
    if (ioctl(port_fd, TIOCGICOUNT, &now) != 0) return true;
    const bool moved = now.cts != counts_seen.cts || now.dsr != counts_seen.dsr ||
                       now.rng != counts_seen.rng || now.dcd != counts_seen.dcd;
    counts_seen = now;
    return moved;
}

long tty_modem_lines() {
    if (!lines_kept) return 0;
    if (!lines_may_have_changed()) return lines_seen;
    int lines = 0;
    if (ioctl(port_fd, TIOCMGET, &lines) == 0) return lines_seen = msr_of_tiocm(lines);
    return gone_for_good(errno) ? PORT_WENT_AWAY : 0;
}

bool tty_has_modem_lines() { return lines_kept; }

size_t tty_hand_over_size() { return lines_kept ? HOLDABLE_HAND_OVER : WHOLE_HAND_OVER; }

bool tty_held() { return false; }

long tty_hand_over(const uint8_t* bytes, size_t count) {
    const ssize_t n = write(port_fd, bytes, count);
    if (n >= 0) return long(n);
    if (gone_for_good(errno)) return PORT_WENT_AWAY;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    return long(count);  // the line cannot take them: they go nowhere
}

long tty_queued() {
    int queued = 0;
    return ioctl(port_fd, TIOCOUTQ, &queued) == 0 ? long(queued) : -1;
}

long tty_take(uint8_t* dst, size_t room) {
    const ssize_t n = read(port_fd, dst, room);
    // A terminal reads 0 bytes only once its device has hung up.
    if (n == 0 || (n < 0 && gone_for_good(errno))) return PORT_WENT_AWAY;
    return n < 0 ? 0 : long(n);
}

// While the kernel holds more than one hand-over, nothing wakes the wait
// but time: it sleeps about as long as the excess takes on the line.
int64_t drain_estimate_ns(long queued) {
    const long baud = long(tty_speed_of(port_fd));
    const long bytes_per_second = baud != 0 ? baud / bits_per_character(raw_termios) : 1000;
    long excess = queued - long(HOLDABLE_HAND_OVER) + 1;
    if (excess < 1) excess = 1;
    const int64_t ns = int64_t(excess) * (1000000000 / bytes_per_second);
    return ns < 1000000 ? 1000000 : ns;
}

unsigned tty_wait(int64_t deadline_ns, unsigned wanted, size_t expected) {
    set_vmin(expected);
    bool room_wanted = (wanted & PORT_ROOM) != 0;
    if (room_wanted) {
        const long queued = lines_kept ? tty_queued() : -1;
        if (queued >= long(HOLDABLE_HAND_OVER)) {
            deadline_ns = earlier(deadline_ns, drain_estimate_ns(queued));
            room_wanted = false;
        }
        // A pseudo-terminal does not always say when it has room again:
        // bytes that wait are tried again at least every tick.
        deadline_ns = earlier(deadline_ns, TICK_NS);
    }
    if (vmin_set > 1) deadline_ns = earlier(deadline_ns, GATHER_LOOK_NS);
    pollfd p{port_fd, short(POLLIN | (room_wanted ? POLLOUT : 0)), 0};
    if (host_wait(&p, 1, deadline_ns) <= 0) return 0;
    unsigned seen = 0;
    if (p.revents & POLLIN) seen |= PORT_INPUT;
    if (p.revents & POLLOUT) seen |= PORT_ROOM;
    // A device that went away reports itself on every poll.
    if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) seen |= PORT_GONE;
    return seen;
}

void tty_purge() { tcflush(port_fd, TCIFLUSH); }

// A pseudo-terminal (no modem lines) has a speed in its settings but no line
// that runs at it: its rate is no share of anything.
uint32_t tty_line_speed(uint8_t* bits) {
    *bits = bits_per_character(raw_termios);
    return lines_kept ? tty_speed_of(port_fd) : 0;
}

void tty_describe(char* text, size_t room) {
    std::snprintf(text, room, "%s, %s", device_name,
                  tty_settings(raw_termios, tty_speed_of(port_fd)).c_str());
}

void tty_peer(char* text, size_t room) {
    if (room > 0) text[0] = '\0';
}

}  // namespace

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
