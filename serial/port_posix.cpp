// The serial port on Linux: a tty device in raw mode. Every termios, ioctl
// and descriptor call of the serial driver is in this file.
#include "serial/port_posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/idle.h"
#include "platform/signals.h"
#include "serial/com.h"
#include "serial/handlers.h"
#include "serial/port.h"

namespace {

// The "transmitter holding register": bytes wait here and go to the kernel
// in one write when it is full, when the program waits and at close.
constexpr size_t TX_BUFFER_SIZE = 512;
// At most this much input is moved into the ring per wait; the rest stays
// in the kernel until the next one, so a flood cannot hold the main line.
constexpr size_t RX_PER_WAIT = 16384;

int port_fd = -1;
termios saved_termios;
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
    set_error(port, "no serial device has this I/O address and IRQ");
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
        set_error(device, errno == EWOULDBLOCK ? "in use by another program" : std::strerror(errno));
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
    return true;
}

// The line is gone (a hung-up pseudo-terminal): the bytes go nowhere, as
// from a UART whose cable was pulled.
bool write_failed_for_good(int err) { return err != EAGAIN && err != EWOULDBLOCK && err != EINTR; }

void tx_handoff() {
    if (port_fd < 0 || tx_used == 0) return;
    receive_handler();
    ssize_t n = write(port_fd, tx_buffer, tx_used);
    msr_fresh = false;
    if (n > 0) {
        tx_used -= size_t(n);
        std::memmove(tx_buffer, tx_buffer + n, tx_used);
    } else if (n < 0 && write_failed_for_good(errno)) {
        tx_used = 0;
    }
}

size_t receive_into_ring() {
    uint8_t chunk[4096];
    size_t total = 0;
    while (total < RX_PER_WAIT) {
        ssize_t n = read(port_fd, chunk, sizeof chunk);
        if (n <= 0) break;
        ring_deposit_bytes(chunk, size_t(n));
        total += size_t(n);
        if (size_t(n) < sizeof chunk) break;
    }
    return total;
}

// Our last bytes go to the kernel before the port is let go. The wait for
// room is bounded like any write, and a user break ends it.
void tx_drain_to_kernel() {
    tx_handoff();
    if (tx_used == 0) return;
    ticks_catch_up();
    timer_ticks.store(COM_TIMEOUT_TICKS);
    while (tx_used != 0 && timer_ticks.load() != 0) cpu_idle();
}

}  // namespace

uint16_t com_open(PortSpec spec) {
    if (port_fd >= 0) com_close(spec);
    port_error[0] = '\0';
    char device[PATH_MAX];
    if (!device_for(spec, device, sizeof device)) return 1;
    int fd = open(device, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        set_error(device, std::strerror(errno));
        return 1;
    }
    if (!setup_device(fd, device)) {
        close(fd);
        return 1;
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
    com_settle();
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
    if (!msr_fresh) {
        int lines = 0;
        if (ioctl(port_fd, TIOCMGET, &lines) == 0) {
            msr_cached = uint16_t(((lines & TIOCM_CTS) ? MSR_CTS : 0) |
                                  ((lines & TIOCM_DSR) ? MSR_DSR : 0) |
                                  ((lines & TIOCM_RNG) ? 0x40 : 0) |
                                  ((lines & TIOCM_CAR) ? MSR_DCD : 0));
        }
        msr_fresh = true;
    }
    return msr_cached;
}

bool port_tx_empty() { return tx_used < TX_BUFFER_SIZE; }

void port_tx_put(uint8_t byte) {
    tx_buffer[tx_used++] = byte;
    if (tx_used == TX_BUFFER_SIZE) tx_handoff();
}

void port_tx_push() { tx_handoff(); }

void receive_handler() {
    if (port_fd >= 0) receive_into_ring();
}

bool port_wait(const timespec* timeout) {
    if (port_fd < 0) return false;
    tx_handoff();
    pollfd p{port_fd, short(POLLIN | (tx_used != 0 ? POLLOUT : 0)), 0};
    int ready = ppoll(&p, 1, timeout, nullptr);
    msr_fresh = false;
    if (ready <= 0) return true;
    size_t received = 0;
    if (p.revents & POLLIN) received = receive_into_ring();
    if (p.revents & POLLOUT) tx_handoff();
    // A hung-up line reports itself at once on every poll: sleep the rest of
    // the wait instead of spinning.
    if ((p.revents & (POLLHUP | POLLERR | POLLNVAL)) && received == 0)
        ppoll(nullptr, 0, timeout, nullptr);
    return true;
}

bool tty_for_base(const char* sysfs_root, uint16_t base, uint16_t irq, char* path, size_t size) {
    DIR* dir = opendir(sysfs_root);
    if (dir == nullptr) return false;
    bool found = false;
    while (dirent* entry = readdir(dir)) {
        if (std::strncmp(entry->d_name, "ttyS", 4) != 0) continue;
        unsigned long values[2] = {~0ul, ~0ul};
        const char* files[2] = {"port", "irq"};
        for (int i = 0; i < 2; ++i) {
            char file[PATH_MAX];
            std::snprintf(file, sizeof file, "%s/%s/%s", sysfs_root, entry->d_name, files[i]);
            if (FILE* f = std::fopen(file, "r")) {
                char text[32] = {};
                if (std::fgets(text, sizeof text, f) != nullptr) values[i] = std::strtoul(text, nullptr, 0);
                std::fclose(f);
            }
        }
        if (values[0] == base && values[1] == irq) {
            std::snprintf(path, size, "/dev/%s", entry->d_name);
            found = true;
            break;
        }
    }
    closedir(dir);
    return found;
}
