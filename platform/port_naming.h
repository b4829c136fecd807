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
// PORT_STANDARD_STREAMS is the device name STANDARD_STREAMS_DEVICE where the
// system serves it.
bool port_device_name(PortSpec spec, char* device, size_t size, char* error, size_t error_size);

// The name the port kinds know the program's own standard input and output
// by.
constexpr char STANDARD_STREAMS_DEVICE[] = "-";

// How the line shares a device with the program's own terminal and
// streams. A board's one serial port is its console: logged in there, or
// run by a terminal program with its standard input and output on the
// line, the program must put nothing on that device but the protocol.
struct LineSharing {
    // The line is the controlling terminal, or the device of a standard
    // stream (standard output always, for the streams themselves): no full
    // screen may be drawn.
    bool own_terminal;
    // Standard error goes to the line: no plain line may be written while
    // the port is open.
    bool error_stream;
};
// For the device port_device_name gave. Devices are compared by their
// number (so /dev/tty, a link, or the name of the device the user is logged
// in on are all seen), pipes and sockets by their identity.
LineSharing line_sharing(const char* device);
// The port as a person names it, with its device: "COM1 (/dev/ttyS0)",
// "(3F8:4) (/dev/ttyS0)"; "standard input and output" for the streams.
std::string port_label(PortSpec spec, const char* device);
