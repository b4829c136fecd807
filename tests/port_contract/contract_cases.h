// The port contract (ports/port.h) as every kind must keep it, written
// once and run against each kind by a bench that knows how to open a port
// of its kind and plays the other end of its line: the fake on the virtual
// clock (fake_contract_test.cpp), a pseudo-terminal and each form of the
// network kind on 127.0.0.1 (posix_contract_test.cpp).
//
// The cases drive the port through the line layer where that is how the
// program uses it (com_open, com_read, com_write, com_close), and through
// the kind's own operations where the contract itself is the point. Times
// are read on the host's clock the line runs on: virtual for the fake, the
// monotonic clock for the others. What must not wait is shown by counting
// the waits that blocked (wait_count.h), not by timing it: a busy machine
// makes anything slow, but never makes a call wait that did not. Where the
// clock itself is the point, its bound is loose by an order of magnitude.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/host.h"
#include "serial/com.h"
#include "tests/support/line_reset.h"
#include "tests/support/test_bytes.h"
#include "tests/support/test_host.h"
#include "tests/support/wait_count.h"

// One kind of port and the other end of its line.
class PortBench {
public:
    virtual ~PortBench() = default;
    // The device name KARVEN_COM1 gives the line layer.
    virtual std::string device() = 0;
    // com_open(1, ring) as this kind's other end comes up with it (it
    // accepts, calls, or holds the line); it sends `early` as soon as it
    // can, before the open is complete. Returns what com_open returned.
    virtual uint16_t open(uint8_t* ring, const Bytes& early) = 0;
    // The other end sends data (escaped as its protocol wants).
    virtual void send(const Bytes& data) = 0;
    // The next n bytes of data the other end receives (fewer when no more
    // come within a few seconds).
    virtual Bytes receive(size_t n) = 0;
    // Runs writer while the other end reads n bytes slowly, and returns
    // what it read.
    virtual Bytes receive_slowly(size_t n, const std::function<void()>& writer) = 0;
    // Runs reader while the other end goes away ms after it started.
    virtual void go_away_during(int ms, const std::function<void()>& reader) = 0;
    // From now on the other end takes in only `room` bytes more until it
    // reads (a real one holds what its buffers hold).
    virtual void stop_reading(size_t room) { (void)room; }
    // A name of this kind that cannot be opened now, and the reason given.
    virtual std::pair<std::string, std::string> unopenable() = 0;
    // After com_close: the other end lets the line go, ready for the next
    // open.
    virtual void hang_up() {}
    // The modem lines the other end shows while open (MSR bits).
    virtual uint16_t lines() { return 0; }
    // Why this line cannot show modem lines that the kind would read (a
    // port that has none here, which it has elsewhere); empty where it can.
    virtual std::string lines_not_shown() { return ""; }
};

// The other end of a real line, driven by threads of the test: it reads
// in a thread of its own while the line layer writes, and goes away from
// another while the line layer reads.
class ThreadedBench : public PortBench {
public:
    Bytes receive(size_t n) override { return read_data(n, 0); }

    Bytes receive_slowly(size_t n, const std::function<void()>& writer) override {
        Bytes got;
        std::thread reader([&] { got = read_data(n, 2); });
        writer();
        reader.join();
        return got;
    }

    void go_away_during(int ms, const std::function<void()>& reader) override {
        std::thread away([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            let_go();
        });
        reader();
        away.join();
    }

protected:
    // The next n bytes of data (fewer when none come for a few seconds);
    // pause_ms between reads of at most 4 KB makes a slow reader.
    virtual Bytes read_data(size_t n, int pause_ms) = 0;
    // The other end goes away (hangs up, closes its connection).
    virtual void let_go() = 0;
};

struct BenchMaker {
    std::string name;
    std::function<std::unique_ptr<PortBench>()> make;
};

inline std::string bench_name(const ::testing::TestParamInfo<BenchMaker>& info) {
    return info.param.name;
}

