// The open port: the open and close sequences, our transmit buffer and its
// hand-over, the modem lines, and the idle wait. Every loop over time on a
// port is here or in line.cpp; the kinds only answer.
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/host.h"
#include "platform/log.h"
#include "platform/port_naming.h"
#include "platform/video.h"
#include "screen/screen.h"
#include "serial/com.h"

uint16_t modem_lines_at_open = 0;
uint16_t carrier_at_open = 0;

namespace {

constexpr uint16_t MSR_LINES = MSR_CTS | MSR_DSR | MSR_DCD;
// At most this much input is moved into the ring per wait; the rest stays
// with the port until the next one, so a flood cannot hold the main line.
constexpr size_t RX_PER_WAIT = 32768;
constexpr size_t RX_CHUNK = 16384;
// How often a port with modem lines is looked at while nothing else wakes
// the wait, so a carrier change ends it in time.
constexpr int64_t LINE_LOOK_NS = 50000000;

// The open port, and the kind that made it.
Port* port = nullptr;
const PortKind* kind = nullptr;
// The line works on a kind that was not opened through com_open (a test's).
bool adopted = false;
bool gone = false;
// The lines as last read, for the choices that need no fresh reading.
uint16_t last_lines = 0;
// The carrier is watched from the moment its state at open is recorded.
bool carrier_recorded = false;
size_t expected = 1;
char open_error[PATH_MAX + 256];
char port_name[PATH_MAX + 32];
// What the screen events about the connection say (TransferStatus.port_note).
char connection_note[2 * PATH_MAX + 128];

// Our "transmitter holding register": bytes wait here and are handed over
// when a hand-over's worth is there, when the program waits and at close.
uint8_t tx_buffer[REGION_SIZE];
size_t tx_used = 0;

void device_gone() {
    gone = true;
    tx_used = 0;  // the bytes still waiting go nowhere
    abort_flag.store(0xFFFF);
    timer_ticks.store(0);
}

// The lines as MSR bits, read afresh; a port that went away is seen here.
uint16_t lines_now() {
    if (kind == nullptr || gone) return 0;
    const long lines = kind->modem_lines(port);
    if (lines == PORT_WENT_AWAY) {
        device_gone();
        return 0;
    }
    last_lines = uint16_t(lines);
    return last_lines;
}

// How many bytes came. A device that went away right behind its last bytes
// is taken as gone at the next look, so a read under way gets those bytes
// first (a peer's last ACK, and then its hang-up).
size_t receive_into_ring() {
    static uint8_t chunk[RX_CHUNK];
    size_t total = 0;
    while (total < RX_PER_WAIT && !gone) {
        const long n = kind->take(port, chunk, sizeof chunk);
        if (n == PORT_WENT_AWAY && total == 0) device_gone();
        if (n <= 0) break;
        ring_deposit_bytes(chunk, size_t(n));
        total += size_t(n);
    }
    return total;
}

// Judged on fresh readings of the lines, so a hold stops the line within
// one hand-over instead of after everything the port could queue.
bool may_hand_over() {
    if (kind->held(port)) return false;
    if (!kind->has_modem_lines(port)) return true;
    const uint16_t lines = lines_now();
    return !gone && tx_may_hand_over(lines, modem_lines_at_open, kind->queued(port),
                                     kind->hand_over_size(port));
}

// What arrived goes into the ring first, so a reply that comes after these
// bytes stays with the port and a com_flush in between cannot drop it.
void tx_hand_over() {
    if (kind == nullptr || tx_used == 0 || gone) return;
    receive_into_ring();
    if (tx_used == 0 || gone || !may_hand_over()) return;
    const long n = kind->hand_over(port, tx_buffer, tx_used);
    if (n == PORT_WENT_AWAY) {
        device_gone();
    } else if (n > 0) {
        tx_used -= size_t(n);
        std::memmove(tx_buffer, tx_buffer + n, tx_used);
    }
}

// CTS or DSR differ from their state at open: the other side holds us.
// Or the other end asks us to stop for now.
bool held_by(uint16_t lines) {
    const uint16_t hold_lines = MSR_CTS | MSR_DSR;
    return kind->held(port) || (kind->has_modem_lines(port) &&
                                (lines & hold_lines) != (modem_lines_at_open & hold_lines));
}

void look_at_carrier() {
    const uint16_t lines = lines_now();
    if (carrier_recorded && !gone && (lines & MSR_DCD) != carrier_at_open) {
        abort_flag.store(0xFFFF);
        timer_ticks.store(0);
    }
}

// Until the countdown would run out, not woken for every tick: the ticks
// are applied from the clock on waking, and a break or a line change wakes
// the wait anyway. Without a port nothing but the clock can end a wait, and
// the loop that waits then (the pause after a failure) watches the seconds,
// not a countdown an earlier read left: such a wait ends at the next tick or
// the next whole second, whichever comes first.
int64_t idle_deadline() {
    if (kind == nullptr) {
        const int64_t next_second = (host_now_ns() / 1000000000 + 1) * 1000000000;
        return next_second < next_tick_ns() ? next_second : next_tick_ns();
    }
    const uint16_t ticks = timer_ticks.load();
    return next_tick_ns() + (ticks > 1 ? int64_t(ticks - 1) * TICK_NS : 0);
}

void port_idle(int64_t deadline) {
    if (gone) {
        // Nothing will come from it again; every wait ends as it began.
        device_gone();
        return;
    }
    tx_hand_over();
    const bool lines = kind->has_modem_lines(port);
    if (lines && deadline > host_now_ns() + LINE_LOOK_NS) deadline = host_now_ns() + LINE_LOOK_NS;
    const bool to_send = tx_used != 0 && !gone && !held_by(last_lines);
    const unsigned seen =
        kind->wait(port, deadline, PORT_INPUT | (to_send ? PORT_ROOM : 0u), expected);
    if (lines) look_at_carrier();
    // Also when the wait ended on time: bytes fewer than the read expected
    // may have gathered meanwhile, and the read under way must see them.
    const size_t came = gone ? 0 : receive_into_ring();
    if ((seen & PORT_GONE) && came == 0) device_gone();
    if (seen & PORT_ROOM) tx_hand_over();
}

const PortKind* kind_for(const char* device) {
    for (const PortKind* const* k = port_kinds; *k != nullptr; ++k) {
        if ((*k)->claims(device)) return *k;
    }
    return nullptr;
}

uint16_t not_opened(const char* reason) {
    if (reason != open_error) std::snprintf(open_error, sizeof open_error, "%s", reason);
    log_event("port not opened: %s", open_error);
    return PORT_CANNOT_OPEN;
}

// Says what the port waits for (every pass; the screen decides how often a
// person hears it), or where the connection went.
void tell_about_connection(uint16_t event, const char* before, const char* after) {
    std::snprintf(connection_note, sizeof connection_note, "%s%s%s", before, port_name, after);
    transfer_status.port_note = connection_note;
    screen(event, &transfer_status);
}

// A connection still being made is waited for without limit, as the
// handshake waits for the other side; a user break ends the wait.
bool await_connection(const char* device) {
    int state;
    while ((state = kind->opening(port)) == 1) {
        if (abort_flag.load() != 0) {
            std::snprintf(open_error, sizeof open_error,
                          "%s: stopped while waiting for a connection", device);
            return false;
        }
        tell_about_connection(SCREEN_WAITING, "a connection on ", "");
        cpu_idle();
    }
    if (state < 0) std::snprintf(open_error, sizeof open_error, "%s", kind->error(port));
    if (state != 0) return false;
    char peer[PATH_MAX];
    kind->peer(port, peer, sizeof peer);
    const std::string after = std::string(": the other end is ") + peer;
    if (peer[0] != '\0') tell_about_connection(SCREEN_CONNECTED, "", after.c_str());
    return true;
}

// The steps that follow a device that is up: the ring flushed, the settle
// wait (ended at once by a user break), the ring flushed again, what arrived
// meanwhile dropped, the modem lines recorded.
void settle() {
    com_flush();
    timer_arm(COM_SETTLE_TICKS);
    while (timer_ticks.load() != 0) cpu_idle();
    com_flush();
    const uint16_t lines = lines_now();
    modem_lines_at_open = lines & MSR_LINES;
    carrier_at_open = lines & MSR_DCD;
}

void forget_port() {
    port = nullptr;
    kind = nullptr;
    adopted = false;
    tx_used = 0;
    ring_start = nullptr;
    ring_limit = nullptr;
}

}  // namespace

