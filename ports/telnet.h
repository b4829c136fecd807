// The Telnet side of a network serial port: the data stream between our
// bytes and the server's (IAC doubling, commands taken out), the option
// negotiation, and the client half of the COM-PORT-OPTION (44) that lets us
// ask a console server or ser2net about its serial line and hear of its
// modem lines.
//
// No sockets, no clock, no heap: all state of a connection is in one Telnet,
// moved only by the routines below (the one static, the text of a number
// that a log line names, lives only within the call that writes it). The
// port feeds it what the network gave (telnet_receive), sends what
// telnet_pending holds before any more data, and sends its own data through
// telnet_escape.
//
// What we agree to: BINARY and SUPPRESS-GO-AHEAD both ways, and
// COM-PORT-OPTION both ways when telnet_start asked for it. Everything else
// (ECHO among them: we need the bytes as they are) is refused. Each option
// side is answered only when its state changes, a refusal once until the
// server takes its offer back, and at most TELNET_ANSWERS_PER_OPTION times
// in all, so a server that repeats or flips an offer cannot make us talk
// without end.
#pragma once

#include <cstddef>
#include <cstdint>

// Room for control bytes waiting to go out (replies and requests).
constexpr size_t TELNET_PENDING_SIZE = 256;
// The longest sub-negotiation kept (option byte and value, IAC IAC counted
// once); a longer one is read to its end and ignored.
constexpr size_t TELNET_SUBNEG_SIZE = 64;
// Replies one side of one option may cause, over the whole session.
constexpr uint8_t TELNET_ANSWERS_PER_OPTION = 8;
// Negotiation notes kept until taken, and the room of each (with its NUL).
constexpr size_t TELNET_NOTES = 16;
constexpr size_t TELNET_NOTE_SIZE = 128;

// One side of one option, after RFC 1143 without the queue bit: we never
// take back an option we asked for, so no request is ever outstanding in
// the other direction.
enum class TelnetSide : uint8_t { NO, YES, WANT_YES, REFUSED };

struct Telnet {
    bool com_port;            // COM-PORT-OPTION asked for by telnet_start
    uint8_t rx;               // where the receive state machine stands
    uint8_t verb;             // WILL, WONT, DO or DONT, until its option byte comes
    TelnetSide us[256];       // our side: the server's DO / DONT
    TelnetSide him[256];      // the server's side: its WILL / WONT
    uint8_t answers[2][256];  // replies sent, [0] our side, [1] the server's
    uint8_t subneg[TELNET_SUBNEG_SIZE];
    size_t subneg_length;
    bool subneg_too_long;
    uint8_t pending[TELNET_PENDING_SIZE];
    size_t pending_start, pending_end;
    bool modem_known;
    uint8_t modem;
    bool flow_suspended;
    uint32_t stray_iacs;
    uint32_t baud;
    uint8_t data_size, parity, stop_size;
    char notes[TELNET_NOTES][TELNET_NOTE_SIZE];
    size_t note_first, note_count;
};

// The serial line's settings. As a request, 0 in a field asks for the
// server's value without changing it; as read back, 0 means the server has
// not said (no valid answer is 0). parity: 1 none, 2 odd, 3 even, 4 mark,
// 5 space; stop_size: 1 one, 2 two, 3 one and a half.
struct TelnetLineSettings {
    uint32_t baud;
    uint8_t data_size;
    uint8_t parity;
    uint8_t stop_size;
};

// Resets t to the start of a session and queues our offers: WILL and DO
// BINARY, WILL and DO SUPPRESS-GO-AHEAD, and with com_port_option WILL
// COM-PORT-OPTION. Everything the server says about the serial line is
// forgotten.
void telnet_start(Telnet* t, bool com_port_option);

