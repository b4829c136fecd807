#include "platform/port_naming.h"
#include "platform/sysfs_ports.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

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

// What a stream or a device is, to tell whether two are the same: a device
// by its number, anything else (a pipe, a socket, a file) by its inode.
struct Identity {
    bool known = false;
    bool device = false;
    dev_t number = 0;
    ino_t inode = 0;

    bool operator==(const Identity& o) const {
        return known && o.known && device == o.device && number == o.number && inode == o.inode;
    }
};

// The terminal's own device: /dev/tty and /dev/console stand for another
// one, which the terminal itself names.
dev_t real_terminal(int fd, dev_t found) {
    unsigned int encoded = 0;
    if (ioctl(fd, TIOCGDEV, &encoded) != 0) return found;
    return makedev((encoded & 0xfff00) >> 8, (encoded & 0xff) | ((encoded >> 12) & 0xfff00));
}

Identity identity_of(int fd, const struct stat& st) {
    Identity id;
    id.known = true;
    id.device = S_ISCHR(st.st_mode);
    if (id.device)
        id.number = isatty(fd) ? real_terminal(fd, st.st_rdev) : st.st_rdev;
    else {
        id.number = st.st_dev;
        id.inode = st.st_ino;
    }
    return id;
}

Identity stream_identity(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 ? identity_of(fd, st) : Identity{};
}

// A name that stands for another terminal (major 5: /dev/tty, /dev/console)
// is opened to ask which; opening a terminal without O_NOCTTY could make it
// ours, and a blocking open could wait for a carrier.
Identity named_identity(const char* path) {
    struct stat st;
    if (stat(path, &st) != 0) return {};
    if (!S_ISCHR(st.st_mode) || major(st.st_rdev) != 5) return identity_of(-1, st);
    const int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return identity_of(-1, st);
    const Identity id = identity_of(fd, st);
    close(fd);
    return id;
}

// The session's terminal; unknown when the session has none.
Identity controlling_terminal() {
    struct stat st;
    const int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return {};
    const Identity id = fstat(fd, &st) == 0 ? identity_of(fd, st) : Identity{};
    close(fd);
    return id;
}

}  // namespace

LineSharing line_sharing(const char* device) {
    const Identity error_stream = stream_identity(STDERR_FILENO);
    if (std::strcmp(device, STANDARD_STREAMS_DEVICE) == 0) {
        const bool on_line = error_stream == stream_identity(STDIN_FILENO) ||
                             error_stream == stream_identity(STDOUT_FILENO);
        return LineSharing{true, on_line};
    }
    const Identity line = named_identity(device);
    if (!line.known || !line.device) return LineSharing{false, false};
    const bool own = line == controlling_terminal() || line == stream_identity(STDIN_FILENO) ||
                     line == stream_identity(STDOUT_FILENO) || line == error_stream;
    return LineSharing{own, line == error_stream};
}

bool port_device_name(PortSpec spec, char* device, size_t size, char* error, size_t error_size) {
    if (spec >= 1 && spec <= 4) {
        char name[16];
        std::snprintf(name, sizeof name, "KARVEN_COM%u", unsigned(spec));
        const char* named = std::getenv(name);
        if (named != nullptr && named[0] != '\0')
            std::snprintf(device, size, "%s", named);
        else
            std::snprintf(device, size, "/dev/ttyS%u", unsigned(spec - 1));
        return true;
    }
    if (spec == PORT_STANDARD_STREAMS) {
        std::snprintf(device, size, "%s", STANDARD_STREAMS_DEVICE);
        return true;
    }
    const uint16_t base = spec & 0x0FFF;
    const uint16_t irq = spec >> 12;
    if (tty_for_base("/sys/class/tty", base, irq, device, size)) return true;
    const std::string known = known_ports("/sys/class/tty");
    std::snprintf(error, error_size, "(%X:%X): no serial device has this I/O address and IRQ; %s",
                  unsigned(base), unsigned(irq),
                  known.empty() ? "this machine reports no serial ports"
                                : ("this machine has " + known).c_str());
    return false;
}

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