void com_adopt(Port* opened, uint8_t* ring) {
    port = opened;
    kind = opened->kind;
    adopted = true;
    gone = false;
    last_lines = 0;
    carrier_recorded = false;
    tx_used = 0;
    ring_start = ring;
    ring_limit = ring + RING_SIZE - 1;
    com_flush();
}

uint16_t com_open(PortSpec spec, uint8_t* ring) {
    if (kind != nullptr && !adopted) com_close(spec);
    open_error[0] = '\0';
    // Gone belongs to the last port; a port not opened this time has not
    // gone away.
    gone = false;
    char device[PATH_MAX];
    if (!port_device_name(spec, device, sizeof device, open_error, sizeof open_error))
        return not_opened(open_error);
    std::snprintf(port_name, sizeof port_name, "%s", port_label(spec, device).c_str());
    const PortKind* chosen = kind_for(device);
    if (chosen == nullptr) return not_opened("no kind of port serves this name");
    Port* opened = chosen->open(device, open_error, sizeof open_error);
    if (opened == nullptr) return not_opened(open_error);
    com_adopt(opened, ring);
    adopted = false;
    host_breaks_catch(break_handler);
    if (!await_connection(device)) {
        kind->close(port);
        host_breaks_release();
        forget_port();
        return not_opened(open_error);
    }
    // What arrived before the port was open was never received.
    kind->purge(port);
    char described[PATH_MAX + 256];
    kind->describe(port, described, sizeof described);
    log_event("port opened: %s", described);
    settle();
    carrier_recorded = true;
    return 0;
}

