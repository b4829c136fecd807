#include "tests/support/fake_port.h"

#include <cstdio>
#include <cstdlib>
#include <map>

#include "serial/backend.h"
#include "serial/com.h"

namespace {

constexpr uint64_t TIME_LIMIT_US = 24ull * 3600 * 1000 * 1000;

struct Event {
    std::vector<uint8_t> bytes;
    std::function<void()> action;
};

struct Fake {
    uint64_t now_us = 0;
    uint64_t ticks = 0;
    uint64_t idle_calls = 0;
    // Equal keys keep the order of insertion.
    std::multimap<uint64_t, Event> events;
    uint16_t msr = 0;
    bool tx_ready = true;
    std::vector<FakeOutByte> output;
    std::function<void(uint8_t)> peer;
    uint32_t seconds_base = 0;
    std::string open_error;
    std::string last_error;
    bool open = false;
    bool closed = false;  // com_close ran: the port is no longer read
    int open_calls = 0;
    int close_calls = 0;
    PortSpec open_spec = 0;
    PortSpec close_spec = 0;
};

Fake fake;
uint8_t own_ring[RING_SIZE];

void schedule(uint64_t ms, Event event) {
    uint64_t us = ms * 1000;
    if (us < fake.now_us) us = fake.now_us;
    fake.events.emplace(us, std::move(event));
}

// Runs every event due by now, including those that due events schedule.
bool run_due_events() {
    bool ran = false;
    while (!fake.events.empty() && fake.events.begin()->first <= fake.now_us) {
        Event event = std::move(fake.events.begin()->second);
        fake.events.erase(fake.events.begin());
        if (event.action) event.action();
        // After com_close nobody reads the port: input goes nowhere (and the
        // ring may already be freed).
        if (ring_limit != nullptr && !fake.closed)
            for (uint8_t b : event.bytes) ring_deposit(b);
        ran = true;
    }
    return ran;
}

void drop_due_input() {
    for (auto it = fake.events.begin(); it != fake.events.end() && it->first <= fake.now_us;) {
        if (it->second.action) {
            it->second.bytes.clear();
            ++it;
        } else {
            it = fake.events.erase(it);
        }
    }
}

}  // namespace

void fake_port_reset(uint8_t* ring) {
    fake = Fake{};
    timer_ticks.store(0);
    abort_flag.store(0);
    breaks_forget();
    ring_start = ring != nullptr ? ring : own_ring;
    ring_limit = ring_start + RING_SIZE - 1;
    modem_lines_at_open = 0;
    carrier_at_open = 0;
    com_flush();
}

uint64_t fake_now_ms() { return fake.now_us / 1000; }
uint64_t fake_now_us() { return fake.now_us; }
uint64_t fake_tick_count() { return fake.ticks; }
uint64_t fake_idle_calls() { return fake.idle_calls; }

void fake_input_at(uint64_t ms, std::vector<uint8_t> bytes) {
    schedule(ms, Event{std::move(bytes), {}});
}

void fake_input_at(uint64_t ms, std::initializer_list<uint8_t> bytes) {
    fake_input_at(ms, std::vector<uint8_t>(bytes));
}

void fake_input_at(uint64_t ms, const std::string& bytes) {
    fake_input_at(ms, std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

void fake_at(uint64_t ms, std::function<void()> action) {
    schedule(ms, Event{{}, std::move(action)});
}

void fake_break_at(uint64_t ms) { fake_at(ms, break_handler); }

void fake_set_msr(uint16_t msr) { fake.msr = msr; }
void fake_set_tx_ready(bool ready) { fake.tx_ready = ready; }

std::vector<uint8_t> fake_output() {
    std::vector<uint8_t> bytes;
    bytes.reserve(fake.output.size());
    for (const FakeOutByte& out : fake.output) bytes.push_back(out.byte);
    return bytes;
}

const std::vector<FakeOutByte>& fake_output_log() { return fake.output; }
void fake_clear_output() { fake.output.clear(); }
void fake_on_output(std::function<void(uint8_t)> peer) { fake.peer = std::move(peer); }
void fake_set_seconds_base(uint32_t base) { fake.seconds_base = base; }
void fake_fail_open(const std::string& error) { fake.open_error = error; }

bool fake_is_open() { return fake.open; }
int fake_open_calls() { return fake.open_calls; }
int fake_close_calls() { return fake.close_calls; }
PortSpec fake_last_open_spec() { return fake.open_spec; }
PortSpec fake_last_close_spec() { return fake.close_spec; }

void cpu_idle() {
    ++fake.idle_calls;
    if (run_due_events()) return;
    uint64_t next_tick = (fake.ticks + 1) * TICK_US;
    uint64_t target = next_tick;
    if (!fake.events.empty() && fake.events.begin()->first < target)
        target = fake.events.begin()->first;
    if (target > TIME_LIMIT_US) {
        std::fprintf(stderr,
                     "fake port: nothing ended the wait within 24 virtual hours "
                     "(timer_ticks %u, abort_flag %u); the test waits forever\n",
                     unsigned(timer_ticks.load()), unsigned(abort_flag.load()));
        std::abort();
    }
    fake.now_us = target;
    run_due_events();
    while ((fake.ticks + 1) * TICK_US <= fake.now_us) {
        ++fake.ticks;
        tick_handler();
    }
}

uint32_t seconds_clock() { return fake.seconds_base + uint32_t(fake.now_us / 1000000); }

void ticks_catch_up() {}

uint16_t port_modem_status() { return fake.msr; }
// One byte at a time, as a UART's holding register takes them: a peer may
// stop the transmitter after any byte.
size_t port_tx_room() { return fake.tx_ready ? 1 : 0; }

void port_tx_put(const uint8_t* bytes, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (!fake.tx_ready) {
            std::fprintf(stderr, "fake port: a byte was put while the transmitter was not ready\n");
            std::abort();
        }
        fake.output.push_back(FakeOutByte{bytes[i], fake_now_ms()});
        if (fake.peer) fake.peer(bytes[i]);
    }
}

void port_tx_push() {}

void port_expect(uint16_t) {}

uint16_t com_open(PortSpec spec) {
    ++fake.open_calls;
    fake.open_spec = spec;
    if (!fake.open_error.empty()) {
        fake.last_error = fake.open_error;
        return 1;
    }
    // What arrived before the port was opened was never received.
    drop_due_input();
    fake.open = true;
    fake.closed = false;
    com_settle();
    return 0;
}

uint16_t com_close(PortSpec spec) {
    ++fake.close_calls;
    fake.close_spec = spec;
    fake.open = false;
    fake.closed = true;
    return 0;
}

const char* com_error() { return fake.last_error.c_str(); }
