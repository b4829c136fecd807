#include "platform/port_naming.h"
#include "platform/sysfs_ports.h"

#include <dirent.h>
#include <limits.h>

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

}  // namespace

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
