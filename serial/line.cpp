// Reads with an inactivity timeout and flow-controlled writes, on the ring
// and the transmit buffer of the open port.
#include "screen/screen.h"
#include "serial/com.h"

namespace {

constexpr uint16_t MSR_LINES = MSR_CTS | MSR_DSR | MSR_DCD;

void show_status(const char* text, const char*& shown) {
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
Flow flow_check(const char*& shown) {
    for (;;) {
        const uint16_t lines = port_lines() & MSR_LINES;
        if (lines == modem_lines_at_open && !port_held()) return FLOW_PASSED;
        if ((lines & MSR_DCD) != carrier_at_open) {
            abort_flag.store(0xFFFF);
            return FLOW_CARRIER;
        }
        if (abort_flag.load() != 0 || user_break_seen_in_run()) return FLOW_BROKEN;
        show_status(STATUS_FLOW, shown);
        cpu_idle();
    }
}

uint16_t send_bytes(uint16_t count, const uint8_t* src) {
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
        // afresh at each hand-over, not per byte.
        const size_t room = tx_room();
        if (room == 0) {
            cpu_idle();
            continue;
        }
        const uint16_t n = uint16_t(room < count ? room : count);
        tx_put(src, n);
        src += n;
        count = uint16_t(count - n);
        // Relaxed: only this thread and its signal handlers touch it.
        timer_ticks.store(COM_TIMEOUT_TICKS, std::memory_order_relaxed);
    }
    return 0;
}

}  // namespace

namespace {

// Whether the bytes from..end are run bytes `byte` at their end, counting
// tail->carried more before from when every one of them is.
bool ends_in_run(const ReadTail& tail, const uint8_t* end) {
    uint16_t run = 0;
    const uint8_t* p = end;
    while (p != tail.from && run < tail.run && p[-1] == tail.byte) --p, ++run;
    if (p == tail.from) run = uint16_t(run + tail.carried);
    return run >= tail.run;
}

}  // namespace

uint16_t com_read(uint16_t count, uint8_t* dst, const ReadTail* tail) {
    // A stop under way ends every read at once: the reads that follow a user
    // break (a drain, the next byte of a header) would otherwise arm the
    // countdown again and wait it out.
    if (abort_flag.load() != 0) return 0;
    timer_arm(tail != nullptr && tail->run == 0 ? tail->quiet_ticks : COM_TIMEOUT_TICKS);
    uint16_t remaining = count;
    while (remaining != 0 && timer_ticks.load() != 0 && abort_flag.load() == 0) {
        const uint16_t n = ring_take(dst, remaining);
        if (n != 0) {
            dst += n;
            remaining = uint16_t(remaining - n);
            timer_ticks.store(tail != nullptr && ends_in_run(*tail, dst) ? tail->quiet_ticks
                                                                         : COM_TIMEOUT_TICKS);
            continue;
        }
        port_expect(remaining);
        cpu_idle();
    }
    port_expect(1);
    return uint16_t(count - remaining);
}

uint16_t com_read(uint16_t count, uint8_t* dst) { return com_read(count, dst, nullptr); }

uint16_t com_write(uint16_t count, const uint8_t* src) {
    uint16_t result = send_bytes(count, src);
    tx_push();
    return result;
}
