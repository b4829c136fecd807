// A port kind: the whole contract between the line layer (serial/com.h)
// and one kind of port (a tty device, a Windows COM port, a connection over
// the network, the tests' fake), as one structure of operations. It names
// no system's types: each kind's file speaks to its system.
//
// A kind does its I/O and answers at once. It never loops on the clock and
// never calls the line layer: every loop over time (waiting for a
// connection, the settle wait and the server's answers during it, hand-over,
// drain) and the order of the open and close steps belong to the line
// layer, which calls `wait` with a deadline whenever it has nothing else to
// do. The one wait of a kind's own is in `close`, bounded by
// PORT_CLOSE_LIMIT_NS. Adding a kind is one file that defines its PortKind
// and one line in the table of the program's kinds.
//
// `open` makes the kind's own state for one port (as a file system's file
// object) and every other operation takes it, so a kind could serve
// several ports at once (the line layer holds one) and nothing of one port
// outlives its `close`.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/sizes.h"

struct PortKind;

// One open port. A kind's state begins with it (a structure that derives
// from Port); the line layer holds it from `open` to `close` and hands it to
// every operation of the kind that made it.
struct Port {
    const PortKind* kind;
};

// The longest `close` may wait: for our last bytes to leave (a tty's
// transmit queue, a socket's send buffer) and for a server to pass them on.
constexpr int64_t PORT_CLOSE_LIMIT_NS = 6000000000;

// Bits of what `wait` saw.
constexpr unsigned PORT_INPUT = 1;  // bytes have arrived for `take`
constexpr unsigned PORT_ROOM = 2;   // the port takes more bytes from `hand_over`
constexpr unsigned PORT_GONE = 4;   // the device went away (unplugged, the connection closed)

// How much a kind takes at one hand-over (`hand_over_size`): a whole block,
// except where lines can hold our sending (a device's modem lines, those a
// server reports): there a hold must stop the line within a few hundred
// bytes.
constexpr size_t PORT_WHOLE_HAND_OVER = REGION_SIZE;
constexpr size_t PORT_HOLDABLE_HAND_OVER = 512;
constexpr size_t port_hand_over(bool lines_can_hold) {
    return lines_can_hold ? PORT_HOLDABLE_HAND_OVER : PORT_WHOLE_HAND_OVER;
}

// `take`, `hand_over` and `modem_lines` when the device went away.
constexpr long PORT_WENT_AWAY = -1;

struct PortKind {
    // For the log: "tty", "tcp", ...
    const char* name;

    // Whether this kind serves the device name (a scheme such as
    // "tcp://", or for the tty kind any other name).
    bool (*claims)(const char* device);

    // Opens the device or starts to (a connection that is still being made
    // completes through `opening`): the port, or null with nothing held and
    // "<device>: <reason>" in error (room bytes, cut to fit).
    Port* (*open)(const char* device, char* error, size_t room);

    // Whether the open is complete: 0 open, 1 still under way (the line
    // layer waits and asks again), -1 failed (nothing is held but the port
    // itself, which still goes to `close`, and `error` says why).
    int (*opening)(Port* port);

    // Gives the device back as it was found once everything handed over has
    // been accepted (by the line, or by the network stack, which sends it),
    // or once PORT_CLOSE_LIMIT_NS has passed, then lets it go and frees the
    // port. Never changes the line's settings.
    void (*close)(Port* port);

    // Why the open under way failed: "<device>: <reason>".
    const char* (*error)(Port* port);

    // The modem lines as UART MSR bits (CTS 10h, DSR 20h, RI 40h, DCD 80h),
    // read afresh; 0 on a port without modem lines; PORT_WENT_AWAY.
    long (*modem_lines)(Port* port);

    // Whether the port has modem lines that can change (and hold our
    // sending): the line layer then looks at them at least every 50 ms.
    bool (*has_modem_lines)(Port* port);

    // How many bytes the line layer gathers before it hands them over: a
    // port whose lines can hold our sending must stop within a few hundred
    // bytes. 0 while the port can take none at all (a transmitter that is
    // not ready): the line layer then puts nothing aside for it.
    size_t (*hand_over_size)(Port* port);

    // Whether the other end asks us to stop sending for now (a server's flow
    // control): the line layer then holds our bytes as it does while CTS or
    // DSR hold them.
    bool (*held)(Port* port);

    // Takes up to count bytes for the line without waiting; how many it
    // took (0: none now), or PORT_WENT_AWAY. Bytes the line cannot take for
    // good (a line error) count as taken: they go nowhere.
    long (*hand_over)(Port* port, const uint8_t* bytes, size_t count);

    // Bytes handed over that the line has not yet sent; -1 where it cannot
    // tell.
    long (*queued)(Port* port);

    // Moves up to room bytes that have arrived into dst without waiting; how
    // many (0: none now), or PORT_WENT_AWAY.
    long (*take)(Port* port, uint8_t* dst, size_t room);

    // Waits until deadline_ns (host_now_ns's clock), a signal, or one of the
    // events in `wanted` (PORT_INPUT always; PORT_ROOM when bytes of ours
    // wait) or PORT_GONE. `expected`: how many bytes the read under way
    // still wants; the wait need not wake for fewer (the kind may let its
    // device gather them) as long as it wakes by the deadline. Returns the
    // PORT_ bits seen (0: the deadline or a signal).
    unsigned (*wait)(Port* port, int64_t deadline_ns, unsigned wanted, size_t expected);

    // Drops what has arrived and was not taken (the device's or the
    // server's input queue).
    void (*purge)(Port* port);

    // The line's speed in bits a second (0 where it is not known) and, in
    // *bits_per_character, what one byte takes on it with its start, parity
    // and stop bits (10 for 8N1).
    uint32_t (*line_speed)(Port* port, uint8_t* bits_per_character);

    // The device and its line settings for the log: "/dev/ttyS0, 115200 cs8
    // -parenb -cstopb ..." as stty would show them.
    void (*describe)(Port* port, char* text, size_t room);

    // The other end of a connection once it is made, as "127.0.0.1:45678"
    // (for a port that waited for a caller, where the caller came from);
    // empty for a port that is no connection.
    void (*peer)(Port* port, char* text, size_t room);
};

// The kinds of this program, ending with null; the first that claims a
// device name serves it. Chosen at link time: karven's are the network and
// the tty kinds (on Windows the network and the COM kinds), the tests' the
// fake.
extern const PortKind* const port_kinds[];
