/*
 * Runs the client side of a Telnet connection, with optional COM-PORT-OPTION, as a byte machine
 * that does no I/O itself. telnet_start must come first: it resets all state and queues the
 * opening offers. telnet_receive splits the server's bytes into data and commands, answering
 * option offers and recording line, modem and flow notices. Replies and requests collect in one
 * pending buffer that the caller drains with telnet_pending and telnet_sent. Outgoing data goes
 * through telnet_escape, and readable notes on what the server did build up in a small ring that
 * telnet_take_note empties.
 */
#include "ports/telnet.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <iterator>

namespace {

constexpr uint8_t IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240;
constexpr uint8_t BINARY = 0, ECHO = 1, SGA = 3, COM_PORT = 44;

// COM-PORT-OPTION commands; the server answers each with its code + 100.
constexpr uint8_t SET_BAUDRATE = 1, SET_DATASIZE = 2, SET_PARITY = 3, SET_STOPSIZE = 4,
                  SET_CONTROL = 5, SET_MODEMSTATE_MASK = 11, PURGE_DATA = 12;
// Answers carry their command's code plus SERVER; the NOTIFY and FLOWCONTROL codes are compared
// after that offset is removed.
constexpr uint8_t SERVER = 100, NOTIFY_LINESTATE = 6, NOTIFY_MODEMSTATE = 7,
                  FLOWCONTROL_SUSPEND = 8, FLOWCONTROL_RESUME = 9;

// Where the receive state machine stands.
enum : uint8_t { RX_DATA, RX_IAC, RX_VERB, RX_SUBNEG, RX_SUBNEG_IAC };

constexpr size_t REPLY_SIZE = 3;  // IAC verb option
// IAC SB 44 command, a value of up to 4 bytes all doubled, IAC SE.
constexpr size_t REQUEST_MAX = 4 + 2 * 4 + 2;

// When the ring is about to fill, its last free slot gets "later notes lost" instead of the note.
// Further notes are then dropped until telnet_take_note frees a slot.
[[gnu::format(printf, 2, 3)]] void note(Telnet* t, const char* format, ...) {
    if (t->note_count == TELNET_NOTES) return;
    char* slot = t->notes[(t->note_first + t->note_count) % TELNET_NOTES];
    ++t->note_count;
    if (t->note_count == TELNET_NOTES) {
        std::snprintf(slot, TELNET_NOTE_SIZE, "later notes lost");
        return;
    }
    va_list args;
    va_start(args, format);
    std::vsnprintf(slot, TELNET_NOTE_SIZE, format, args);
    va_end(args);
}

// pending is one flat buffer holding bytes from pending_start to pending_end; room counts the
// space already sent at the front as well.
size_t pending_room(const Telnet* t) {
    return TELNET_PENDING_SIZE - (t->pending_end - t->pending_start);
}

bool queue(Telnet* t, const uint8_t* bytes, size_t n) {
    if (n > pending_room(t)) return false;
    // The buffer is moved to the front only when the tail is too short. Example: bytes held at
    // 10..60 and 8 more past the end needed: the 50 bytes move to 0, end becomes 50, and the new
    // bytes go to 50..57.
    if (t->pending_end + n > TELNET_PENDING_SIZE) {
        std::memmove(t->pending, t->pending + t->pending_start, t->pending_end - t->pending_start);
        t->pending_end -= t->pending_start;
        t->pending_start = 0;
    }
    std::memcpy(t->pending + t->pending_end, bytes, n);
    t->pending_end += n;
    return true;
}

void queue_verb(Telnet* t, uint8_t verb, uint8_t option) {
    const uint8_t bytes[REPLY_SIZE] = {IAC, verb, option};
    // queue's result is dropped: a reply that does not fit is lost, so telnet_receive checks room
    // before each verb.
    queue(t, bytes, REPLY_SIZE);
}

// The options accepted when offered; ECHO and anything else are refused.
bool wanted(const Telnet* t, uint8_t option) {
    return option == BINARY || option == SGA || (option == COM_PORT && t->com_port);
}

void option_name(uint8_t option, char (&name)[16]) {
    const char* known = option == BINARY     ? "BINARY"
                        : option == ECHO     ? "ECHO"
                        : option == SGA      ? "SGA"
                        : option == COM_PORT ? "COM-PORT-OPTION"
                                             : nullptr;
    if (known != nullptr)
        std::snprintf(name, sizeof name, "%s", known);
    else
        std::snprintf(name, sizeof name, "%u", unsigned(option));
}

struct Move {
    TelnetSide next;
    bool reply;
};

// RFC 1143 for a side we never take back; a refusal is remembered so that a
// repeated offer is not refused again, until the server withdraws it.
Move move(TelnetSide side, bool on, bool want) {
    using S = TelnetSide;
    // WONT or DONT sets NO and is answered only if the side was YES. An offer on NO is accepted if
    // wanted, else REFUSED, and answered either way. An offer on WANT_YES answers our own offer,
    // so it becomes YES with no reply. YES and REFUSED stay unchanged and unanswered.
    if (!on) return Move{S::NO, side == S::YES};
    if (side == S::NO) return Move{want ? S::YES : S::REFUSED, true};
    return Move{side == S::WANT_YES ? S::YES : side, false};
}

void negotiate(Telnet* t, uint8_t verb, uint8_t option) {
    // WILL and WONT speak of the server's side (him), DO and DONT of ours (us). verbs is indexed
    // by verb minus WILL: 251 is WILL, 252 WONT, 253 DO, 254 DONT.
    const bool his = verb == WILL || verb == WONT;
    const bool on = verb == WILL || verb == DO;
    TelnetSide& side = his ? t->him[option] : t->us[option];
    const Move m = move(side, on, wanted(t, option));
    // Replies are counted for each direction and option, so a server that keeps flipping an option
    // cannot draw endless answers.
    uint8_t& answers = t->answers[his][option];
    static const char* const verbs[] = {"WILL", "WONT", "DO", "DONT"};
    char name[16];
    option_name(option, name);
    // At the cap neither a reply nor a change of state happens.
    if (m.reply && answers >= TELNET_ANSWERS_PER_OPTION) {
        // One past the cap: the note is written once.
        if (answers == TELNET_ANSWERS_PER_OPTION) {
            note(t, "server %s %s, no more answers", verbs[verb - WILL], name);
            ++answers;
        }
        return;
    }
    // Only a change of state is noted, so a repeated offer adds nothing to the ring.
    if (m.next != side)
        note(t, "server %s %s%s", verbs[verb - WILL], name,
             m.next == TelnetSide::REFUSED ? ", refused" : "");
    side = m.next;
    if (!m.reply) return;
    ++answers;
    const bool yes = m.next == TelnetSide::YES;
    // An answer about the server's side is DO or DONT, one about ours WILL or WONT.
    queue_verb(t, his ? (yes ? DO : DONT) : (yes ? WILL : WONT), option);
}

char sign(uint8_t bits, uint8_t bit) { return (bits & bit) != 0 ? '+' : '-'; }

// Only the top four bits are put in words: 0x80 CD, 0x40 RI, 0x20 DSR, 0x10 CTS.
void modem_state(Telnet* t, uint8_t value) {
    t->modem_known = true;
    t->modem = value;
    note(t, "modem state CD%c RI%c DSR%c CTS%c", sign(value, 0x80), sign(value, 0x40),
         sign(value, 0x20), sign(value, 0x10));
}

// A value of the COM-PORT-OPTION in words, as RFC 2217 names it; the number
// where it names none.
const char* in_words(const char* const* words, size_t count, uint8_t value) {
    // The shared buffer is overwritten by the next unnamed value; each caller hands the result
    // straight to note, which copies it.
    static char number[8];
    if (value < count && words[value] != nullptr) return words[value];
    std::snprintf(number, sizeof number, "%u", unsigned(value));
    return number;
}

const char* parity_words(uint8_t value) {
    static const char* const words[] = {"asked", "none", "odd", "even", "mark", "space"};
    return in_words(words, std::size(words), value);
}

const char* stop_words(uint8_t value) {
    static const char* const words[] = {"asked", "1", "2", "1.5"};
    return in_words(words, std::size(words), value);
}

const char* control_words(uint8_t value) {
    static const char* const words[] = {"flow control asked",
                                        "no flow control",
                                        "XON/XOFF flow control",
                                        "RTS/CTS flow control",
                                        "break state asked",
                                        "break on",
                                        "break off",
                                        "DTR asked",
                                        "DTR on",
                                        "DTR off",
                                        "RTS asked",
                                        "RTS on",
                                        "RTS off",
                                        "inbound flow asked",
                                        "no inbound flow control",
                                        "inbound XON/XOFF",
                                        "inbound RTS/CTS",
                                        "DCD flow control",
                                        "DTR flow control",
                                        "DSR flow control"};
    return in_words(words, std::size(words), value);
}

// The bits set, highest first: "transmitter empty, holding register empty".
void note_line_state(Telnet* t, uint8_t value) {
    // Indexed by bit number. Example: 0x60 has bits 6 and 5 set and reads "transmitter empty,
    // holding register empty".
    static const char* const bits[] = {
        "data ready", "overrun error",          "parity error",      "framing error",
        "break",      "holding register empty", "transmitter empty", "timeout"};
    char text[TELNET_NOTE_SIZE] = "";
    for (int bit = 7; bit >= 0; --bit) {
        if ((value & (1u << bit)) == 0) continue;
        const size_t used = std::strlen(text);
        // Each append is bounded by what is left, so a long list is cut at the note's size.
        std::snprintf(text + used, sizeof text - used, "%s%s", used != 0 ? ", " : "", bits[bit]);
    }
    note(t, "line state %s", text[0] != '\0' ? text : "clear");
}

void one_byte_answer(Telnet* t, uint8_t command, uint8_t value) {
    switch (command) {
    case SET_DATASIZE:
        t->data_size = value;
        note(t, "data bits %u", unsigned(value));
        break;
    case SET_PARITY:
        t->parity = value;
        note(t, "parity %s", parity_words(value));
        break;
    case SET_STOPSIZE:
        t->stop_size = value;
        note(t, "stop bits %s", stop_words(value));
        break;
    case SET_CONTROL: note(t, "control: %s", control_words(value)); break;
    case NOTIFY_LINESTATE: note_line_state(t, value); break;
    case NOTIFY_MODEMSTATE: modem_state(t, value); break;
    default: break;
    }
}

// An answer whose value is not the length its command has is dropped whole.
void com_port_answer(Telnet* t, uint8_t code, const uint8_t* value, size_t length) {
    // Codes below SERVER are not answers and are ignored.
    if (code < SERVER) return;
    const uint8_t command = uint8_t(code - SERVER);
    if (command == SET_BAUDRATE && length == 4) {
        // The rate comes high byte first: 00 00 25 80 gives 9600.
        t->baud = uint32_t(value[0]) << 24 | uint32_t(value[1]) << 16 | uint32_t(value[2]) << 8 |
                  value[3];
        note(t, "baud %lu", static_cast<unsigned long>(t->baud));
    } else if (command == FLOWCONTROL_SUSPEND && length == 0) {
        // Flow suspend and resume are noted only when the state actually changes.
        if (!t->flow_suspended) note(t, "flow suspended");
        t->flow_suspended = true;
    } else if (command == FLOWCONTROL_RESUME && length == 0) {
        if (t->flow_suspended) note(t, "flow resumed");
        t->flow_suspended = false;
    } else if (length == 1) {
        one_byte_answer(t, command, value[0]);
    }
}

void subnegotiation_end(Telnet* t) {
    if (t->subneg_too_long) {
        note(t, "sub-negotiation over %lu bytes ignored",
             static_cast<unsigned long>(TELNET_SUBNEG_SIZE));
    } else if (t->com_port && t->subneg_length >= 2 && t->subneg[0] == COM_PORT) {
        com_port_answer(t, t->subneg[1], t->subneg + 2, t->subneg_length - 2);
    }
}

void subnegotiation_keep(Telnet* t, uint8_t b) {
    // Bytes past the buffer are dropped and flagged, so the length stays at the cap and
    // subnegotiation_end discards the whole sub-negotiation.
    if (t->subneg_length == TELNET_SUBNEG_SIZE)
        t->subneg_too_long = true;
    else
        t->subneg[t->subneg_length++] = b;
}

void stray_iac(Telnet* t, uint8_t b) {
    // Only the first stray is noted; the count stops at UINT32_MAX instead of wrapping.
    if (t->stray_iacs == 0) note(t, "IAC %u from the server: 0xFF not doubled", unsigned(b));
    if (t->stray_iacs != UINT32_MAX) ++t->stray_iacs;
}

// One byte that is not data. Inside a sub-negotiation an IAC with anything
// but IAC or SE after it is dropped and the sub-negotiation goes on: only
// IAC SE ends it.
void step(Telnet* t, uint8_t b) {
    switch (t->rx) {
    // Here b is an IAC, because is_data has already taken every other byte in RX_DATA.
    case RX_DATA: t->rx = RX_IAC; break;
    case RX_IAC:
        // A byte below SE after IAC is no command: it is counted as a stray, then dropped as rx
        // returns to RX_DATA. Bytes 241 to 249 are dropped too, but are not counted.
        if (b < SE) stray_iac(t, b);
        t->verb = b;
        t->rx = b >= WILL && b <= DONT ? RX_VERB : b == SB ? RX_SUBNEG : RX_DATA;
        // Cleared on every command, so each SB starts empty.
        t->subneg_length = 0;
        t->subneg_too_long = false;
        break;
    case RX_VERB:
        negotiate(t, t->verb, b);
        t->rx = RX_DATA;
        break;
    case RX_SUBNEG:
        if (b == IAC)
            t->rx = RX_SUBNEG_IAC;
        else
            subnegotiation_keep(t, b);
        break;
    default:
        // Here rx is RX_SUBNEG_IAC: IAC IAC keeps one 0xFF, IAC SE ends the sub-negotiation, and
        // any other byte is dropped while the sub-negotiation goes on.
        t->rx = b == SE ? RX_DATA : RX_SUBNEG;
        if (b == IAC) subnegotiation_keep(t, b);
        if (b == SE) subnegotiation_end(t);
        break;
    }
}

bool is_data(const Telnet* t, uint8_t b) {
    // The second case is IAC IAC, an escaped 0xFF delivered as one data byte; the caller then sets
    // rx back to RX_DATA.
    return (t->rx == RX_DATA && b != IAC) || (t->rx == RX_IAC && b == IAC);
}

// Builds IAC SB 44 command value IAC SE in out (REQUEST_MAX bytes of room).
size_t put_request(uint8_t* out, uint8_t command, const uint8_t* value, size_t length) {
    out[0] = IAC;
    out[1] = SB;
    out[2] = COM_PORT;
    out[3] = command;
    size_t used = 0;
    // The room left after the 4-byte header and 2-byte trailer fits a 4-byte value even if every
    // byte is 0xFF and doubled.
    size_t k = 4 + telnet_escape(value, length, out + 4, REQUEST_MAX - 6, &used);
    out[k++] = IAC;
    out[k++] = SE;
    return k;
}

bool send_request(Telnet* t, uint8_t command, uint8_t value) {
    uint8_t out[REQUEST_MAX];
    const size_t n = put_request(out, command, &value, 1);
    // The request is built even when the option was not agreed, and then nothing is queued; false
    // means not agreed or no room.
    return telnet_com_port_agreed(t) && queue(t, out, n);
}

}  // namespace