uint16_t com_close(PortSpec) {
    if (kind == nullptr) return 0;
    // Our last bytes are handed over before the port is let go; the wait for
    // room is bounded like any write, and a user break ends it.
    tx_hand_over();
    if (tx_used != 0) {
        timer_arm(COM_TIMEOUT_TICKS);
        while (tx_used != 0 && !gone && timer_ticks.load() != 0) cpu_idle();
    }
    kind->close(port);
    host_breaks_release();
    forget_port();
    return 0;
}

const char* com_error() { return open_error; }
Port* com_port() { return port; }
const char* com_port_name() { return port_name; }

uint32_t com_line_speed(uint8_t* bits_per_character) {
    *bits_per_character = 10;
    return kind != nullptr ? kind->line_speed(port, bits_per_character) : 0;
}
bool com_port_gone() { return gone; }

uint16_t port_lines() { return lines_now(); }
bool port_held() { return kind != nullptr && kind->held(port); }

size_t tx_room() {
    if (kind == nullptr) return 0;
    const size_t size = kind->hand_over_size(port);
    return tx_used < size ? size - tx_used : 0;
}

void tx_put(const uint8_t* bytes, size_t count) {
    std::memcpy(tx_buffer + tx_used, bytes, count);
    tx_used += count;
    if (tx_used >= kind->hand_over_size(port)) tx_hand_over();
}

// Returns once the port has every byte, as a UART's holding register would
// have had it, so nothing of a block (or of an ACK) waits in our buffer for
// the next wait; but not while the lines hold the sender (com_write shows
// that), nor past the transmit countdown, a break or the device's end.
void tx_push() {
    tx_hand_over();
    while (tx_used != 0 && kind != nullptr && !gone && timer_ticks.load() != 0 &&
           abort_flag.load() == 0 && !held_by(lines_now()))
        cpu_idle();
}

void port_expect(uint16_t count) { expected = count == 0 ? 1 : count; }

void cpu_idle() {
    video_flush();
    host_breaks_hold();
    ticks_catch_up();
    const int64_t deadline = idle_deadline();
    if (kind != nullptr)
        port_idle(deadline);
    else
        host_wait(nullptr, 0, deadline);
    host_breaks_let_in();
    ticks_catch_up();
}

bool tx_may_hand_over(uint16_t lines_now, uint16_t lines_at_open, long queued, size_t hand_over) {
    const uint16_t hold_lines = MSR_CTS | MSR_DSR;
    if ((lines_now & hold_lines) != (lines_at_open & hold_lines)) return false;
    return queued < 0 || size_t(queued) < hand_over;
}
