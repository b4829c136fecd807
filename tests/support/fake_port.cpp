// The fake port kind: bytes scheduled on the virtual clock arrive, bytes
// handed over are recorded one by one with their time, and the modem lines
// and the transmitter's readiness are whatever the test sets.
#include "tests/support/fake_port.h"

#include <cstdio>
#include <cstdlib>

#include "serial/com.h"
#include "tests/support/fake_clock.h"

// Declared first so the_port can take its address before the table is defined.
extern const PortKind fake_port;

namespace {

struct Fake {
    uint64_t idle_calls = 0;
    // Arrived and not yet taken: "in the kernel".
    std::vector<uint8_t> arrived;
    // Returned by fake_modem_lines; with msr_change_armed set it becomes msr_after_look right
    // after that one look.
    uint16_t msr = 0;
    bool lines_watched = false;
    bool msr_change_armed = false;
    uint16_t msr_after_look = 0;
    bool tx_ready = true;
    uint32_t line_speed = 0;
    std::vector<FakeOutByte> output;
    // Sees each byte fake_hand_over records, after it is recorded.
    std::function<void(uint8_t)> peer;
    std::string open_error;
    bool open = false;
    // Set by the action fake_go_away_at schedules; cleared by the next open.
    bool gone = false;
    std::string device;
    int open_calls = 0;
    int close_calls = 0;
};

Fake fake;
// One device: the fake's state is the test's, and every open gives it.
Port the_port{&fake_port};
// Receive ring com_adopt gets when fake_port_reset is given none.
uint8_t own_ring[RING_SIZE];

bool fake_claims(const char*) { return true; }

// open_calls counts failed opens too; a non-empty open_error is copied into error, cut to room,
// and no port is returned.
Port* fake_open(const char* device, char* error, size_t room) {
    ++fake.open_calls;
    if (!fake.open_error.empty()) {
        std::snprintf(error, room, "%s", fake.open_error.c_str());
        return nullptr;
    }
    fake.open = true;
    fake.gone = false;
    fake.device = device;
    return &the_port;
}

int fake_opening(Port*) { return 0; }

void fake_close(Port*) {
    ++fake.close_calls;
    fake.open = false;
}

const char* fake_error(Port*) { return ""; }
// Reports the lines as they were before the armed change, so the change shows only at the
// following look.
long fake_modem_lines(Port*) {
    if (fake.gone) return PORT_WENT_AWAY;
    const uint16_t seen = fake.msr;
    if (fake.msr_change_armed) fake.msr = fake.msr_after_look;
    fake.msr_change_armed = false;
    return seen;
}
// Unless watched, its lines change only when a test says so, between waits
// that the test schedules: no need to look at them on the clock.
bool fake_has_modem_lines(Port*) { return fake.lines_watched; }
// One byte at a time, as a UART's holding register takes them: a peer may
// stop the transmitter after any byte.
size_t fake_hand_over_size(Port*) {
    if (!fake.tx_ready) return 0;
    // 0 while the transmitter is not ready; otherwise 512 bytes when lines are watched, else 1.
    return fake.lines_watched ? 512 : 1;
}

bool fake_held(Port*) { return false; }

long fake_hand_over(Port*, const uint8_t* bytes, size_t count) {
    if (fake.gone) return PORT_WENT_AWAY;
    size_t taken = 0;
    // tx_ready is checked before each byte, so a peer callback that clears it stops the batch
    // after the byte it was given, and the short count is returned.
    for (; taken < count && fake.tx_ready; ++taken) {
        fake.output.push_back(FakeOutByte{bytes[taken], fake_now_ms()});
        if (fake.peer) fake.peer(bytes[taken]);
    }
    return long(taken);
}

long fake_queued(Port*) { return -1; }

long fake_take(Port*, uint8_t* dst, size_t room) {
    // Going away is reported only once arrived is empty, so bytes that came before it can still be
    // taken.
    if (fake.gone && fake.arrived.empty()) return PORT_WENT_AWAY;
    const size_t n = fake.arrived.size() < room ? fake.arrived.size() : room;
    std::copy(fake.arrived.begin(), fake.arrived.begin() + long(n), dst);
    fake.arrived.erase(fake.arrived.begin(), fake.arrived.begin() + long(n));
    return long(n);
}

unsigned fake_seen(unsigned wanted) {
    // PORT_ROOM is reported only when asked for, the transmitter is ready and the device is still
    // there.
    return (fake.arrived.empty() ? 0u : PORT_INPUT) | (fake.gone ? PORT_GONE : 0u) |
           ((wanted & PORT_ROOM) && fake.tx_ready && !fake.gone ? PORT_ROOM : 0u);
}

unsigned fake_wait(Port*, int64_t deadline_ns, unsigned wanted, size_t) {
    ++fake.idle_calls;
    // The clock moves only when nothing is already pending; pending input or room returns at once,
    // though fake_idle_calls still counts the call.
    if (fake_seen(wanted) == 0) fake_clock_advance(deadline_ns);
    return fake_seen(wanted);
}

// What arrived before the port was opened was never received.
void fake_purge(Port*) {
    // Only input already due is dropped; input scheduled for later still arrives, and actions due
    // now keep running.
    fake_clock_drop_due_input();
    fake.arrived.clear();
}

uint32_t fake_line_speed(Port*, uint8_t* bits) {
    *bits = 10;
    return fake.line_speed;
}

void fake_describe(Port*, char* text, size_t room) {
    std::snprintf(text, room, "%s, fake line", fake.device.c_str());
}

void fake_peer(Port*, char* text, size_t room) {
    if (room > 0) text[0] = '\0';
}

}  // namespace