void telnet_start(Telnet* t, bool com_port_option) {
    *t = Telnet{};
    t->com_port = com_port_option;
    // Both directions of BINARY and SGA are offered as WANT_YES, so the server's agreement ends in
    // YES with no further reply.
    for (uint8_t option : {BINARY, SGA}) {
        t->us[option] = t->him[option] = TelnetSide::WANT_YES;
        queue_verb(t, WILL, option);
        queue_verb(t, DO, option);
    }
    // COM-PORT-OPTION is offered only as our WILL; the server's own offer of it is accepted
    // through wanted.
    if (com_port_option) {
        t->us[COM_PORT] = TelnetSide::WANT_YES;
        queue_verb(t, WILL, COM_PORT);
    }
}

size_t telnet_receive(Telnet* t, const uint8_t* in, size_t n, uint8_t* data, size_t data_room,
                      size_t* consumed) {
    size_t got = 0;
    size_t i = 0;
    for (; i < n; ++i) {
        const uint8_t b = in[i];
        if (is_data(t, b)) {
            // Stopping here leaves i on the unplaced byte, so consumed excludes it and the next
            // call starts with it.
            if (got == data_room) break;
            data[got++] = b;
            t->rx = RX_DATA;
            continue;
        }
        // An option byte is only taken while a 3-byte reply still fits; otherwise the call stops
        // so the caller can drain pending and pass the rest again, and no answer is lost.
        if (t->rx == RX_VERB && pending_room(t) < REPLY_SIZE) break;
        step(t, b);
    }
    *consumed = i;
    return got;
}