inline void PrintTo(const BenchMaker& maker, std::ostream* out) { *out << maker.name; }

inline double now_ms() { return double(host_now_ns()) / 1e6; }

// Waits of this thread that blocked since the object was made.
class BlockedWaits {
public:
    uint64_t operator()() const { return wait_count().blocked - start; }

private:
    uint64_t start = wait_count().blocked;
};

class PortContract : public ::testing::TestWithParam<BenchMaker> {
protected:
    void SetUp() override {
        line_reset();
        bench = GetParam().make();
        name = bench->device();
        set_environment("KARVEN_COM1", name.c_str());
        for (const PortKind* const* k = port_kinds; *k != nullptr && kind == nullptr; ++k)
            if ((*k)->claims(name.c_str())) kind = *k;
        ASSERT_NE(kind, nullptr) << name;
    }
    void TearDown() override {
        com_close(1);
        bench.reset();
        unset_environment("KARVEN_COM1");
        abort_flag.store(0);
    }

    void open(const Bytes& early = {}) {
        ASSERT_EQ(bench->open(ring.data(), early), 0) << com_error();
    }
    // Both ways, a few bytes each, to show the line works.
    void exchange(const std::string& out, const std::string& in) {
        const Bytes ours = text_bytes(out);
        EXPECT_EQ(com_write(uint16_t(ours.size()), ours.data()), 0);
        EXPECT_EQ(bench->receive(ours.size()), ours);
        bench->send(text_bytes(in));
        Bytes got(in.size());
        EXPECT_EQ(com_read(uint16_t(got.size()), got.data()), in.size());
        EXPECT_EQ(got, text_bytes(in));
    }

    std::unique_ptr<PortBench> bench;
    std::string name;
    const PortKind* kind = nullptr;
    Bytes ring = Bytes(RING_SIZE);
};

TEST_P(PortContract, EveryByteValueGoesBothWaysUnchanged) {
    open();
    const Bytes all = every_byte_value(4);
    EXPECT_EQ(com_write(uint16_t(all.size()), all.data()), 0);
    EXPECT_EQ(bench->receive(all.size()), all);
    bench->send(all);
    Bytes got(all.size());
    EXPECT_EQ(com_read(uint16_t(got.size()), got.data()), all.size());
    EXPECT_EQ(got, all);
}

TEST_P(PortContract, BytesThatArrivedBeforeTheOpenAreNotReceived) {
    open(text_bytes("stale bytes from before\n"));
    bench->send(text_bytes("late"));
    Bytes got(4);
    EXPECT_EQ(com_read(4, got.data()), 4);
    EXPECT_EQ(got, text_bytes("late"));
}

// The writer is held back by the reader and closes the port right after
// its last byte was handed over, as a side does after its cancel: nothing
// handed over is lost on the way.
TEST_P(PortContract, ALongWriteReachesASlowReaderWhole) {
    open();
    const Bytes long_write = every_byte_value(250);  // 64,000 bytes
    const Bytes got = bench->receive_slowly(long_write.size(), [&] {
        EXPECT_EQ(com_write(uint16_t(long_write.size()), long_write.data()), 0);
        EXPECT_EQ(abort_flag.load(), 0);
        com_close(1);
    });
    EXPECT_EQ(got.size(), long_write.size());
    EXPECT_TRUE(got == long_write);
}