// Takes n bytes from the network: the data among them (IAC IAC as one 0xFF)
// goes to data, at most data_room bytes; commands are taken out and acted
// on, replies queued. Returns the number of data bytes written; *consumed
// (never null) is set to the input bytes used, which the caller must not
// offer again; the rest it offers in a later call. A command split over
// calls (down to an IAC at the end of one) is kept and finished by the next.
// Stops early only before a data byte that does not fit, and before the
// option byte of a negotiation when its reply would not fit in the pending
// queue; so once that queue has been sent, a call with n > 0 and
// data_room > 0 consumes at least one byte.
size_t telnet_receive(Telnet* t, const uint8_t* in, size_t n, uint8_t* data, size_t data_room,
                      size_t* consumed);

// Our data for the network: each 0xFF doubled, at most out_room bytes
// written to out; returns the number written and sets *consumed (never
// null) to the input bytes they carry. A doubled 0xFF is never split:
// when only one byte of room is left for it, it waits for the next call.
// With out_room >= 2 and n > 0 at least one byte is consumed.
size_t telnet_escape(const uint8_t* in, size_t n, uint8_t* out, size_t out_room, size_t* consumed);

// The control bytes waiting to go out, in order: sets *bytes to the first
// and returns how many (0 when none). The caller sends them before any more
// data, and says how many went with telnet_sent (n at most what
// telnet_pending returned). *bytes stays valid until the next call on t.
size_t telnet_pending(const Telnet* t, const uint8_t** bytes);
void telnet_sent(Telnet* t, size_t n);

// COM-PORT-OPTION requests, each queued as IAC SB 44 <command> <value, each
// 0xFF doubled> IAC SE. They return false, and queue nothing, before the
// server has agreed to the option (telnet_com_port_agreed) or when the
// pending queue has no room for all they send; the caller then sends what
// is pending and asks again.
//
// SET-BAUDRATE (4 bytes, high byte first), SET-DATASIZE, SET-PARITY and
// SET-STOPSIZE, in that order; zeros ask without changing.
bool telnet_request_line_settings(Telnet* t, TelnetLineSettings want);
// SET-CONTROL: 1 no flow control, 8 DTR on, 11 RTS on, among others.
bool telnet_set_control(Telnet* t, uint8_t value);
// SET-MODEMSTATE-MASK: the modem lines whose changes the server reports,
// as MSR bits (CD 0x80, RI 0x40, DSR 0x20, CTS 0x10, the low four their
// changes).
bool telnet_set_modemstate_mask(Telnet* t, uint8_t mask);
// PURGE-DATA 1: the server drops what it received from its serial line and
// has not sent us yet.
bool telnet_purge_receive(Telnet* t);

// Whether COM-PORT-OPTION is in effect in either direction. The server's
// answers below are read whenever telnet_start asked for the option, so
// that none sent just before its agreement is lost.
bool telnet_com_port_agreed(const Telnet* t);
// The last NOTIFY-MODEMSTATE value: the UART's modem status register (CTS
// 0x10, DSR 0x20, RI 0x40, CD 0x80 and their change bits below them).
// telnet_modem_state is 0 until telnet_modem_state_known.
bool telnet_modem_state_known(const Telnet* t);
uint8_t telnet_modem_state(const Telnet* t);
// The server asked us to stop sending (FLOWCONTROL-SUSPEND) and has not yet
// asked us to go on (FLOWCONTROL-RESUME). Control bytes are not held back by
// the engine; holding the data is the caller's.
bool telnet_flow_suspended(const Telnet* t);
// How often the server sent IAC before a byte that is no Telnet command (0
// to 239): the mark of a server that does not double 0xFF in its data, as
// an emulator's "telnet" serial port does. Both bytes are dropped, as
// Telnet says; the first time is also a note.
uint32_t telnet_stray_iacs(const Telnet* t);
// The server's answers to the line-setting requests; 0 where none has come.
TelnetLineSettings telnet_line_settings(const Telnet* t);

// The oldest negotiation note not yet taken ("server WILL BINARY", "server
// DO 24, refused", "baud 115200", "modem state CD- RI- DSR+ CTS+"), a
// NUL-terminated line for the exchange log, or null when there is none. It
// stays valid until the next call on t. When notes come faster than they are
// taken, the last slot says "later notes lost" and newer ones are dropped.
const char* telnet_take_note(Telnet* t);
