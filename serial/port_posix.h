// The POSIX backend's own pieces beyond the contract of serial/backend.h:
// the wait on the device, the user break signals and the device lookup. Only
// the POSIX backend (port_posix.cpp, idle_posix.cpp, signals_posix.cpp) and
// its tests use this header.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

// Waits at most *timeout (null: no limit) for the open port: input to read,
// room in the kernel for bytes of ours, or a signal; the signal mask during
// the wait is *mask (null: as it is). Hands our waiting bytes to the kernel
// first, runs the receive handler for what arrived and sends what the
// kernel now takes. false, at once, when no port is open.
bool port_wait(const timespec* timeout, const sigset_t* mask);
bool port_is_open();

// SIGINT runs break_handler from now until the program ends; SIGTERM and
// SIGHUP until breaks_release(). No SA_RESTART: a break interrupts the idle
// wait's poll at once. A signal that is ignored when this runs (as nohup or
// a service manager leaves it) stays ignored.
void breaks_catch();
// SIGTERM and SIGHUP back to what they did before breaks_catch().
void breaks_release();

// Moves what the kernel has received into the ring (ring_deposit per byte).
// Runs only on the main line: from port_wait and right before our bytes go
// to the kernel, so a reply that arrives after them stays in the kernel
// until the next wait and a com_flush in between cannot drop it.
void receive_handler();

// The /dev/ttyS* whose sysfs entry under sysfs_root (normally
// "/sys/class/tty") has I/O port base and IRQ irq, written to path as
// "/dev/ttySn". false when none has both.
bool tty_for_base(const char* sysfs_root, uint16_t base, uint16_t irq, char* path, size_t size);

// The serial ports that sysfs_root knows, as "(3F8:4) ttyS0, (2F8:3) ttyS1"
// (ttyS entries without an I/O address left out); empty when none.
std::string known_ports(const char* sysfs_root);

// Whether bytes of ours may go to the kernel: not while CTS or DSR differ
// from their state at open (lines as MSR bits), and not while the kernel
// still holds hand_over bytes or more for the line (kernel_queued; below 0
// where it cannot tell), so that a hold stops the line within about one
// hand-over.
bool tx_may_hand_over(uint16_t lines_now, uint16_t lines_at_open, int kernel_queued,
                      size_t hand_over);