size_t telnet_escape(const uint8_t* in, size_t n, uint8_t* out, size_t out_room, size_t* consumed) {
    size_t k = 0;
    size_t i = 0;
    for (; i < n; ++i) {
        const size_t need = in[i] == IAC ? 2 : 1;
        // An 0xFF is not copied when only one slot remains, so the output never ends on half an
        // escape.
        if (out_room - k < need) break;
        out[k++] = in[i];
        if (need == 2) out[k++] = IAC;
    }
    *consumed = i;
    return k;
}

size_t telnet_pending(const Telnet* t, const uint8_t** bytes) {
    *bytes = t->pending + t->pending_start;
    return t->pending_end - t->pending_start;
}

void telnet_sent(Telnet* t, size_t n) {
    const size_t held = t->pending_end - t->pending_start;
    // n is clamped to what is held, and an emptied buffer restarts at 0 so the next queue need not
    // move bytes.
    t->pending_start += n < held ? n : held;
    if (t->pending_start == t->pending_end) t->pending_start = t->pending_end = 0;
}

bool telnet_request_line_settings(Telnet* t, TelnetLineSettings want) {
    const uint8_t baud[4] = {uint8_t(want.baud >> 24), uint8_t(want.baud >> 16),
                             uint8_t(want.baud >> 8), uint8_t(want.baud)};
    // The four requests go out together or not at all, since queue takes the whole block or
    // nothing. Example: 115200 is sent as 00 01 C2 00.
    uint8_t out[4 * REQUEST_MAX];
    size_t k = put_request(out, SET_BAUDRATE, baud, 4);
    k += put_request(out + k, SET_DATASIZE, &want.data_size, 1);
    k += put_request(out + k, SET_PARITY, &want.parity, 1);
    k += put_request(out + k, SET_STOPSIZE, &want.stop_size, 1);
    return telnet_com_port_agreed(t) && queue(t, out, k);
}

