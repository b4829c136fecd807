// The transfer's shared record and result codes.
//
// One static TransferStatus exists per program. The drivers, the protocol,
// the transmit routine and the file service write it; the screen events read
// it. Status texts are told apart by identity (which of the fixed texts the
// pointer names), never by comparing characters.
#pragma once

#include <cstdint>

using ResultCode = uint16_t;

constexpr ResultCode RESULT_OK = 0;
constexpr ResultCode RESULT_CANT_OPEN = 1;      // also: fewer than two arguments
constexpr ResultCode RESULT_RENAME_FAILED = 2;  // file service only; becomes 3
constexpr ResultCode RESULT_CANT_CREATE = 3;
constexpr ResultCode RESULT_NO_MEMORY = 4;
constexpr ResultCode RESULT_FAILED = 7;    // transfer failed or was stopped
constexpr ResultCode RESULT_BAD_ARGS = 8;  // bad mode letter or bad port

// 1..4: COM1..COM4; above 4: (IRQ << 12) | 12-bit base I/O address.
using PortSpec = uint16_t;
// The line is the program's own standard input and output ("-" for the
// port: a terminal program's send and receive commands, a pipe, a socket).
// Base 0 never names a UART, so no (base:irq) gives this value.
constexpr PortSpec PORT_STANDARD_STREAMS = 0xF000;

struct TransferStatus {
    uint16_t block;           // blocks sent or received so far
    uint16_t length;          // sender: next read size; receiver: last block length
    uint64_t bytes;           // running byte count (file size while it is shown)
    uint16_t rate;            // characters per second of the last block
    const char* status_text;  // one of the STATUS_* texts below
    const char* file_name;    // name being opened, or the .OLD name while shown
    const char* port_error;   // why the port could not be opened (SCREEN_PORT_FAILED)
    // Why the file could not be opened, created, read or written, for a
    // person: the name as typed and the system's reason (see file_io).
    const char* file_error;
    // What the port waits for and where (SCREEN_WAITING: "the other side on
    // COM1 (/dev/ttyS0)"), or the connection just made (SCREEN_CONNECTED).
    const char* port_note;
};

extern TransferStatus transfer_status;

extern const char STATUS_OKAY[];     // "Okay "
extern const char STATUS_RETRY[];    // "Retry"
extern const char STATUS_DONE[];     // "Done!"
extern const char STATUS_ABORTED[];  // "Aborted!"
extern const char STATUS_FLOW[];     // "Flow "
