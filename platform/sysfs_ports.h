// What Linux's sysfs says of the machine's serial ports: the lookup behind
// the (base:irq) port names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The /dev/ttyS* whose sysfs entry under sysfs_root (normally
// "/sys/class/tty") has I/O port base and IRQ irq, written to path as
// "/dev/ttySn". false when none has both.
bool tty_for_base(const char* sysfs_root, uint16_t base, uint16_t irq, char* path, size_t size);

// The serial ports that sysfs_root knows, as "(3F8:4) ttyS0, (2F8:3) ttyS1"
// (ttyS entries without an I/O address left out); empty when none.
std::string known_ports(const char* sysfs_root);
