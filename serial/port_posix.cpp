// The serial port on Linux: a tty device in raw mode. Every termios, ioctl
// and descriptor call of the serial driver is in this file.
#include "serial/port_posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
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

#include "platform/log.h"
#include "serial/backend.h"
#include "serial/com.h"

namespace {

// The "transmitter holding register": bytes wait here and go to the kernel
// in one write when a hand-over's worth is there, when the program waits and
// at close. A whole block is one hand-over, except on a device with modem
// lines: there a hold must stop the line within a few hundred bytes.
constexpr size_t TX_BUFFER_SIZE = REGION_SIZE;
constexpr size_t HOLDABLE_HAND_OVER = 512;
// At most this much input is moved into the ring per wait; the rest stays
// in the kernel until the next one, so a flood cannot hold the main line.
constexpr size_t RX_PER_WAIT = 32768;
constexpr size_t RX_CHUNK = 16384;
// How often a device with modem lines is looked at while nothing else
// wakes the wait, so a carrier change ends it in time.
constexpr long LINE_LOOK_NS = 50000000;
// While the kernel gathers bytes for a read (VMIN above 1), fewer than VMIN
// are looked at this often: a block that broke off, or a slow line, must not
// keep its bytes from the read's inactivity countdown for long.
constexpr long GATHER_LOOK_NS = 100000000;

int port_fd = -1;
termios saved_termios;
termios raw_termios;
// VMIN as set on the device: the kernel wakes the wait once this many bytes
// are there instead of for every piece that arrives.
uint16_t vmin_set = 1;
uint16_t expected = 1;
// The carrier is watched from the moment its state at open is recorded.
bool carrier_recorded = false;
uint8_t tx_buffer[TX_BUFFER_SIZE];
size_t tx_used = 0;
// TIOCMGET is asked at most once per handoff or wait: com_write reads the
// lines before every byte, which must not cost a system call each.
bool has_modem_lines = false;
bool msr_fresh = false;
uint16_t msr_cached = 0;
char port_error[PATH_MAX + 128];

void set_error(const char* device, const char* reason) {
    std::snprintf(port_error, sizeof port_error, "%s: %s", device, reason);
}

// Why the device could not be opened, with what a person can do about it:
// most often the device belongs to a group (dialout) the user is not in.
std::string open_failure(const char* device, int err) {
    std::string reason = std::strerror(err);
    struct stat st;
    if ((err == EACCES || err == EPERM) && stat(device, &st) == 0) {
        const group* g = getgrgid(st.st_gid);
        const std::string name = g != nullptr ? g->gr_name : std::to_string(st.st_gid);
        reason += "; the device belongs to group " + name + ": sudo usermod -aG " + name +
                  " $USER, then log in again";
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

bool device_for(PortSpec spec, char* path, size_t size) {
    if (spec >= 1 && spec <= 4) {
        char name[16];
        std::snprintf(name, sizeof name, "KARVEN_COM%u", unsigned(spec));
        const char* named = std::getenv(name);
        if (named != nullptr && named[0] != '\0')
            std::snprintf(path, size, "%s", named);
        else
            std::snprintf(path, size, "/dev/ttyS%u", unsigned(spec - 1));
        return true;
    }
    uint16_t base = spec & 0x0FFF;
    uint16_t irq = spec >> 12;
    if (tty_for_base("/sys/class/tty", base, irq, path, size)) return true;
    char port[24];
    std::snprintf(port, sizeof port, "(%X:%X)", unsigned(base), unsigned(irq));
    std::string reason = "no serial device has this I/O address and IRQ";
    const std::string known = known_ports("/sys/class/tty");
    reason +=
        known.empty() ? "; this machine reports no serial ports" : "; this machine has " + known;
    set_error(port, reason.c_str());
    return false;
}

// Raw bytes both ways; the speed, CSIZE, PARENB and CSTOPB stay as found.
// Line errors are not checked, as the receive handler never looks at them.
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

// The descriptor is set up as the port, or closed with port_error set.
bool setup_device(int fd, const char* device) {
    if (!isatty(fd)) {
        set_error(device, "not a terminal device");
        return false;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const std::string holder = errno == EWOULDBLOCK ? lock_holder(fd) : std::string();
        set_error(device, errno == EWOULDBLOCK ? ("in use by another program" + holder).c_str()
                                               : std::strerror(errno));
        return false;
    }
    termios raw{};
    if (tcgetattr(fd, &saved_termios) != 0) {
        set_error(device, std::strerror(errno));
        return false;
    }
    raw = saved_termios;
    make_raw(raw);
    if (tcsetattr(fd, TCSANOW, &raw) != 0) {
        set_error(device, std::strerror(errno));
        return false;
    }
    raw_termios = raw;
    vmin_set = 1;
    return true;
}

bool gone_for_good(int err) { return err == EIO || err == ENXIO || err == ENODEV; }

// The device went away: the transfer ends as on a carrier change, and the
// bytes still waiting go nowhere.
void device_gone() {
    tx_used = 0;
    port_gone_handler();
}

// MSR bits of the lines as TIOCMGET reports them.
uint16_t msr_of(int lines) {
    return uint16_t(((lines & TIOCM_CTS) ? MSR_CTS : 0) | ((lines & TIOCM_DSR) ? MSR_DSR : 0) |
                    ((lines & TIOCM_RNG) ? MSR_RI : 0) | ((lines & TIOCM_CAR) ? MSR_DCD : 0));
}

void read_modem_lines() {
    int lines = 0;
    if (ioctl(port_fd, TIOCMGET, &lines) == 0) {
        msr_cached = msr_of(lines);
    } else if (gone_for_good(errno)) {
        device_gone();
    }
    msr_fresh = true;
}

// Bytes the kernel still holds for the line; -1 where it cannot tell.
int kernel_queued() {
    int queued = 0;
    return ioctl(port_fd, TIOCOUTQ, &queued) == 0 ? queued : -1;
}

// Whether our bytes may go to the kernel now. Judged on fresh readings, so
// a hold stops the line within one hand-over instead of after everything
// the kernel could queue.
bool may_hand_over() {
    if (!has_modem_lines) return true;
    read_modem_lines();
    return tx_may_hand_over(msr_cached, modem_lines_at_open, kernel_queued(), HOLDABLE_HAND_OVER);
}

void tx_handoff() {
    if (port_fd < 0 || tx_used == 0) return;
    receive_handler();
    if (port_fd < 0 || tx_used == 0 || !may_hand_over()) return;
    ssize_t n = write(port_fd, tx_buffer, tx_used);
    msr_fresh = false;
    if (n > 0) {
        tx_used -= size_t(n);
        std::memmove(tx_buffer, tx_buffer + n, tx_used);
    } else if (n < 0 && gone_for_good(errno)) {
        device_gone();
    } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        tx_used = 0;  // the line cannot take them: they go nowhere
    }
}

size_t receive_into_ring() {
    static uint8_t chunk[RX_CHUNK];
    size_t total = 0;
    while (total < RX_PER_WAIT) {
        ssize_t n = read(port_fd, chunk, sizeof chunk);
        // A terminal reads 0 bytes only once its device has hung up.
        if (n == 0 || (n < 0 && gone_for_good(errno))) {
            device_gone();
            break;
        }
        if (n < 0) break;
        ring_deposit_bytes(chunk, size_t(n));
        total += size_t(n);
        if (size_t(n) < sizeof chunk) break;
    }
    return total;
}

// CTS or DSR differ from their state at open: the other side holds us.
bool hold_lines_differ(uint16_t lines_now, uint16_t lines_at_open) {
    const uint16_t hold_lines = MSR_CTS | MSR_DSR;
    return (lines_now & hold_lines) != (lines_at_open & hold_lines);
}

bool held_by_lines() {
    return has_modem_lines && hold_lines_differ(port_modem_status(), modem_lines_at_open);
}

// The line's speed in bits a second; 0 when termios names none we know.
long baud_of(const termios& t) {
    static const struct {
        speed_t code;
        long baud;
    } rates[] = {{B300, 300},       {B1200, 1200},     {B2400, 2400},     {B4800, 4800},
                 {B9600, 9600},     {B19200, 19200},   {B38400, 38400},   {B57600, 57600},
                 {B115200, 115200}, {B230400, 230400}, {B460800, 460800}, {B921600, 921600}};
    for (const auto& r : rates) {
        if (r.code == cfgetospeed(&t)) return r.baud;
    }
    return 0;
}

// While the kernel holds more than one hand-over, nothing wakes the wait
// but time: it sleeps about as long as the excess takes on the line, never
// longer than the timeout. A hold by the lines waits for the next tick.
void shorten_for_drain(timespec* wait) {
    if (held_by_lines()) return;
    termios t{};
    const long baud = tcgetattr(port_fd, &t) == 0 ? baud_of(t) : 0;
    const long bytes_per_second = baud != 0 ? baud / 10 : 1000;
    long excess = long(kernel_queued()) - long(HOLDABLE_HAND_OVER) + 1;
    if (excess < 1) excess = 1;
    long ns = excess * (1000000000L / bytes_per_second);
    if (ns < 1000000) ns = 1000000;
    long limit = long(wait->tv_sec) * 1000000000L + wait->tv_nsec;
    if (ns < limit) *wait = timespec{time_t(ns / 1000000000L), ns % 1000000000L};
}

void set_vmin(uint16_t count) {
    if (count == vmin_set || count == 0) return;
    termios t = raw_termios;
    t.c_cc[VMIN] = cc_t(count);
    t.c_cc[VTIME] = 0;
    if (tcsetattr(port_fd, TCSANOW, &t) == 0) vmin_set = count;
}

void shorten_to(timespec* wait, long ns) {
    if (long(wait->tv_sec) * 1000000000L + wait->tv_nsec > ns) *wait = timespec{0, ns};
}

void look_at_carrier() {
    read_modem_lines();
    if (carrier_recorded && !com_port_gone() && (msr_cached & MSR_DCD) != carrier_at_open)
        carrier_handler();
}

uint16_t not_opened() {
    log_event("port not opened: %s", port_error);
    return PORT_CANNOT_OPEN;
}

// The line's settings as stty would show them.
std::string line_settings(const termios& t) {
    const long baud = baud_of(t);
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

// Our last bytes go to the kernel before the port is let go. The wait for
// room is bounded like any write, and a user break ends it.
void tx_drain_to_kernel() {
    tx_handoff();
    if (tx_used == 0) return;
    timer_arm(COM_TIMEOUT_TICKS);
    while (tx_used != 0 && timer_ticks.load() != 0) cpu_idle();
}

}  // namespace

uint16_t com_open(PortSpec spec) {
    if (port_fd >= 0) com_close(spec);
    port_error[0] = '\0';
    char device[PATH_MAX];
    if (!device_for(spec, device, sizeof device)) return not_opened();
    int fd = open(device, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        set_error(device, open_failure(device, errno).c_str());
        return not_opened();
    }
    if (!setup_device(fd, device)) {
        close(fd);
        return not_opened();
    }
    // DTR and RTS on (they stay on after close); a pseudo-terminal has no
    // modem lines and refuses, which is fine.
    int bits = TIOCM_DTR | TIOCM_RTS;
    ioctl(fd, TIOCMBIS, &bits);
    // What arrived before the port was opened was never received.
    tcflush(fd, TCIFLUSH);
    int lines = 0;
    has_modem_lines = ioctl(fd, TIOCMGET, &lines) == 0;
    msr_fresh = false;
    tx_used = 0;
    port_fd = fd;
    breaks_catch();
    log_event("port opened: %s, %s", device, line_settings(raw_termios).c_str());
    carrier_recorded = false;
    com_settle();
    carrier_recorded = true;
    return 0;
}

uint16_t com_close(PortSpec) {
    if (port_fd < 0) return 0;
    tx_drain_to_kernel();
    // Given back only once every byte written has gone out, so a last ACK or
    // the CAN bytes of a cancel reach the other side.
    if (tcsetattr(port_fd, TCSADRAIN, &saved_termios) != 0)
        tcsetattr(port_fd, TCSANOW, &saved_termios);
    close(port_fd);
    port_fd = -1;
    tx_used = 0;
    breaks_release();
    return 0;
}

const char* com_error() { return port_error; }

uint16_t port_modem_status() {
    if (port_fd < 0 || !has_modem_lines) return 0;
    if (!msr_fresh) read_modem_lines();
    return msr_cached;
}

size_t hand_over_size() { return has_modem_lines ? HOLDABLE_HAND_OVER : TX_BUFFER_SIZE; }

size_t port_tx_room() { return tx_used < hand_over_size() ? hand_over_size() - tx_used : 0; }

void port_tx_put(const uint8_t* bytes, size_t count) {
    std::memcpy(tx_buffer + tx_used, bytes, count);
    tx_used += count;
    if (tx_used >= hand_over_size()) tx_handoff();
}

// Returns once the kernel has every byte, as a UART's holding register would
// have had it, so nothing of a block (or of an ACK) waits in our buffer for
// the next wait; but not while the lines hold the sender (com_write shows
// that), nor past the transmit countdown, a break or the device's end.
void port_tx_push() {
    tx_handoff();
    while (tx_used != 0 && port_fd >= 0 && timer_ticks.load() != 0 && abort_flag.load() == 0 &&
           !held_by_lines())
        cpu_idle();
}

void receive_handler() {
    if (port_fd >= 0) receive_into_ring();
}

void port_expect(uint16_t count) { expected = count == 0 ? 1 : count; }

bool port_is_open() { return port_fd >= 0; }

bool port_wait(const timespec* timeout, const sigset_t* mask) {
    if (port_fd < 0) return false;
    if (com_port_gone()) {
        // Nothing will come from it again; every wait ends as it began.
        port_gone_handler();
        return true;
    }
    tx_handoff();
    set_vmin(expected < 255 ? expected : 255);
    const bool waiting_to_send = tx_used != 0 && !com_port_gone();
    const bool kernel_takes_more = waiting_to_send && (!has_modem_lines || may_hand_over());
    timespec wait = timeout != nullptr ? *timeout : timespec{1, 0};
    if (waiting_to_send && !kernel_takes_more) shorten_for_drain(&wait);
    // A pseudo-terminal does not always say when it has room again: bytes
    // of ours that wait are tried again at least every tick.
    if (waiting_to_send) shorten_to(&wait, TICK_NS);
    if (has_modem_lines) shorten_to(&wait, LINE_LOOK_NS);
    if (vmin_set > 1) shorten_to(&wait, GATHER_LOOK_NS);
    pollfd p{port_fd, short(POLLIN | (kernel_takes_more ? POLLOUT : 0)), 0};
    int ready = com_port_gone() ? 0 : ppoll(&p, 1, &wait, mask);
    msr_fresh = false;
    if (has_modem_lines) look_at_carrier();
    // Bytes fewer than VMIN may wait in the kernel when the wait ends on
    // time: they are taken now, so the read under way sees them.
    if (ready == 0) receive_into_ring();
    if (ready <= 0) return true;
    if (p.revents & POLLIN) receive_into_ring();
    if (p.revents & POLLOUT) tx_handoff();
    // A device that went away reports itself on every poll.
    if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) device_gone();
    return true;
}

namespace {

// The I/O address and IRQ sysfs gives for one ttyS entry (~0 where a file
// is missing or unreadable).
void sysfs_port(const char* sysfs_root, const char* name, unsigned long* base, unsigned long* irq) {
    unsigned long* values[2] = {base, irq};
    const char* files[2] = {"port", "irq"};
    for (int i = 0; i < 2; ++i) {
        *values[i] = ~0ul;
        char file[PATH_MAX];
        std::snprintf(file, sizeof file, "%s/%s/%s", sysfs_root, name, files[i]);
        if (FILE* f = std::fopen(file, "r")) {
            char text[32] = {};
            if (std::fgets(text, sizeof text, f) != nullptr)
                *values[i] = std::strtoul(text, nullptr, 0);
            std::fclose(f);
        }
    }
}

}  // namespace

bool tty_for_base(const char* sysfs_root, uint16_t base, uint16_t irq, char* path, size_t size) {
    DIR* dir = opendir(sysfs_root);
    if (dir == nullptr) return false;
    bool found = false;
    while (dirent* entry = readdir(dir)) {
        if (std::strncmp(entry->d_name, "ttyS", 4) != 0) continue;
        unsigned long port = 0, line = 0;
        sysfs_port(sysfs_root, entry->d_name, &port, &line);
        if (port == base && line == irq) {
            std::snprintf(path, size, "/dev/%s", entry->d_name);
            found = true;
            break;
        }
    }
    closedir(dir);
    return found;
}

std::string known_ports(const char* sysfs_root) {
    DIR* dir = opendir(sysfs_root);
    if (dir == nullptr) return {};
    std::string known;
    while (dirent* entry = readdir(dir)) {
        if (std::strncmp(entry->d_name, "ttyS", 4) != 0) continue;
        unsigned long port = 0, line = 0;
        sysfs_port(sysfs_root, entry->d_name, &port, &line);
        // A ttyS without an I/O address is a placeholder, not a port.
        if (port == 0 || port == ~0ul) continue;
        char one[320];
        std::snprintf(one, sizeof one, "%s(%lX:%lX) %s", known.empty() ? "" : ", ", port,
                      line == ~0ul ? 0ul : line, entry->d_name);
        known += one;
    }
    closedir(dir);
    return known;
}

bool tx_may_hand_over(uint16_t lines_now, uint16_t lines_at_open, int kernel_queued,
                      size_t hand_over) {
    if (hold_lines_differ(lines_now, lines_at_open)) return false;
    return kernel_queued < 0 || size_t(kernel_queued) < hand_over;
}