extern const PortKind fake_port = {
    .name = "fake",
    .claims = fake_claims,
    .open = fake_open,
    .opening = fake_opening,
    .close = fake_close,
    .error = fake_error,
    .modem_lines = fake_modem_lines,
    .has_modem_lines = fake_has_modem_lines,
    .hand_over_size = fake_hand_over_size,
    .held = fake_held,
    .hand_over = fake_hand_over,
    .queued = fake_queued,
    .take = fake_take,
    .wait = fake_wait,
    .purge = fake_purge,
    .line_speed = fake_line_speed,
    .describe = fake_describe,
    .peer = fake_peer,
};

// The fake is the only kind; the null ends the table.
const PortKind* const port_kinds[] = {&fake_port, nullptr};

void fake_port_reset(uint8_t* ring) {
    fake = Fake{};
    fake_clock_reset();
    // Delivered bytes are appended to arrived, where fake_take and fake_seen find them.
    fake_clock_deliver_to([](const std::vector<uint8_t>& bytes) {
        fake.arrived.insert(fake.arrived.end(), bytes.begin(), bytes.end());
    });
    ticks_restart();
    timer_ticks.store(0);
    abort_flag.store(0);
    breaks_forget();
    modem_lines_at_open = 0;
    carrier_at_open = 0;
    // The line uses the fake's port without com_open, so its open_calls stays 0.
    com_adopt(&the_port, ring != nullptr ? ring : own_ring);
}

uint64_t fake_now_ms() { return fake_clock_now_us() / 1000; }
uint64_t fake_now_us() { return fake_clock_now_us(); }
// Whole ticks only: tick n falls at n * TICK_US microseconds.
uint64_t fake_tick_count() { return fake_clock_now_us() / TICK_US; }
uint64_t fake_idle_calls() { return fake.idle_calls; }

void fake_input_at(uint64_t ms, std::vector<uint8_t> bytes) {
    fake_clock_schedule(ms * 1000, FakeEvent{std::move(bytes), {}});
}

void fake_input_at(uint64_t ms, std::initializer_list<uint8_t> bytes) {
    fake_input_at(ms, std::vector<uint8_t>(bytes));
}

void fake_input_at(uint64_t ms, const std::string& bytes) {
    fake_input_at(ms, std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

void fake_at(uint64_t ms, std::function<void()> action) {
    fake_clock_schedule(ms * 1000, FakeEvent{{}, std::move(action)});
}

void fake_break_at(uint64_t ms) { fake_at(ms, break_handler); }

void fake_set_msr(uint16_t msr) { fake.msr = msr; }
void fake_set_tx_ready(bool ready) { fake.tx_ready = ready; }
void fake_watch_lines(bool watched) { fake.lines_watched = watched; }
// Applied once, at the next fake_modem_lines; later calls before it overwrite the value.
void fake_set_msr_after_next_look(uint16_t msr) {
    fake.msr_change_armed = true;
    fake.msr_after_look = msr;
}
void fake_set_line_speed(uint32_t bits_per_second) { fake.line_speed = bits_per_second; }
void fake_go_away_at(uint64_t ms) {
    // gone turns true when a wait runs this action at or after ms.
    fake_at(ms, [] { fake.gone = true; });
}

// The bytes alone, in the order they were handed over, without their times.
std::vector<uint8_t> fake_output() {
    std::vector<uint8_t> bytes;
    bytes.reserve(fake.output.size());
    for (const FakeOutByte& out : fake.output) bytes.push_back(out.byte);
    return bytes;
}

const std::vector<FakeOutByte>& fake_output_log() { return fake.output; }
void fake_clear_output() { fake.output.clear(); }
void fake_on_output(std::function<void(uint8_t)> peer) { fake.peer = std::move(peer); }

void fake_set_seconds_base(uint32_t base) {
    // Seconds become microseconds for host_now_ns; the tick count restarts from this base.
    fake_clock_set_base_us(uint64_t(base) * 1000000);
    ticks_restart();
}

void fake_fail_open(const std::string& error) { fake.open_error = error; }

bool fake_is_open() { return fake.open; }
int fake_open_calls() { return fake.open_calls; }
int fake_close_calls() { return fake.close_calls; }
