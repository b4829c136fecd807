#include "serial/com.h"

#include <cstring>

#include "screen/screen.h"
#include "serial/backend.h"

static_assert(std::atomic<uint16_t>::is_always_lock_free,
              "the words shared with the signal handlers must be lock-free");

std::atomic<uint16_t> timer_ticks{0};
std::atomic<uint16_t> abort_flag{0};
// Set by every user break and kept for the rest of the run: cancel_transfer
// clears abort_flag to send its CAN bytes, and a line that still holds must
// not make the user break once more for each of them.
static std::atomic<uint16_t> user_break_seen{0};

uint8_t* ring_start = nullptr;
uint8_t* ring_limit = nullptr;
uint16_t modem_lines_at_open = 0;
uint16_t carrier_at_open = 0;

// Offsets from ring_start. The receive handler runs only on the main line
// (from the idle wait and right before written bytes go to the kernel), so
// between a test of ring_write_pos and a reset of it no byte can be
// deposited: the "interrupts disabled" sections need no lock here.
static std::atomic<uint16_t> ring_write_pos{0};
static uint16_t ring_read_pos = 0;

static constexpr uint16_t MSR_LINES = MSR_CTS | MSR_DSR | MSR_DCD;
static constexpr uint16_t ABORT = 0xFFFF;

void tick_handler() {
    // A break may store 0 between the load and the store; the exchange then
    // fails and sees the 0 instead of bringing the countdown back to life.
    uint16_t t = timer_ticks.load();
    while (t != 0 && !timer_ticks.compare_exchange_weak(t, uint16_t(t - 1))) {
    }
}

void break_handler() {
    abort_flag.store(ABORT);
    user_break_seen.store(1);
    timer_ticks.store(0);
}

void breaks_forget() { user_break_seen.store(0); }

static bool port_gone = false;

void port_gone_handler() {
    port_gone = true;
    abort_flag.store(ABORT);
    timer_ticks.store(0);
}

bool com_port_gone() { return port_gone; }

void carrier_handler() {
    abort_flag.store(ABORT);
    timer_ticks.store(0);
}

void ring_deposit(uint8_t byte) {
    uint16_t w = ring_write_pos.load();
    ring_start[w] = byte;
    if (ring_start + w < ring_limit) ring_write_pos.store(uint16_t(w + 1));
}

void ring_deposit_bytes(const uint8_t* bytes, size_t count) {
    if (count == 0) return;
    uint16_t w = ring_write_pos.load();
    size_t room = size_t(ring_limit - (ring_start + w));
    size_t fit = count < room ? count : room;
    std::memcpy(ring_start + w, bytes, fit);
    w = uint16_t(w + fit);
    // Past the limit each byte overwrites the one before it in the last slot.
    if (fit < count) ring_start[w] = bytes[count - 1];
    ring_write_pos.store(w);
}

void timer_arm(uint16_t ticks) {
    ticks_catch_up();
    timer_ticks.store(ticks);
}

uint16_t com_read(uint16_t count, uint8_t* dst) {
    timer_arm(COM_TIMEOUT_TICKS);
    uint16_t remaining = count;
    while (remaining != 0) {
        if (timer_ticks.load() == 0) break;
        uint16_t available = uint16_t(ring_write_pos.load() - ring_read_pos);
        if (available != 0) {
            uint16_t n = available < remaining ? available : remaining;
            std::memcpy(dst, ring_start + ring_read_pos, n);
            ring_read_pos = uint16_t(ring_read_pos + n);
            dst += n;
            remaining = uint16_t(remaining - n);
            timer_ticks.store(COM_TIMEOUT_TICKS);
        }
        if (ring_write_pos.load() == ring_read_pos) {
            ring_write_pos.store(0);
            ring_read_pos = 0;
        }
        if (available == 0) {
            port_expect(remaining);
            cpu_idle();
        }
    }
    port_expect(1);
    return uint16_t(count - remaining);
}

void com_flush() {
    ring_write_pos.store(0);
    ring_read_pos = 0;
}

bool com_holds(uint8_t byte) {
    const uint16_t end = ring_write_pos.load();
    for (uint16_t i = ring_read_pos; i < end; ++i) {
        if (ring_start[i] == byte) return true;
    }
    return false;
}

static void show_status(const char* text, const char*& shown) {
    transfer_status.status_text = text;
    if (text != shown) {
        screen(SCREEN_STATUS_TEXT, &transfer_status);
        shown = text;
    }
}

enum Flow { FLOW_PASSED, FLOW_CARRIER, FLOW_BROKEN };

// Waits while CTS or DSR differ from their state at open. A user break, now
// or earlier in the run, ends the wait too, so a line that never lets go
// cannot keep Ctrl-C from working.
static Flow flow_check(const char*& shown) {
    for (;;) {
        uint16_t lines = port_modem_status() & MSR_LINES;
        if (lines == modem_lines_at_open) return FLOW_PASSED;
        if ((lines & MSR_DCD) != carrier_at_open) {
            abort_flag.store(ABORT);
            return FLOW_CARRIER;
        }
        if (abort_flag.load() != 0 || user_break_seen.load() != 0) return FLOW_BROKEN;
        show_status(STATUS_FLOW, shown);
        cpu_idle();
    }
}

static uint16_t send_bytes(uint16_t count, const uint8_t* src) {
    const char* saved = transfer_status.status_text;
    const char* shown = saved;
    timer_arm(COM_TIMEOUT_TICKS);
    while (count != 0) {
        if (timer_ticks.load() == 0) return 0;
        if (abort_flag.load() != 0) return 0;
        Flow flow = flow_check(shown);
        if (flow == FLOW_CARRIER) return RESULT_FAILED;
        show_status(saved, shown);
        if (flow == FLOW_BROKEN) return 0;
        // As many bytes at once as the transmitter takes: the lines are read
        // afresh at each hand-over to the kernel, not per byte.
        const size_t room = port_tx_room();
        if (room == 0) {
            cpu_idle();
            continue;
        }
        const uint16_t n = uint16_t(room < count ? room : count);
        port_tx_put(src, n);
        src += n;
        count = uint16_t(count - n);
        // Relaxed: only this thread and its signal handlers touch it.
        timer_ticks.store(COM_TIMEOUT_TICKS, std::memory_order_relaxed);
    }
    return 0;
}

uint16_t com_write(uint16_t count, const uint8_t* src) {
    uint16_t result = send_bytes(count, src);
    port_tx_push();
    return result;
}

void com_settle() {
    port_gone = false;
    ring_limit = ring_start + RING_SIZE - 1;
    com_flush();
    timer_arm(COM_SETTLE_TICKS);
    while (timer_ticks.load() != 0) cpu_idle();
    com_flush();
    uint16_t lines = port_modem_status();
    modem_lines_at_open = lines & MSR_LINES;
    carrier_at_open = lines & MSR_DCD;
}