bool telnet_set_control(Telnet* t, uint8_t value) { return send_request(t, SET_CONTROL, value); }

bool telnet_set_modemstate_mask(Telnet* t, uint8_t mask) {
    return send_request(t, SET_MODEMSTATE_MASK, mask);
}

bool telnet_purge_receive(Telnet* t) { return send_request(t, PURGE_DATA, 1); }

bool telnet_com_port_agreed(const Telnet* t) {
    // The option counts as agreed when either direction is YES.
    return t->us[COM_PORT] == TelnetSide::YES || t->him[COM_PORT] == TelnetSide::YES;
}

bool telnet_modem_state_known(const Telnet* t) { return t->modem_known; }

uint8_t telnet_modem_state(const Telnet* t) { return t->modem; }

bool telnet_flow_suspended(const Telnet* t) { return t->flow_suspended; }

uint32_t telnet_stray_iacs(const Telnet* t) { return t->stray_iacs; }

TelnetLineSettings telnet_line_settings(const Telnet* t) {
    return TelnetLineSettings{t->baud, t->data_size, t->parity, t->stop_size};
}

const char* telnet_take_note(Telnet* t) {
    if (t->note_count == 0) return nullptr;
    // The pointer stays valid until a later note reuses this slot.
    const char* line = t->notes[t->note_first];
    t->note_first = (t->note_first + 1) % TELNET_NOTES;
    --t->note_count;
    return line;
}
