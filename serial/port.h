// A port kind: the whole contract between the line layer (serial/com.h)
// and one kind of port (a tty device, a connection over the network, the
// tests' fake), as one structure of operations.
//
// A kind does its I/O and answers at once. It never loops on the clock and
// never calls the line layer: every loop over time (waiting for a
// connection, the settle wait and the server's answers during it, hand-over,
// drain) and the order of the open and close steps belong to the line
// layer, which calls `wait` with a deadline whenever it has nothing else to
// do. Adding a kind is one file that defines its PortKind and one line in
// the table of the program's kinds.
//
// One port is open at a time. Apart from `claims` and `open`, the
// operations are called only between an `open` that returned 0 and `close`.
#pragma once

#include <cstddef>
#include <cstdint>

// Bits of what `wait` saw.
constexpr unsigned PORT_INPUT = 1;  // bytes have arrived for `take`
constexpr unsigned PORT_ROOM = 2;   // the port takes more bytes from `hand_over`
constexpr unsigned PORT_GONE = 4;   // the device went away (unplugged, the connection closed)

// `take`, `hand_over` and `modem_lines` when the device went away.
constexpr long PORT_WENT_AWAY = -1;

struct PortKind {
    // For the log: "tty", "tcp", ...
    const char* name;

    // Whether this kind serves the device name (a scheme such as
    // "tcp://", or for the tty kind any other name).
    bool (*claims)(const char* device);

    // Opens the device or starts to (a connection that is still being made
    // completes through `opening`). 0 on success; otherwise nothing is held
    // and `error` says why.
    int (*open)(const char* device);

    // Whether the open is complete: 0 open, 1 still under way (the line
    // layer waits and asks again), -1 failed (nothing is held any more and
    // `error` says why).
    int (*opening)();

    // Gives the device back as it was found once everything handed over has
    // been accepted (by the line, or by the network stack, which sends it),
    // then lets it go. Never changes the line's settings.
    void (*close)();

    // Why the last open failed: "<device>: <reason>".
    const char* (*error)();

    // The modem lines as UART MSR bits (CTS 10h, DSR 20h, RI 40h, DCD 80h),
    // read afresh; 0 on a port without modem lines; PORT_WENT_AWAY.
    long (*modem_lines)();

    // Whether the port has modem lines that can change (and hold our
    // sending): the line layer then looks at them at least every 50 ms.
    bool (*has_modem_lines)();

    // How many bytes the line layer gathers before it hands them over: a
    // port whose lines can hold our sending must stop within a few hundred
    // bytes. 0 while the port can take none at all (a transmitter that is
    // not ready): the line layer then puts nothing aside for it.
    size_t (*hand_over_size)();

    // Whether the other end asks us to stop sending for now (a server's flow
    // control): the line layer then holds our bytes as it does while CTS or
    // DSR hold them.
    bool (*held)();

    // Takes up to count bytes for the line without waiting; how many it
    // took (0: none now), or PORT_WENT_AWAY. Bytes the line cannot take for
    // good (a line error) count as taken: they go nowhere.
    long (*hand_over)(const uint8_t* bytes, size_t count);

    // Bytes handed over that the line has not yet sent; -1 where it cannot
    // tell.
    long (*queued)();

    // Moves up to room bytes that have arrived into dst without waiting; how
    // many (0: none now), or PORT_WENT_AWAY.
    long (*take)(uint8_t* dst, size_t room);

    // Waits until deadline_ns (host_now_ns's clock), a signal, or one of the
    // events in `wanted` (PORT_INPUT always; PORT_ROOM when bytes of ours
    // wait) or PORT_GONE. `expected`: how many bytes the read under way
    // still wants; the wait need not wake for fewer (the kind may let its
    // device gather them) as long as it wakes by the deadline. Returns the
    // PORT_ bits seen (0: the deadline or a signal).
    unsigned (*wait)(int64_t deadline_ns, unsigned wanted, size_t expected);

    // Drops what has arrived and was not taken (the device's or the
    // server's input queue).
    void (*purge)();

    // The line's speed in bits a second (0 where it is not known) and, in
    // *bits_per_character, what one byte takes on it with its start, parity
    // and stop bits (10 for 8N1).
    uint32_t (*line_speed)(uint8_t* bits_per_character);

    // The device and its line settings for the log: "/dev/ttyS0, 115200 cs8
    // -parenb -cstopb ..." as stty would show them.
    void (*describe)(char* text, size_t room);

    // The other end of a connection once it is made, as "127.0.0.1:45678"
    // (for a port that waited for a caller, where the caller came from);
    // empty for a port that is no connection.
    void (*peer)(char* text, size_t room);
};

// The kinds of this program, ending with null; the first that claims a
// device name serves it. Chosen at link time: karven's are the network and
// the tty kinds, the tests' the fake.
extern const PortKind* const port_kinds[];
