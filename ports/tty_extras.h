// What a tty kind gets from its system beyond termios: one file for each
// system (tty_linux.cpp and tty_speed_linux.cpp for Linux), chosen by the
// build, so that the termios core (tty.cpp) serves any POSIX system.
#pragma once

#include <cstdint>
#include <string>

// The system's own state for one open device.
struct TtyExtras;

// Called once the device is open and raw, before its modem lines are first
// read: starts counting the changes of the modem lines where the driver
// counts them, so that a change that falls between the two readings moves a
// count. Null where the system keeps nothing.
TtyExtras* tty_extras_open(int fd);
// Called once the lines are read: asks for what makes short replies leave
// at once (Linux: the serial flag ASYNC_LOW_LATENCY, given back at close)
// and logs what a user should know of the device (a USB adapter's latency
// timer).
void tty_extras_tune(TtyExtras* extras, int fd, const char* device);
// Gives back what tty_extras_tune changed on the device (Linux: the serial
// flag ASYNC_LOW_LATENCY) and frees extras.
void tty_extras_close(TtyExtras* extras, int fd);

// Whether the modem lines may have changed since the last look: true where
// the driver does not count their changes. On a USB adapter every reading of
// the lines is a request to the device, and one under way can hold up the
// driver's own end when the adapter is unplugged.
bool tty_lines_may_have_changed(TtyExtras* extras, int fd);

// The program that holds the device's lock, as " (NAME, pid N)"; empty
// when the system cannot tell.
std::string tty_lock_holder(int fd);

// The speed of the device's line in bits a second, any speed included
// (921600, 3000000, or a custom one); 0 when the device cannot tell.
uint32_t tty_speed_of(int fd);
