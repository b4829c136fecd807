// The line logic (receive ring, timed reads, flow-controlled writes) and the
// hardware-neutral steps of com_open, driven through the fake port's virtual
// clock.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "protocol/block.h"
#include "protocol/exchange.h"
#include "screen/screen.h"
#include "serial/com.h"
#include "tests/support/fake_port.h"
#include "tests/support/recording_screen.h"

namespace {

// The fake port's tick in whole microseconds: after the settle wait its clock reads exactly
// COM_SETTLE_TICKS times this, so timeouts measured on it are whole multiples too.
constexpr uint64_t TICK_US = 54925;
constexpr uint64_t TIMEOUT_US = COM_TIMEOUT_TICKS * TICK_US;

// Bytes change with position so that misplaced or dropped bytes show: i*7 alone would repeat every
// 256 bytes, and the i/251 term shifts each later stretch; pattern(3) is 1, 8, 15, and each seed
// gives a chunk content of its own.
std::vector<uint8_t> pattern(size_t n, uint8_t seed = 1) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = uint8_t(seed + i * 7 + i / 251);
    return bytes;
}

// Each test starts from a reset fake port holding this fixture's ring, no recorded screen calls,
// and the status text at STATUS_OKAY, which the write tests compare against.
class Line : public ::testing::Test {
protected:
    void SetUp() override {
        fake_port_reset(ring.data());
        screen_calls().clear();
        transfer_status = TransferStatus{};
        transfer_status.status_text = STATUS_OKAY;
    }

    // A timeout that started at start_us ended now: between 89 and 90 ticks,
    // since the first tick after the start may come at once.
    void expect_timed_out_since(uint64_t start_us) {
        uint64_t waited = fake_now_us() - start_us;
        EXPECT_GT(waited, TIMEOUT_US - TICK_US);
        EXPECT_LE(waited, TIMEOUT_US);
    }

    // Handed to the fake port and com_open as the receive buffer; tests read its slots directly to
    // see where incoming bytes were stored.
    std::vector<uint8_t> ring = std::vector<uint8_t>(RING_SIZE);
};

// ---------------------------------------------------------------- reads

TEST_F(Line, ReadOfZeroReturnsAtOnceAndCopiesNothing) {
    // These bytes are due at once, yet a zero count returns before any idle wait and leaves the
    // destination untouched.
    fake_input_at(0, {1, 2, 3});
    uint8_t dst[4] = {9, 9, 9, 9};
    EXPECT_EQ(com_read(0, dst), 0);
    EXPECT_EQ(fake_idle_calls(), 0u);
    EXPECT_EQ(dst[0], 9);
}

TEST_F(Line, ReadWithNothingArrivingTimesOutAfterNinetyTicks) {
    uint8_t dst[8];
    std::memset(dst, 0x5A, sizeof dst);
    fake_at(1000, [] {});  // an unrelated wake-up does not end or re-arm the wait
    EXPECT_EQ(com_read(8, dst), 0);
    // Nothing arrived, so the wait ran its whole course from time 0 and wrote no byte of the
    // destination.
    expect_timed_out_since(0);
    for (uint8_t b : dst) EXPECT_EQ(b, 0x5A);
}

