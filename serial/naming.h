// Port names: which device a PortSpec stands for. Apart from any I/O on the
// port: it reads the environment and sysfs, nothing else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/status.h"

// The device name for spec, written to device: COM1..COM4 are /dev/ttyS0..3
// unless KARVEN_COMn names another device (a path or a network port such as
// tcp://host:port); (base:irq) is the /dev/ttyS* with that I/O address and
// IRQ in sysfs. false when none matches; error then says why, with the
// machine's ports.
bool port_device_name(PortSpec spec, char* device, size_t size, char* error, size_t error_size);

// The port as a person names it, with its device: "COM1 (/dev/ttyS0)",
// "(3F8:4) (/dev/ttyS0)".
std::string port_label(PortSpec spec, const char* device);

// The /dev/ttyS* whose sysfs entry under sysfs_root (normally
// "/sys/class/tty") has I/O port base and IRQ irq, written to path as
// "/dev/ttySn". false when none has both.
bool tty_for_base(const char* sysfs_root, uint16_t base, uint16_t irq, char* path, size_t size);

// The serial ports that sysfs_root knows, as "(3F8:4) ttyS0, (2F8:3) ttyS1"
// (ttyS entries without an I/O address left out); empty when none.
std::string known_ports(const char* sysfs_root);
