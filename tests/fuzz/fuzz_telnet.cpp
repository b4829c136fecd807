// Fuzz target: the Telnet engine fed any stream from the server, in pieces
// of any size, with any data room, its control bytes sent all, in part or
// late; and our escaping of the same bytes as data going out.
//
// Input: a flag byte (bit 0 COM-PORT-OPTION asked for, bit 1 control bytes
// sent only now and then, bit 2 COM-PORT requests made once agreed), two
// bytes that seed the sizes of the pieces, the data rooms and what is sent
// of the control bytes, then the stream.
//
// Every data destination is a heap block of exactly the room given, so
// AddressSanitizer reports any byte written past it. The data must equal a
// reference decoding of the stream written here on its own; the modem
// state, baud and flow state read back must be what the last complete
// answer of each said; the same stream fed whole must give the same
// replies; no option may be answered more often than the cap allows.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ports/telnet.h"
#include "tests/fuzz/fuzz_random.h"
#include "tests/support/telnet_reference.h"

namespace {

using Bytes = std::vector<uint8_t>;

using telnet_reference::DONT, telnet_reference::IAC, telnet_reference::SB, telnet_reference::SE,
    telnet_reference::WILL;
constexpr uint8_t COM_PORT = 44;

void require(bool ok) {
    if (!ok) std::abort();
}

// What a stream means, worked out without the engine
// (tests/support/telnet_reference.h).
struct Reference {
    Bytes data;
    int modem = -1;
    uint32_t baud = 0;
    bool suspended = false;
};

void reference_answer(Reference& r, const Bytes& sb) {
    if (sb.size() < 2 || sb[0] != COM_PORT) return;
    if (sb[1] == 107 && sb.size() == 3) r.modem = sb[2];
    if (sb[1] == 101 && sb.size() == 6)
        r.baud = uint32_t(sb[2]) << 24 | uint32_t(sb[3]) << 16 | uint32_t(sb[4]) << 8 | sb[5];
    if (sb[1] == 108 && sb.size() == 2) r.suspended = true;
    if (sb[1] == 109 && sb.size() == 2) r.suspended = false;
}

// The data and the answers of COM-PORT-OPTION the stream carries.
Reference reference(const uint8_t* s, size_t n, bool com_port) {
    const telnet_reference::Meaning m = telnet_reference::meaning(s, n);
    Reference r;
    r.data = m.data;
    if (com_port)
        for (const Bytes& sb : m.subnegotiations) reference_answer(r, sb);
    return r;
}

// The verb triples among our control bytes, which must be whole commands.
Bytes replies_in(const Bytes& control) {
    Bytes verbs;
    for (size_t i = 0; i < control.size();) {
        require(control[i] == IAC && i + 2 < control.size());
        const uint8_t c = control[i + 1];
        if (c >= WILL && c <= DONT) {
            verbs.insert(verbs.end(), control.begin() + i, control.begin() + i + 3);
            i += 3;
            continue;
        }
        require(c == SB);
        for (i += 2;; ++i) {
            require(i + 1 < control.size());
            if (control[i] != IAC) continue;
            if (control[++i] == SE) break;
            require(control[i] == IAC);
        }
        ++i;
    }
    return verbs;
}

void check_answer_cap(const Bytes& verbs) {
    unsigned count[2][256] = {};
    for (size_t i = 0; i < verbs.size(); i += 3) ++count[verbs[i + 1] >= 253][verbs[i + 2]];
    // Our opening offers come on top of the answers.
    for (const auto& side : count)
        for (unsigned c : side) require(c <= TELNET_ANSWERS_PER_OPTION + 1u);
}

void send_some(Telnet* t, Bytes& control, size_t n) {
    const uint8_t* bytes = nullptr;
    const size_t held = telnet_pending(t, &bytes);
    require(held <= TELNET_PENDING_SIZE);
    if (n > held) n = held;
    control.insert(control.end(), bytes, bytes + n);
    telnet_sent(t, n);
}

void take_notes(Telnet* t) {
    while (const char* note = telnet_take_note(t)) require(std::strlen(note) < TELNET_NOTE_SIZE);
}

struct Run {
    Bytes data;
    Bytes control;
};

// One call: never past the room, never more than offered; it may stop
// before a data byte without room, or before a reply the queue cannot take.
size_t receive(Telnet* t, const uint8_t* in, size_t n, size_t room, Bytes& data) {
    auto out = std::make_unique<uint8_t[]>(room);
    size_t used = n + 1;
    const size_t got = telnet_receive(t, in, n, out.get(), room, &used);
    require(used <= n && got <= room && got <= used);
    const uint8_t* bytes = nullptr;
    require(used == n || got == room || telnet_pending(t, &bytes) > TELNET_PENDING_SIZE - 3);
    data.insert(data.end(), out.get(), out.get() + got);
    return used;
}

void request_once(Telnet* t, bool& done) {
    if (done || !telnet_com_port_agreed(t)) return;
    done = telnet_request_line_settings(t, {0x0001C2FF, 8, 1, 1}) &&
           telnet_set_modemstate_mask(t, 0xFF) && telnet_purge_receive(t);
}

Run run_in_pieces(const uint8_t* s, size_t n, uint8_t flags, FuzzRandom random) {
    const size_t max_piece = 1 + random.below(256), max_room = random.below(64);
    auto t = std::make_unique<Telnet>();
    telnet_start(t.get(), flags & 1);
    Run run;
    bool requested = false;
    for (size_t at = 0; at < n;) {
        const size_t piece = std::min(n - at, 1 + random.below(max_piece));
        size_t used = receive(t.get(), s + at, piece, random.below(max_room + 1), run.data);
        if (used == 0) {
            send_some(t.get(), run.control, TELNET_PENDING_SIZE);
            used = receive(t.get(), s + at, piece, 1 + random.below(max_room + 1), run.data);
            require(used > 0);
        }
        at += used;
        if (!(flags & 2) || random.below(8) == 0)
            send_some(t.get(), run.control, random.below(TELNET_PENDING_SIZE + 1));
        if (flags & 4) request_once(t.get(), requested);
        take_notes(t.get());
    }
    send_some(t.get(), run.control, TELNET_PENDING_SIZE);
    const Reference ref = reference(s, n, flags & 1);
    require(run.data == ref.data);
    require(telnet_modem_state_known(t.get()) == (ref.modem >= 0));
    require(!telnet_modem_state_known(t.get()) || telnet_modem_state(t.get()) == ref.modem);
    require(telnet_line_settings(t.get()).baud == ref.baud);
    require(telnet_flow_suspended(t.get()) == ref.suspended);
    return run;
}

// The whole stream in one piece each time, with room for all of it.
Bytes replies_fed_whole(const uint8_t* s, size_t n, bool com_port) {
    auto t = std::make_unique<Telnet>();
    telnet_start(t.get(), com_port);
    Bytes data, control;
    for (size_t at = 0; at < n;) {
        at += receive(t.get(), s + at, n - at, n - at, data);
        send_some(t.get(), control, TELNET_PENDING_SIZE);
    }
    send_some(t.get(), control, TELNET_PENDING_SIZE);
    return replies_in(control);
}

// Escaped in pieces into exact rooms: no doubled IAC split between calls,
// and undoubled it is the input again.
void check_escape(const uint8_t* s, size_t n, FuzzRandom random) {
    Bytes wire;
    for (size_t at = 0; at < n;) {
        const size_t room = random.below(8);
        auto out = std::make_unique<uint8_t[]>(room);
        size_t used = n + 1;
        const size_t k = telnet_escape(s + at, n - at, out.get(), room, &used);
        require(k <= room && used <= n - at && (used > 0 || room < 2));
        for (size_t i = 0; i < k; ++i)
            if (out[i] == IAC) require(i + 1 < k && out[++i] == IAC);
        wire.insert(wire.end(), out.get(), out.get() + k);
        at += used;
    }
    require(reference(wire.data(), wire.size(), false).data == Bytes(s, s + n));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const uint8_t flags = data[0];
    const FuzzRandom random{uint32_t(data[1]) << 8 | data[2]};
    // The stream on the heap by itself, so a read past its end is seen too.
    const size_t n = size - 3;
    auto stream = std::make_unique<uint8_t[]>(n);
    if (n != 0) std::memcpy(stream.get(), data + 3, n);
    const Run run = run_in_pieces(stream.get(), n, flags, random);
    const Bytes verbs = replies_in(run.control);
    check_answer_cap(verbs);
    require(verbs == replies_fed_whole(stream.get(), n, flags & 1));
    check_escape(stream.get(), n, random);
    return 0;
}