// The read under way ends when the other end goes away, not at its
// timeout, and sleeps meanwhile rather than spins; every later step ends
// without waiting, down to the close.
TEST_P(PortContract, TheOtherEndGoingAwayEndsTheReadAtOnce) {
    open();
    constexpr int AWAY_MS = 300;
    const double start = now_ms();
    const double cpu_before = thread_cpu_ms();
    const uint64_t waits_before = wait_count().waits;
    bench->go_away_during(AWAY_MS, [] {
        uint8_t byte = 0;
        EXPECT_EQ(com_read(1, &byte), 0);
    });
    const double waited = now_ms() - start;
    EXPECT_GE(waited, AWAY_MS - 1);
    EXPECT_TRUE(com_port_gone()) << "the read timed out after " << waited << " ms";
    EXPECT_EQ(abort_flag.load(), 0xFFFF);
    // A wait per tick at most (a port with modem lines looks at them every
    // 50 ms), however long the other end took to go.
    EXPECT_LE(wait_count().waits - waits_before, uint64_t(waited / 50) + 10);
    EXPECT_LT(thread_cpu_ms() - cpu_before, 100 + waited / 4) << "over " << waited << " ms";

    abort_flag.store(0);
    const BlockedWaits blocked;
    const Bytes block = every_byte_value(8);
    com_write(uint16_t(block.size()), block.data());
    uint8_t byte = 0;
    EXPECT_EQ(com_read(1, &byte), 0);
    EXPECT_EQ(com_close(1), 0);
    EXPECT_EQ(blocked(), 0u);
    EXPECT_TRUE(abort_flag.load() != 0);
}

// Our last bytes went out; the other end answered and went away before we
// read its answer: the close does not wait for it to go (a system may tell
// of the hang-up only once the bytes before it are read).
TEST_P(PortContract, CloseAfterTheOtherEndAnsweredAndWentAwayDoesNotWait) {
    open();
    const Bytes ours = every_byte_value(1);
    EXPECT_EQ(com_write(uint16_t(ours.size()), ours.data()), 0);
    EXPECT_EQ(bench->receive(ours.size()), ours);
    bench->send(text_bytes("unread answer"));
    bench->go_away_during(0, [] {});
    const double before = now_ms();
    while ((kind->wait(com_port(), host_now_ns() + 100000000, PORT_INPUT, 1) & PORT_INPUT) == 0 &&
           now_ms() - before < 3000) {
    }
    const BlockedWaits blocked;
    EXPECT_EQ(com_close(1), 0);
    EXPECT_EQ(blocked(), 0u);
}

TEST_P(PortContract, APortThatCannotBeOpenedSaysWhy) {
    const auto [device, reason] = bench->unopenable();
    set_environment("KARVEN_COM1", device.c_str());
    EXPECT_EQ(com_open(1, ring.data()), PORT_CANNOT_OPEN);
    EXPECT_EQ(std::string(com_error()), device + ": " + reason);
    EXPECT_FALSE(com_port_gone());
    // The kind itself says the same (once the connection it started, if
    // any, failed), and holds nothing: the port that can be opened opens
    // next.
    char error[512] = "";
    Port* port = kind->open(device.c_str(), error, sizeof error);
    int state = port == nullptr ? -1 : 1;
    for (const double start = now_ms(); state == 1 && now_ms() - start < 3000;)
        if ((state = kind->opening(port)) == 1)
            kind->wait(port, host_now_ns() + 10000000, PORT_INPUT, 1);
    ASSERT_EQ(state, -1);
    EXPECT_EQ(std::string(port == nullptr ? error : kind->error(port)), device + ": " + reason);
    if (port != nullptr) kind->close(port);
    set_environment("KARVEN_COM1", name.c_str());
    open();
    exchange("after the failure", "fine");
}

TEST_P(PortContract, CloseGivesBackAPortThatOpensAgain) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        open();
        exchange("round " + std::to_string(round), "answer " + std::to_string(round));
        EXPECT_EQ(com_close(1), 0);
        EXPECT_FALSE(com_port_gone());
        bench->hang_up();
    }
}

