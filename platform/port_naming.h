// Port names: which device a PortSpec stands for, by the system's own rules.
// Apart from any I/O on the port: it reads the environment and what the
// system says of its ports, nothing else. One file for each system, chosen
// by the build: port_naming_linux.cpp, port_naming_windows.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/status.h"

// The device name for spec, written to device: COM1..COM4 are the system's
// first four serial ports (Linux /dev/ttyS0..3, Windows \\.\COM1..4)
// unless KARVEN_COMn names another device (a device name or a network port
// such as tcp://host:port); (base:irq) is the port with that I/O address and
// IRQ where the system tells them (Linux sysfs). false when none matches;
// error then says why, with the machine's ports where they are known.
bool port_device_name(PortSpec spec, char* device, size_t size, char* error, size_t error_size);

// The port as a person names it, with its device: "COM1 (/dev/ttyS0)",
// "(3F8:4) (/dev/ttyS0)".
std::string port_label(PortSpec spec, const char* device);