TEST_F(Line, ReadTimeoutIsReArmedByEveryChunk) {
    struct Case {
        const char* name;
        std::vector<std::pair<uint64_t, size_t>> arrivals;  // ms, byte count
        uint16_t count;
        uint16_t expect;
        uint64_t ends_ms;  // 0: ends by timeout after the last arrival
    };
    const Case cases[] = {
        {"4 waiting, 6 after 3 s", {{0, 4}, {3000, 6}}, 10, 10, 3000},
        {"chunks 4.5 s apart", {{0, 2}, {4500, 2}, {9000, 2}, {13500, 2}}, 8, 8, 13500},
        {"stops part-way", {{0, 3}, {1000, 2}}, 10, 5, 0},
        {"gap longer than the timeout", {{0, 3}, {6000, 7}}, 10, 3, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake_port_reset(ring.data());
        uint8_t seed = 1;
        std::vector<uint8_t> sent;
        uint64_t last_ms = 0;
        for (auto [ms, n] : c.arrivals) {
            std::vector<uint8_t> chunk = pattern(n, seed++);
            fake_input_at(ms, chunk);
            // A case that ends by timeout expects only the chunks before 5 s: the timeout is
            // shorter, so a later chunk, as in the 6 s gap, comes after the read gave up; last_ms
            // is where that final countdown began.
            if (ms < 5000 || c.ends_ms != 0) {
                sent.insert(sent.end(), chunk.begin(), chunk.end());
                last_ms = ms;
            }
        }
        std::vector<uint8_t> dst(c.count, 0xEE);
        ASSERT_EQ(com_read(c.count, dst.data()), c.expect);
        EXPECT_TRUE(std::equal(dst.begin(), dst.begin() + c.expect, sent.begin()));
        for (size_t i = c.expect; i < dst.size(); ++i) EXPECT_EQ(dst[i], 0xEE);
        // A read that fills its count returns the moment the last needed chunk lands, so the clock
        // stands at that arrival, for example 13500 ms for four chunks 4.5 s apart.
        if (c.ends_ms != 0)
            EXPECT_EQ(fake_now_ms(), c.ends_ms);
        else
            expect_timed_out_since(last_ms * 1000);
    }
}

// Lets the idle wait deliver everything due by ms, without reading.
void idle_until(uint64_t ms) {
    // The empty event gives the idle loop a wake-up at exactly ms, and the loop keeps idling until
    // the virtual clock reaches it.
    fake_at(ms, [] {});
    while (fake_now_ms() < ms) cpu_idle();
}

TEST_F(Line, PartialReadLeavesTheRestWaitingWithoutAReset) {
    std::vector<uint8_t> in = pattern(100);
    fake_input_at(0, in);
    uint8_t two[2];
    ASSERT_EQ(com_read(2, two), 2);
    EXPECT_EQ(two[0], in[0]);
    EXPECT_EQ(two[1], in[1]);
    // The next byte received lands behind the 98 still waiting.
    fake_input_at(10, {0xAB});
    idle_until(10);
    // The ring is not rewound while bytes still wait, so the new byte sits after all 100 first
    // bytes, at index 100.
    EXPECT_EQ(ring[100], 0xAB);
    uint8_t rest[99];
    ASSERT_EQ(com_read(99, rest), 99);
    EXPECT_TRUE(std::equal(rest, rest + 98, in.begin() + 2));
    EXPECT_EQ(rest[98], 0xAB);
}

TEST_F(Line, TakingTheLastWaitingByteResetsTheRing) {
    // Reading all three waiting bytes empties the ring, so the byte due at 100 ms is stored from
    // slot 0 again.
    fake_input_at(0, {1, 2, 3});
    fake_input_at(100, {0x77});
    uint8_t dst[3];
    ASSERT_EQ(com_read(3, dst), 3);
    uint8_t next = 0;
    ASSERT_EQ(com_read(1, &next), 1);
    EXPECT_EQ(next, 0x77);
    EXPECT_EQ(ring[0], 0x77);
}

TEST_F(Line, OverflowKeepsTheFirstBytesUpToTheLimit) {
    std::vector<uint8_t> in = pattern(9300);
    fake_input_at(0, in);
    idle_until(1);  // the bytes come in before anybody reads
    std::vector<uint8_t> dst(9300, 0);
    uint64_t start = fake_now_us();
    // Of 9300 bytes only RING_SIZE - 1 are handed out; the read asked for more, so it then waits
    // out a timeout.
    ASSERT_EQ(com_read(9300, dst.data()), RING_SIZE - 1);
    expect_timed_out_since(start);
    EXPECT_TRUE(std::equal(dst.begin(), dst.begin() + RING_SIZE - 1, in.begin()));
    // The last slot took every byte past the limit; it is never handed out.
    EXPECT_EQ(ring[RING_SIZE - 1], in.back());
}

// The ring rewinds only when emptied: 2500 of the first 5000 bytes stay waiting, so the second
// 5000 stack behind them and storing stops at the limit, giving 2500 + got == RING_SIZE - 1.
TEST_F(Line, AReaderThatNeverCatchesUpMeetsTheLimitAfter9215Bytes) {
    std::vector<uint8_t> in = pattern(10000);
    fake_input_at(0, std::vector<uint8_t>(in.begin(), in.begin() + 5000));
    std::vector<uint8_t> dst(10000, 0);
    ASSERT_EQ(com_read(2500, dst.data()), 2500);
    fake_input_at(100, std::vector<uint8_t>(in.begin() + 5000, in.end()));
    idle_until(100);
    uint16_t got = com_read(9216, dst.data() + 2500);
    EXPECT_EQ(2500 + got, RING_SIZE - 1);
    EXPECT_TRUE(std::equal(dst.begin(), dst.begin() + RING_SIZE - 1, in.begin()));
}

TEST_F(Line, DrainReadReturnsOnlyAfterTheLineIsSilent) {
    size_t total = 0;
    for (uint64_t ms = 0; ms <= 20000; ms += 2000) {
        fake_input_at(ms, pattern(300, uint8_t(ms / 1000)));
        total += 300;
    }
    std::vector<uint8_t> dst(9216);
    // Eleven chunks of 300 bytes arrive 2 s apart, 3300 in all; each re-arms the countdown, so the
    // read ends only a timeout after the chunk at 20 s.
    EXPECT_EQ(com_read(9216, dst.data()), total);
    expect_timed_out_since(20000 * 1000);
}

TEST_F(Line, DrainReadEndsAtOnceWhenFull) {
    fake_input_at(0, pattern(5000));
    fake_input_at(3000, pattern(4216));
    std::vector<uint8_t> dst(9216);
    // 5000 bytes at 0 ms and 4216 at 3 s make exactly the 9216 asked for, so the read returns at 3
    // s without waiting for a timeout.
    EXPECT_EQ(com_read(9216, dst.data()), 9216);
    EXPECT_EQ(fake_now_ms(), 3000u);
}

TEST_F(Line, FlushDropsWhatWaitsButNotWhatComesAfter) {
    fake_input_at(0, {1, 2, 3, 4});
    idle_until(1);
    // Drops the four stored bytes and rewinds, so the bytes due at 50 ms land at ring[0]; the read
    // of four then returns two once its timeout runs out.
    com_flush();
    fake_input_at(50, {9, 8});
    uint8_t dst[4] = {};
    EXPECT_EQ(com_read(4, dst), 2);
    EXPECT_EQ(dst[0], 9);
    EXPECT_EQ(dst[1], 8);
    EXPECT_EQ(ring[0], 9);
}

TEST_F(Line, UserBreakEndsALongReadWithTheBytesSoFar) {
    fake_input_at(500, pattern(40));
    fake_break_at(2000);
    fake_input_at(2500, pattern(40));
    std::vector<uint8_t> dst(9216);
    // The break at 2 s ends the read with the 40 bytes of 500 ms, sets abort_flag to 0xFFFF, and
    // leaves the chunk due at 2.5 s unread.
    EXPECT_EQ(com_read(9216, dst.data()), 40);
    EXPECT_EQ(fake_now_ms(), 2000u);
    EXPECT_EQ(abort_flag.load(), 0xFFFF);
}

// A stop under way (a user break, a carrier change) ends every read at
// once: the one it falls in, and the reads that follow it (a drain after a
// broken block would otherwise arm the countdown again and wait it out).
TEST_F(Line, ReadsEndAtOnceWhileAStopIsUnderWay) {
    fake_input_at(300, {1});
    fake_break_at(1000);
    uint8_t dst[9216];
    EXPECT_EQ(com_read(2, dst), 1);
    EXPECT_EQ(fake_now_ms(), 1000u);
    fake_input_at(1100, {2, 3});
    // abort_flag is still set from the break, so this read returns 0 at once even though two bytes
    // are due at 1100 ms.
    EXPECT_EQ(com_read(9216, dst), 0);
    EXPECT_EQ(fake_now_ms(), 1000u) << "the read after the break waited";
    abort_flag.store(0);
}

// ---------------------------------------------------------------- ticks

TEST_F(Line, TickCountsDownToZeroAndStays) {
    timer_ticks.store(2);
    tick_handler();
    tick_handler();
    tick_handler();
    // From 2, three ticks leave 0 rather than a wrapped value.
    EXPECT_EQ(timer_ticks.load(), 0);
    timer_ticks.store(7);
    break_handler();
    tick_handler();
    // One tick alone would leave 6: the 0 shows that break_handler cleared the countdown as well
    // as setting abort_flag.
    EXPECT_EQ(timer_ticks.load(), 0);
    EXPECT_EQ(abort_flag.load(), 0xFFFF);
}

// ---------------------------------------------------------------- writes

struct WriteFixture : Line {
    // Status texts shown, in order.
    std::vector<const char*> shown() {
        std::vector<const char*> texts;
        for (const ScreenCall& call : screen_calls()) {
            // Every screen call made during a write must be a status text change; anything else
            // fails the test.
            EXPECT_EQ(call.event, SCREEN_STATUS_TEXT);
            texts.push_back(call.record.status_text);
        }
        return texts;
    }
    void open_with_msr(uint16_t msr) {
        // The MSR is set before com_open so that the lines it records at open are these; the
        // screen calls made by the open are cleared so that only the write's texts are checked.
        fake_set_msr(msr);
        ASSERT_EQ(com_open(1, ring.data()), 0);
        screen_calls().clear();
    }
};

TEST_F(WriteFixture, WritesEveryByteInOrder) {
    open_with_msr(MSR_CTS | MSR_DSR | MSR_DCD);
    std::vector<uint8_t> block = pattern(3000);
    EXPECT_EQ(com_write(uint16_t(block.size()), block.data()), 0);
    // All 3000 bytes go out in order and, with every line steady, no status text is shown.
    EXPECT_EQ(fake_output(), block);
    EXPECT_TRUE(screen_calls().empty());
    EXPECT_EQ(transfer_status.status_text, STATUS_OKAY);
}

TEST_F(WriteFixture, WriteOfZeroOrWithAbortSetSendsNothing) {
    uint8_t byte = 0x18;
    EXPECT_EQ(com_write(0, &byte), 0);
    abort_flag.store(0xFFFF);
    EXPECT_EQ(com_write(1, &byte), 0);
    EXPECT_TRUE(fake_output().empty());
    EXPECT_TRUE(screen_calls().empty());
}

TEST_F(WriteFixture, ModemLinesRecordedAtOpenIgnoreRing) {
    open_with_msr(0xFF);
    EXPECT_EQ(modem_lines_at_open, 0xB0);
    EXPECT_EQ(carrier_at_open, 0x80);
    // RI and the change bits going off later hold nothing.
    fake_set_msr(0xB0);
    uint8_t b[3] = {1, 2, 3};
    // The lines now equal those kept at open, so nothing holds and no text is shown.
    EXPECT_EQ(com_write(3, b), 0);
    EXPECT_EQ(fake_output().size(), 3u);
    EXPECT_TRUE(screen_calls().empty());
}

// The line changes after the given number of bytes went out; a later action
// may change it again.
struct FlowCase {
    const char* name;
    uint16_t msr_at_open;
    size_t change_after;  // bytes sent before the change
    uint16_t msr_changed;
    uint64_t restore_after_ms;  // 0: never
    // 7 is what the write returns when the carrier changed; such a case also expects abort_flag at
    // 0xFFFF.
    uint16_t expect_result;
    size_t expect_sent;
    std::vector<const char*> expect_shown;
    const char* expect_text_after;
};

TEST_F(WriteFixture, FlowControlAndCarrierWatch) {
    const uint16_t ALL = MSR_CTS | MSR_DSR | MSR_DCD;
    // CTS or DSR leaving their state at open holds the write with STATUS_FLOW until they return,
    // however long that takes, then shows STATUS_OKAY; the case with lines off at open shows that
    // CTS coming on holds too. Any change of DCD ends the write with 7 after change_after bytes,
    // showing no text.
    const FlowCase cases[] = {
        {"CTS drops and comes back",
         ALL,
         3,
         MSR_DSR | MSR_DCD,
         1500,
         0,
         10,
         {STATUS_FLOW, STATUS_OKAY},
         STATUS_OKAY},
        {"DSR drops and comes back",
         ALL,
         5,
         MSR_CTS | MSR_DCD,
         200,
         0,
         10,
         {STATUS_FLOW, STATUS_OKAY},
         STATUS_OKAY},
        {"hold longer than the timeout",
         ALL,
         4,
         MSR_DCD,
         9000,
         0,
         10,
         {STATUS_FLOW, STATUS_OKAY},
         STATUS_OKAY},
        {"lines off at open, CTS comes on",
         0,
         2,
         MSR_CTS,
         700,
         0,
         10,
         {STATUS_FLOW, STATUS_OKAY},
         STATUS_OKAY},
        {"DCD drops", ALL, 4, MSR_CTS | MSR_DSR, 0, 7, 4, {}, STATUS_OKAY},
        {"DCD comes on", MSR_CTS, 6, MSR_CTS | MSR_DCD, 0, 7, 6, {}, STATUS_OKAY},
    };
    for (const FlowCase& c : cases) {
        SCOPED_TRACE(c.name);
        fake_port_reset(ring.data());
        transfer_status.status_text = STATUS_OKAY;
        open_with_msr(c.msr_at_open);
        // Once exactly change_after bytes have gone out, the lines change and, if the case
        // restores them, go back to their state at open restore_after_ms later.
        fake_on_output([&c](uint8_t) {
            if (fake_output().size() != c.change_after) return;
            fake_set_msr(c.msr_changed);
            if (c.restore_after_ms != 0)
                fake_at(fake_now_ms() + c.restore_after_ms, [&c] { fake_set_msr(c.msr_at_open); });
        });
        std::vector<uint8_t> bytes = pattern(10);
        EXPECT_EQ(com_write(10, bytes.data()), c.expect_result);
        std::vector<uint8_t> out = fake_output();
        ASSERT_EQ(out.size(), c.expect_sent);
        EXPECT_TRUE(std::equal(out.begin(), out.end(), bytes.begin()));
        EXPECT_EQ(shown(), c.expect_shown);
        EXPECT_EQ(transfer_status.status_text, c.expect_text_after);
        EXPECT_EQ(abort_flag.load(), c.expect_result == 7 ? 0xFFFF : 0);
        if (c.restore_after_ms != 0) {
            const auto& log = fake_output_log();
            // Nothing went out during the hold: the byte after the change left at least
            // restore_after_ms after the byte before it.
            EXPECT_GE(log[c.change_after].ms - log[c.change_after - 1].ms, c.restore_after_ms);
        }
    }
}

TEST_F(WriteFixture, CarrierChangeDuringAHoldKeepsTheFlowText) {
    open_with_msr(MSR_CTS | MSR_DCD);
    fake_on_output([](uint8_t) {
        // After two bytes CTS drops and a hold begins; at 3 s the carrier drops too, which ends
        // the write with 7 while the flow text stays shown.
        if (fake_output().size() == 2) fake_set_msr(MSR_DCD);
    });
    fake_at(3000, [] { fake_set_msr(0); });
    uint8_t bytes[5] = {1, 2, 3, 4, 5};
    EXPECT_EQ(com_write(5, bytes), 7);
    EXPECT_EQ(fake_output().size(), 2u);
    EXPECT_EQ(shown(), std::vector<const char*>{STATUS_FLOW});
    EXPECT_EQ(transfer_status.status_text, STATUS_FLOW);
    EXPECT_EQ(abort_flag.load(), 0xFFFF);
}

TEST_F(WriteFixture, UserBreakEndsAHoldThatNeverEnds) {
    open_with_msr(MSR_CTS | MSR_DSR);
    fake_on_output([](uint8_t) {
        if (fake_output().size() == 1) fake_set_msr(MSR_DSR);
    });
    // DSR alone after one byte keeps the hold for good; only this break at 60 s ends it, with
    // result 0 and the text back at STATUS_OKAY.
    fake_break_at(60000);
    uint8_t bytes[4] = {1, 2, 3, 4};
    EXPECT_EQ(com_write(4, bytes), 0);
    EXPECT_EQ(fake_now_ms(), 60000u);
    EXPECT_EQ(fake_output().size(), 1u);
    EXPECT_EQ(abort_flag.load(), 0xFFFF);
    EXPECT_EQ(shown(), (std::vector<const char*>{STATUS_FLOW, STATUS_OKAY}));
    // Each pass of the hold waits for the next tick, it does not spin.
    EXPECT_LE(fake_idle_calls(), 60000 / 54 + 20);
}

TEST_F(WriteFixture, AfterAUserBreakAHeldLineDoesNotHoldTheCancel) {
    open_with_msr(MSR_CTS | MSR_DSR);
    fake_on_output([](uint8_t) {
        if (fake_output().size() == 1) fake_set_msr(MSR_DSR);
    });
    fake_break_at(60000);
    uint8_t bytes[4] = {1, 2, 3, 4};
    EXPECT_EQ(com_write(4, bytes), 0);
    // The cancel clears abort_flag and tries its six CAN bytes: the line
    // still holds, and none of them waits for another break.
    cancel_transfer();
    // The clock has not moved: the cancel gave up on the held line without waiting.
    EXPECT_EQ(fake_now_ms(), 60000u);
    EXPECT_EQ(fake_output().size(), 1u);
    EXPECT_EQ(abort_flag.load(), 0);
}

// A CTS drop that falls between the look before the cancel's last CAN and
// the look before its hand-over leaves that byte with us at the close: the
// close waits for the hold to lift, so all six reach the other side.
TEST_F(WriteFixture, TheCloseWaitsForTheLastBytesTheLinesHold) {
    constexpr uint16_t ALL = MSR_CTS | MSR_DSR | MSR_DCD;
    constexpr uint64_t HOLD_ENDS_MS = 1000;
    fake_watch_lines(true);
    open_with_msr(ALL);
    fake_on_output([](uint8_t) {
        if (fake_output().size() != 5) return;
        fake_set_msr_after_next_look(ALL & ~MSR_CTS);
        fake_at(fake_now_ms() + HOLD_ENDS_MS, [] { fake_set_msr(ALL); });
    });
    cancel_transfer();
    ASSERT_EQ(fake_output().size(), 5u) << "no byte was left for the close";
    EXPECT_EQ(com_close(1), 0);
    EXPECT_EQ(fake_output(), std::vector<uint8_t>(6, CAN));
    // The last CAN left only once the hold had ended at 1000 ms.
    EXPECT_GE(fake_output_log().back().ms, HOLD_ENDS_MS);
}

TEST_F(WriteFixture, TransmitterNeverReadyTimesOut) {
    fake_set_tx_ready(false);
    uint8_t bytes[3] = {1, 2, 3};
    // The transmitter never becomes ready, so the write gives up a full timeout after time 0,
    // having sent nothing, and returns 0.
    EXPECT_EQ(com_write(3, bytes), 0);
    expect_timed_out_since(0);
    EXPECT_TRUE(fake_output().empty());
}

TEST_F(WriteFixture, TransmitterTimeoutCountsFromThePreviousByte) {
    // Ready again after 3 s each time: every byte makes it.
    fake_on_output([](uint8_t) {
        fake_set_tx_ready(false);
        fake_at(fake_now_ms() + 3000, [] { fake_set_tx_ready(true); });
    });
    uint8_t bytes[4] = {1, 2, 3, 4};
    EXPECT_EQ(com_write(4, bytes), 0);
    EXPECT_EQ(fake_output().size(), 4u);
    // The bytes leave at 0, 3, 6 and 9 s: each 3 s wait is under the timeout, counted from the
    // byte before, even though the whole write takes 9 s.
    EXPECT_EQ(fake_now_ms(), 9000u);
}

TEST_F(WriteFixture, TransmitterNotReadyAfterALongHoldEndsTheCall) {
    open_with_msr(MSR_CTS);
    fake_on_output([](uint8_t) {
        if (fake_output().size() == 2) {
            fake_set_msr(0);
            fake_set_tx_ready(false);
        }
    });
    fake_at(7000, [] { fake_set_msr(MSR_CTS); });
    uint8_t bytes[4] = {1, 2, 3, 4};
    EXPECT_EQ(com_write(4, bytes), 0);
    EXPECT_EQ(fake_output().size(), 2u);
    // The hold lasted until 7 s while the transmitter was not ready; the write ends within one
    // tick of the lines coming back, so the transmitter's countdown ran during the hold and is not
    // started afresh.
    EXPECT_LE(fake_now_us(), 7000 * 1000 + TICK_US);
    EXPECT_EQ(shown(), (std::vector<const char*>{STATUS_FLOW, STATUS_OKAY}));
}

TEST_F(WriteFixture, UserBreakDuringAWriteStopsBeforeTheNextByte) {
    fake_on_output([](uint8_t) {
        if (fake_output().size() == 3) {
            fake_set_tx_ready(false);
            // The break falls 100 ms into a transmitter wait; the write stops with three bytes
            // sent, although the transmitter is ready again at 200 ms.
            fake_break_at(fake_now_ms() + 100);
            fake_at(fake_now_ms() + 200, [] { fake_set_tx_ready(true); });
        }
    });
    uint8_t bytes[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(com_write(6, bytes), 0);
    EXPECT_EQ(fake_output().size(), 3u);
}

// ---------------------------------------------------------------- open

TEST_F(Line, OpenWaitsNineTicksAndDropsWhatArrivedMeanwhile) {
    fake_input_at(0, {0x41});     // before the port was opened
    fake_input_at(200, {0x42});   // while the line settles
    fake_input_at(1000, {0x43});  // after
    // The bytes due at 0 and 200 ms come before the settle wait of COM_SETTLE_TICKS ticks ends and
    // are dropped; the byte at 1000 ms comes after it and is the only one read.
    ASSERT_EQ(com_open(2, ring.data()), 0);
    EXPECT_EQ(fake_tick_count(), COM_SETTLE_TICKS);
    EXPECT_EQ(fake_now_us(), COM_SETTLE_TICKS * TICK_US);
    uint8_t dst[3] = {};
    EXPECT_EQ(com_read(3, dst), 1);
    EXPECT_EQ(dst[0], 0x43);
    // The ring's limit is its last slot, which takes overflowing bytes and is never handed out.
    EXPECT_EQ(ring_limit, ring.data() + RING_SIZE - 1);
    EXPECT_EQ(abort_flag.load(), 0);
}

TEST_F(Line, UserBreakEndsTheSettleWaitAndOpenStillSucceeds) {
    fake_break_at(100);
    // A break at 100 ms cuts the settle wait short; the open still succeeds, the port stays open
    // and abort_flag stays set.
    ASSERT_EQ(com_open(1, ring.data()), 0);
    EXPECT_EQ(fake_now_ms(), 100u);
    EXPECT_EQ(abort_flag.load(), 0xFFFF);
    EXPECT_TRUE(fake_is_open());
}

TEST_F(Line, PortThatCannotBeOpenedIsReported) {
    fake_fail_open("/dev/ttyS0: Permission denied");
    EXPECT_NE(com_open(1, ring.data()), 0);
    EXPECT_STREQ(com_error(), "/dev/ttyS0: Permission denied");
    EXPECT_FALSE(fake_is_open());
    // A failed open reports its error text and does no settle wait; closing that port afterwards
    // still returns 0.
    EXPECT_EQ(fake_now_ms(), 0u);
    EXPECT_EQ(com_close(1), 0);
}

}  // namespace