// take and hand_over answer at once: with nothing there, and when the other
// end stopped reading. What hand_over said it took reaches the other end,
// in order, when it reads again, even though the port was closed right
// after (as a cancel's last bytes are).
TEST_P(PortContract, TakeAndHandOverNeverWaitAndWhatTheyTookArrives) {
    open();
    uint8_t scrap[64];
    const BlockedWaits taking;
    EXPECT_EQ(kind->take(com_port(), scrap, sizeof scrap), 0);
    EXPECT_EQ(taking(), 0u);

    bench->stop_reading(100);
    const Bytes chunk = every_byte_value(16);
    Bytes taken;
    long n = 1;
    for (int calls = 0; n > 0 && taken.size() < (64u << 20); ++calls) {
        const BlockedWaits handing_over;
        n = kind->hand_over(com_port(), chunk.data(), chunk.size());
        ASSERT_EQ(handing_over(), 0u) << "call " << calls;
        ASSERT_GE(n, 0);
        ASSERT_LE(size_t(n), chunk.size());
        taken.insert(taken.end(), chunk.begin(), chunk.begin() + n);
    }
    EXPECT_EQ(n, 0) << "the other end never stopped taking bytes";
    const Bytes got = bench->receive_slowly(taken.size(), [] { com_close(1); });
    EXPECT_EQ(got.size(), taken.size());
    EXPECT_TRUE(got == taken);
}

TEST_P(PortContract, WaitEndsByItsDeadlineAndAtOnceForInput) {
    open();
    constexpr int64_t WAIT_NS = 200000000;
    double before = now_ms();
    EXPECT_EQ(kind->wait(com_port(), host_now_ns() + WAIT_NS, PORT_INPUT, 1), 0u);
    const double waited = now_ms() - before;
    EXPECT_GE(waited, 199);
    EXPECT_LT(waited, 2000);

    const BlockedWaits past_deadline;
    EXPECT_EQ(kind->wait(com_port(), host_now_ns() - 1, PORT_INPUT, 1), 0u);
    EXPECT_EQ(past_deadline(), 0u);

    bench->send(text_bytes("x"));
    before = now_ms();
    unsigned seen = 0;
    while (seen == 0 && now_ms() - before < 3000)
        seen = kind->wait(com_port(), host_now_ns() + 5000000000, PORT_INPUT, 1);
    EXPECT_EQ(seen & PORT_INPUT, PORT_INPUT);
    EXPECT_LT(now_ms() - before, 1000);
}

TEST_P(PortContract, PurgeDropsWhatArrived) {
    open();
    bench->send(text_bytes("stale"));
    const double before = now_ms();
    while ((kind->wait(com_port(), host_now_ns() + 100000000, PORT_INPUT, 5) & PORT_INPUT) == 0 &&
           now_ms() - before < 3000) {
    }
    kind->purge(com_port());
    bench->send(text_bytes("fresh"));
    Bytes got(5);
    EXPECT_EQ(com_read(5, got.data()), 5);
    EXPECT_EQ(got, text_bytes("fresh"));
}

TEST_P(PortContract, DescribeNamesTheDevice) {
    open();
    char text[512] = {};
    kind->describe(com_port(), text, sizeof text);
    EXPECT_EQ(std::string(text).rfind(name + ", ", 0), 0u) << text;
    char small[8] = {};
    kind->describe(com_port(), small, sizeof small);
    EXPECT_EQ(std::string(small), name.substr(0, sizeof small - 1));
}

// The lines recorded at open are what the other end shows; a port without
// modem lines shows none, and one with them hands over little at a time so
// that a hold stops it soon.
TEST_P(PortContract, ModemLinesAreThoseOfTheOtherEnd) {
    open();
    const uint16_t shown = bench->lines();
    EXPECT_EQ(kind->modem_lines(com_port()), shown);
    EXPECT_EQ(modem_lines_at_open, shown & (MSR_CTS | MSR_DSR | MSR_DCD));
    EXPECT_EQ(carrier_at_open, shown & MSR_DCD);
    if (kind->has_modem_lines(com_port())) {
        EXPECT_LE(kind->hand_over_size(com_port()), 512u);
    } else {
        EXPECT_EQ(shown, 0);
    }
    if (!bench->lines_not_shown().empty()) GTEST_SKIP() << bench->lines_not_shown();
}
