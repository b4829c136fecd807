// Handshake and block exchange against the fake port's virtual clock.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "protocol/block.h"
#include "protocol/exchange.h"
#include "screen/plain.h"
#include "screen/screen.h"
#include "serial/com.h"
#include "tests/support/fake_port.h"
#include "tests/support/recording_screen.h"

namespace {

constexpr uint64_t TICK_US = 54925;
constexpr uint64_t TIMEOUT_MS = COM_TIMEOUT_TICKS * TICK_US / 1000;

std::vector<uint8_t> repeat(uint8_t byte, size_t n) { return std::vector<uint8_t>(n, byte); }

size_t count_byte(const std::vector<uint8_t>& bytes, uint8_t b) {
    size_t n = 0;
    for (uint8_t x : bytes) n += x == b;
    return n;
}

bool ends_with_cancel(const std::vector<uint8_t>& out) {
    return out.size() >= 6 && std::vector<uint8_t>(out.end() - 6, out.end()) == repeat(CAN, 6);
}

class Exchange : public ::testing::Test {
protected:
    void SetUp() override {
        fake_port_reset();
        screen_calls().clear();
        transfer_status = TransferStatus{};
        transfer_status.status_text = STATUS_OKAY;
    }
    void TearDown() override { EXPECT_EQ(abort_flag.load(), 0) << "abort_flag left set"; }
};

// ----------------------------------------------------------- handshake

TEST_F(Exchange, PeerStartingThirtySecondsLaterMeetsAtItsFirstNak) {
    // The peer comes up at 30 s, flushes what it heard before, and answers
    // the first NAK it reads with ACK.
    fake_on_output([](uint8_t b) {
        if (b == NAK && fake_now_ms() >= 30000) fake_input_at(fake_now_ms() + 1, {ACK});
    });
    EXPECT_EQ(synchronize(), RESULT_OK);
    std::vector<uint8_t> out = fake_output();
    EXPECT_EQ(out, repeat(NAK, out.size()));
    // One at once, then one after each silent timeout.
    EXPECT_EQ(out.size(), size_t(30000 / TIMEOUT_MS + 2));
    EXPECT_GE(fake_now_ms(), 30000u);
    EXPECT_LT(fake_now_ms(), 30000 + TIMEOUT_MS + 100);
}

// While it waits, the handshake says so with the port it waits on, and the
// plain lines repeat it every half minute with how long it has been.
TEST_F(Exchange, AWaitIsSaidAtOnceAndThenEveryHalfMinute) {
    transfer_status.port_note = "the other side on COM1 (/dev/ttyS0)";
    fake_on_output([](uint8_t b) {
        if (b == NAK && fake_now_ms() >= 100000) fake_input_at(fake_now_ms() + 1, {ACK});
    });
    screen_also() = plain_event;
    testing::internal::CaptureStderr();
    EXPECT_EQ(synchronize(), RESULT_OK);
    const std::string said = testing::internal::GetCapturedStderr();
    screen_also() = nullptr;
    // The passes fall a read timeout apart; each half minute is said at the
    // first pass after it.
    auto at_pass_after = [](uint64_t ms) {
        return (ms + TIMEOUT_MS - 1) / TIMEOUT_MS * TIMEOUT_MS;
    };
    std::string expected = "karven: Waiting for the other side on COM1 (/dev/ttyS0)\n";
    for (uint64_t due : {30000, 60000, 90000})
        expected += "karven: Still waiting for the other side on COM1 (/dev/ttyS0), " +
                    time_spent(int64_t(at_pass_after(due) / 1000)) + " so far\n";
    EXPECT_EQ(said, expected);
    EXPECT_EQ(count_screen_calls(SCREEN_WAITING), int(100000 / TIMEOUT_MS + 2));
}

TEST_F(Exchange, NakAlreadyWaitingIsAnsweredAtOnce) {
    // The waiting peer's NAKs in the ring: one ACK at once ends the
    // handshake, and nothing of them is left to be read later.
    for (int i = 0; i < 3; ++i) ring_deposit(NAK);
    EXPECT_EQ(synchronize(), RESULT_OK);
    EXPECT_EQ(fake_output(), std::vector<uint8_t>{ACK});
    EXPECT_EQ(fake_now_ms(), 0u);
    uint8_t left = 0;
    EXPECT_EQ(com_read(1, &left), 0);
}

TEST_F(Exchange, ASideThatHeardNothingSpeaksFirst) {
    // The peer has waited since long ago and answers the first NAK it reads.
    fake_on_output([](uint8_t b) {
        if (b == NAK) fake_input_at(fake_now_ms() + 3, {ACK});
    });
    EXPECT_EQ(synchronize(), RESULT_OK);
    EXPECT_EQ(fake_output(), std::vector<uint8_t>{NAK});
    EXPECT_LT(fake_now_ms(), 100u);
}

TEST_F(Exchange, HandshakeAnswersStrayBytesWithNakAndEndsOnCancel) {
    fake_input_at(100, {'x'});
    fake_input_at(200, repeat(CAN, 1));
    EXPECT_EQ(synchronize(), RESULT_FAILED);
    std::vector<uint8_t> out = fake_output();
    ASSERT_EQ(out.size(), 8u);
    EXPECT_EQ(out[0], NAK);  // spoken first
    EXPECT_EQ(out[1], NAK);  // the answer to 'x'
    EXPECT_TRUE(ends_with_cancel(out));
}

TEST_F(Exchange, UserBreakEndsTheHandshake) {
    fake_break_at(7000);
    EXPECT_EQ(synchronize(), RESULT_FAILED);
    std::vector<uint8_t> out = fake_output();
    EXPECT_TRUE(ends_with_cancel(out));
    EXPECT_EQ(count_byte(out, NAK),
              2u);  // spoken first, and after the one timeout before the break
    EXPECT_LT(fake_now_ms(), 7000 + 100u);
}

TEST_F(Exchange, SenderHandshakeKeepsWhatArrivesDuringItsPause) {
    fake_input_at(10, {ACK});
    fake_input_at(100, {'q'});  // during the 5-tick pause
    EXPECT_EQ(sender_synchronize(), RESULT_OK);
    EXPECT_GE(fake_now_ms(), 10 + 4 * TICK_US / 1000);
    uint8_t got = 0;
    EXPECT_EQ(com_read(1, &got), 1);
    EXPECT_EQ(got, 'q');
}

TEST_F(Exchange, ReceiverDropsTheAckOfCrossedNaks) {
    // Both sides timed out together: the sender's NAK and its ACK to ours
    // arrive back to back; the first block follows after the sender's pause.
    fake_input_at(4900, {NAK, ACK});
    fake_input_at(4960, {ACK});
    fake_input_at(4900 + 5 * TICK_US / 1000, {0x09, 0x00});
    EXPECT_EQ(receiver_synchronize(), RESULT_OK);
    EXPECT_EQ(fake_output(), (std::vector<uint8_t>{NAK, ACK}));
    uint8_t length[2] = {0, 0};
    EXPECT_EQ(com_read(2, length), 2);
    EXPECT_EQ(length[0], 0x09);
    EXPECT_EQ(length[1], 0x00);
}

TEST_F(Exchange, ReceiverHandshakeFailsLikeTheHandshake) {
    fake_input_at(100, repeat(CAN, 6));
    EXPECT_EQ(receiver_synchronize(), RESULT_FAILED);
    EXPECT_TRUE(ends_with_cancel(fake_output()));
}

// ----------------------------------------------------------- send_block

const std::vector<uint8_t> BLOCK = {9, 0, 1, 1, 'a', 'b', 'c', 0x17, 0x30};

// Replies to each complete copy of the block, in order.
void reply_to_copies(std::vector<uint8_t> replies) {
    auto sent = std::make_shared<size_t>(0);
    auto list = std::make_shared<std::vector<uint8_t>>(std::move(replies));
    fake_on_output([sent, list](uint8_t) {
        size_t n = ++*sent;
        if (n % BLOCK.size() != 0) return;
        size_t copy = n / BLOCK.size() - 1;
        if (copy < list->size()) fake_input_at(fake_now_ms() + 2, {(*list)[copy]});
    });
}

struct Adaptation {
    uint16_t before;
    uint16_t ack_attempt;
    uint16_t after;
};

class SendBlockAdaptation : public Exchange, public ::testing::WithParamInterface<Adaptation> {};

TEST_P(SendBlockAdaptation, LengthFollowsTheAttemptOfTheAck) {
    const Adaptation& c = GetParam();
    transfer_status.length = c.before;
    std::vector<uint8_t> replies(c.ack_attempt - 1, NAK);
    replies.push_back(ACK);
    reply_to_copies(replies);
    EXPECT_EQ(send_block(uint16_t(BLOCK.size()), &transfer_status, BLOCK.data()), RESULT_OK);
    EXPECT_EQ(transfer_status.length, c.after);
    EXPECT_EQ(transfer_status.status_text, STATUS_OKAY);
    EXPECT_EQ(fake_output().size(), BLOCK.size() * c.ack_attempt);
    // One update per failed attempt, each showing "Retry".
    EXPECT_EQ(count_screen_calls(SCREEN_UPDATE), c.ack_attempt - 1);
    for (const auto& e : screen_calls()) EXPECT_EQ(e.record.status_text, STATUS_RETRY);
}

INSTANTIATE_TEST_SUITE_P(Table, SendBlockAdaptation,
                         ::testing::Values(Adaptation{512, 1, 1024}, Adaptation{7680, 1, 8192},
                                           Adaptation{7800, 1, 8192}, Adaptation{8192, 1, 8192},
                                           Adaptation{8192, 2, 8192}, Adaptation{8192, 3, 4096},
                                           Adaptation{8192, 10, 910}, Adaptation{100, 3, 64},
                                           Adaptation{100, 2, 100}, Adaptation{64, 4, 64}));

TEST(BlockLength, CleanLineReachesTheLargestAtTheSixteenthBlock) {
    uint16_t length = 512;
    int block = 1;
    while (length < BLOCK_LENGTH_MAX) {
        length = adapt_block_length(length, 1);
        ++block;
    }
    EXPECT_EQ(block, 16);
}

// A byte that is neither ACK, NAK nor CAN is no reply (a kernel message on
// a board's console): the ACK behind it ends the block at its first copy.
TEST_F(Exchange, StrayReplyBytesArePassedOver) {
    transfer_status.length = 512;
    auto sent = std::make_shared<size_t>(0);
    fake_on_output([sent](uint8_t) {
        if (++*sent == BLOCK.size()) fake_input_at(fake_now_ms() + 2, {0x41, 0x20, ACK});
    });
    EXPECT_EQ(send_block(uint16_t(BLOCK.size()), &transfer_status, BLOCK.data()), RESULT_OK);
    EXPECT_EQ(fake_output(), BLOCK);
    EXPECT_EQ(count_screen_calls(SCREEN_UPDATE), 0);
    EXPECT_EQ(transfer_status.length, 1024);  // an ACK at the first attempt
}

TEST_F(Exchange, SilenceAndZeroBytesAreNoAttempts) {
    transfer_status.length = 512;
    fake_input_at(20000, {0, 0, 0});
    fake_input_at(60000, {0, ACK});
    EXPECT_EQ(send_block(uint16_t(BLOCK.size()), &transfer_status, BLOCK.data()), RESULT_OK);
    EXPECT_EQ(fake_output(), BLOCK);
    EXPECT_EQ(transfer_status.length, 1024);  // an ACK at the first attempt
    EXPECT_GE(fake_now_ms(), 60000u);
}

TEST_F(Exchange, TenNaksCancelTheBlock) {
    reply_to_copies(std::vector<uint8_t>(10, NAK));
    EXPECT_EQ(send_block(uint16_t(BLOCK.size()), &transfer_status, BLOCK.data()), RESULT_FAILED);
    std::vector<uint8_t> out = fake_output();
    ASSERT_EQ(out.size(), 10 * BLOCK.size() + 6);
    for (size_t i = 0; i < 10; ++i) {
        EXPECT_TRUE(std::equal(BLOCK.begin(), BLOCK.end(), out.begin() + i * BLOCK.size()));
    }
    EXPECT_TRUE(ends_with_cancel(out));
}

TEST_F(Exchange, CancelOrBreakWhileWaitingForTheReply) {
    struct Case {
        const char* name;
        bool by_break;
    } cases[] = {{"CAN reply", false}, {"user break", true}};
    for (const auto& c : cases) {
        SetUp();
        if (c.by_break) {
            fake_break_at(15000);
        } else {
            reply_to_copies({CAN});
        }
        EXPECT_EQ(send_block(uint16_t(BLOCK.size()), &transfer_status, BLOCK.data()), RESULT_FAILED)
            << c.name;
        std::vector<uint8_t> out = fake_output();
        EXPECT_EQ(out.size(), BLOCK.size() + 6) << c.name;
        EXPECT_TRUE(ends_with_cancel(out)) << c.name;
        EXPECT_EQ(abort_flag.load(), 0) << c.name;
    }
}

TEST_F(Exchange, BreakBeforeTheFirstAttemptSendsOnlyTheCancel) {
    abort_flag = 0xFFFF;
    EXPECT_EQ(send_block(uint16_t(BLOCK.size()), &transfer_status, BLOCK.data()), RESULT_FAILED);
    EXPECT_EQ(fake_output(), repeat(CAN, 6));
}

// ----------------------------------------------------------- receive_block

class Receive : public Exchange {
protected:
    std::vector<uint8_t> block = std::vector<uint8_t>(BLOCK_MAX_LENGTH, 0);
    uint16_t length = 0;
};

std::vector<uint8_t> block_of_length(uint16_t length) {
    std::vector<uint8_t> b(length, 0x5A);
    b[0] = uint8_t(length);
    b[1] = uint8_t(length >> 8);
    return b;
}

TEST_F(Receive, CompleteBlockOfTheLargestLengthIsTaken) {
    // It arrives as a line delivers it, in pieces the reader keeps up with.
    std::vector<uint8_t> whole = block_of_length(9216);
    for (size_t at = 0; at < whole.size(); at += 1024) {
        size_t end = std::min(whole.size(), at + 1024);
        fake_input_at(50 + at / 10,
                      std::vector<uint8_t>(whole.begin() + long(at), whole.begin() + long(end)));
    }
    EXPECT_EQ(receive_block(&length, block.data()), RESULT_OK);
    EXPECT_EQ(length, 9216);
    EXPECT_TRUE(fake_output().empty());
}

TEST_F(Receive, LengthAboveTheLargestIsRefusedAtOnceWithoutNak) {
    fake_input_at(50, {0x01, 0x24, 1, 1});  // 9,217
    EXPECT_EQ(receive_block(&length, block.data()), RESULT_FAILED);
    EXPECT_EQ(length, 9217);
    EXPECT_EQ(fake_output(), repeat(CAN, 6));
}

TEST_F(Receive, BlockBrokenOffIsDrainedAnsweredWithNakAndTakenWhenResent) {
    std::vector<uint8_t> whole = block_of_length(300);
    fake_input_at(10, std::vector<uint8_t>(whole.begin(), whole.begin() + 120));
    // Noise keeps coming for a while: the drain waits for silence.
    fake_input_at(3000, {1, 2, 3});
    fake_on_output([whole](uint8_t b) {
        if (b == NAK) fake_input_at(fake_now_ms() + 5, whole);
    });
    EXPECT_EQ(receive_block(&length, block.data()), RESULT_OK);
    EXPECT_EQ(length, 300);
    EXPECT_EQ(fake_output(), std::vector<uint8_t>{NAK});
    EXPECT_TRUE(std::equal(whole.begin(), whole.end(), block.begin()));
}

// After a failed attempt only the flags byte (offset 2) counts as the mark
// of a cancel: a broken-off block numbered 24 (the CAN value) is answered
// with NAK and taken when it comes again.
TEST_F(Receive, OnlyTheFlagsByteOfABrokenBlockMarksACancel) {
    const struct {
        const char* name;
        uint8_t flags, number;
        bool cancelled;
    } cases[] = {{"number 24", BLOCK_DATA, 24, false}, {"CAN where the flags stand", CAN, 1, true}};
    for (const auto& c : cases) {
        SetUp();
        std::fill(block.begin(), block.end(), 0);
        fake_input_at(10, {0x40, 0x00, c.flags, c.number, 'a'});  // 64 bytes announced, 5 came
        fake_on_output([](uint8_t b) {
            if (b == NAK) fake_input_at(fake_now_ms() + 5, block_of_length(8));
        });
        EXPECT_EQ(receive_block(&length, block.data()), c.cancelled ? RESULT_FAILED : RESULT_OK)
            << c.name;
        EXPECT_EQ(fake_output().front(), c.cancelled ? CAN : NAK) << c.name;
    }
}

TEST_F(Receive, LengthBelowSixIsAFailedAttempt) {
    for (uint16_t bad = 0; bad < 6; ++bad) {
        SetUp();
        std::fill(block.begin(), block.end(), 0);
        fake_input_at(10, {uint8_t(bad), 0});
        fake_on_output([](uint8_t b) {
            if (b == NAK) fake_input_at(fake_now_ms() + 5, block_of_length(8));
        });
        EXPECT_EQ(receive_block(&length, block.data()), RESULT_OK) << bad;
        EXPECT_EQ(length, 8) << bad;
        EXPECT_EQ(fake_output(), std::vector<uint8_t>{NAK}) << bad;
    }
}

TEST_F(Receive, TenSilentAttemptsGiveUp) {
    EXPECT_EQ(receive_block(&length, block.data()), RESULT_FAILED);
    std::vector<uint8_t> out = fake_output();
    EXPECT_EQ(out.size(), 16u);
    EXPECT_EQ(count_byte(out, NAK), 10u);
    EXPECT_TRUE(ends_with_cancel(out));
    // Each attempt costs two timeouts: the length read and the drain.
    EXPECT_GE(fake_now_ms(), 20 * (TIMEOUT_MS - 60));
}

// ----------------------------------------------------------- stop points

// Where a stop can fall on each side, and what stops it: the user break on
// the stopped side, or the other side's six CAN reaching it. After either
// no read waits out its timeout: the routine returns within a tick of the
// break, or within CANCEL_QUIET_TICKS and a tick of the last CAN, with no
// NAK sent after it and six CAN as its last word.
enum StopBy { BREAK, CANCEL };

struct StopPoint {
    const char* name;
    bool receiver;
    std::function<void()> setup;  // the line until the stop
    uint64_t at_ms;
};

void PrintTo(const StopPoint& p, std::ostream* os) { *os << p.name; }

class StopAt : public Exchange,
               public ::testing::WithParamInterface<std::tuple<StopPoint, StopBy>> {};

std::vector<uint8_t> block_of_length(uint16_t length);

TEST_P(StopAt, TheSideEndsWithoutWaitingOutATimeout) {
    const auto& [point, by] = GetParam();
    point.setup();
    if (by == BREAK) {
        fake_break_at(point.at_ms);
    } else {
        fake_input_at(point.at_ms, repeat(CAN, 6));
    }
    std::vector<uint8_t> block(BLOCK_MAX_LENGTH, 0);
    uint16_t length = 0;
    transfer_status.length = 512;
    ResultCode result;
    if (point.receiver) {
        result = receiver_synchronize();
        if (result == RESULT_OK) result = receive_block(&length, block.data());
    } else {
        result = sender_synchronize();
        if (result == RESULT_OK)
            result = send_block(uint16_t(BLOCK.size()), &transfer_status, BLOCK.data());
    }
    EXPECT_EQ(result, RESULT_FAILED);
    const uint64_t allowed = (by == BREAK ? 1 : CANCEL_QUIET_TICKS + 1) * TICK_US / 1000 + 1;
    EXPECT_GE(fake_now_ms(), point.at_ms);
    EXPECT_LE(fake_now_ms(), point.at_ms + allowed);
    std::vector<uint8_t> after;
    for (const FakeOutByte& o : fake_output_log())
        if (o.ms >= point.at_ms) after.push_back(o.byte);
    EXPECT_EQ(after, repeat(CAN, 6)) << "only the cancel after the stop";
}

// The receiver's handshake answered, then a block expected.
void receiver_met() { fake_input_at(10, {ACK}); }
// The sender's handshake answered, the block sent.
void sender_met() { fake_input_at(10, {ACK}); }

const StopPoint STOP_POINTS[] = {
    {"receiver_in_the_handshake", true, [] {}, 1000},
    {"receiver_waiting_for_a_block", true, receiver_met, 1000},
    {"receiver_inside_a_block", true,
     [] {
         receiver_met();
         std::vector<uint8_t> b = block_of_length(64);
         fake_input_at(500, std::vector<uint8_t>(b.begin(), b.begin() + 20));
     },
     1000},
    {"receiver_after_the_length_word", true,
     [] {
         receiver_met();
         fake_input_at(500, {0x40, 0x00});
     },
     1000},
    {"receiver_in_the_drain", true,
     [] {
         receiver_met();
         std::vector<uint8_t> b = block_of_length(64);
         fake_input_at(500, std::vector<uint8_t>(b.begin(), b.begin() + 20));
     },
     500 + TIMEOUT_MS + 1000},
    {"sender_in_the_handshake", false, [] {}, 1000},
    {"sender_waiting_for_the_reply", false, sender_met, 1000},
    {"sender_after_a_nak", false,
     [] {
         sender_met();
         reply_to_copies({NAK});
     },
     1000},
    {"sender_while_the_block_goes_out", false,
     [] {
         sender_met();
         // A slow line: the transmitter takes the rest after the stop.
         fake_at(300, [] { fake_set_tx_ready(false); });
         fake_at(1020, [] { fake_set_tx_ready(true); });
     },
     1000},
};

INSTANTIATE_TEST_SUITE_P(Table, StopAt,
                         ::testing::Combine(::testing::ValuesIn(STOP_POINTS),
                                            ::testing::Values(BREAK, CANCEL)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) == BREAK ? "_break" : "_cancel");
                         });

TEST_F(Exchange, ABlockWhoseDataHasSixCanGoesOnWhenMoreFollows) {
    // Six CAN in a block's data, the rest after a pause shorter than the
    // quiet spell: the block is taken whole.
    std::vector<uint8_t> b = block_of_length(64);
    std::fill(b.begin() + 10, b.begin() + 16, CAN);
    fake_input_at(10, std::vector<uint8_t>(b.begin(), b.begin() + 16));
    fake_input_at(10 + (CANCEL_QUIET_TICKS - 2) * TICK_US / 1000,
                  std::vector<uint8_t>(b.begin() + 16, b.end()));
    std::vector<uint8_t> block(BLOCK_MAX_LENGTH, 0);
    uint16_t length = 0;
    EXPECT_EQ(receive_block(&length, block.data()), RESULT_OK);
    EXPECT_TRUE(std::equal(b.begin(), b.end(), block.begin()));
    EXPECT_TRUE(fake_output().empty());
}

TEST_F(Exchange, SixCanSplitBetweenTheBlockAndTheDrainAreACancel) {
    // Three CAN end the block read, three more come in the drain.
    fake_input_at(10, {0x40, 0x00, 1, CAN, CAN, CAN});
    fake_input_at(10 + TIMEOUT_MS + 500, {CAN, CAN, CAN});
    std::vector<uint8_t> block(BLOCK_MAX_LENGTH, 0);
    uint16_t length = 0;
    EXPECT_EQ(receive_block(&length, block.data()), RESULT_FAILED);
    EXPECT_EQ(fake_output(), repeat(CAN, 6)) << "no NAK";
    EXPECT_LE(fake_now_ms(), 10 + TIMEOUT_MS + 500 + (CANCEL_QUIET_TICKS + 1) * TICK_US / 1000);
}

// ----------------------------------------------------------- crossed handshakes

// Our NAK and the other side's cross on a line with this one-way latency: its
// NAK arrives one way after ours went out, its ACK to ours a round trip
// after, and it answers the block a round trip after the block went out. Our
// answer to its NAK is a NAK, which reaches it after its handshake, so it
// sends no second ACK.
class SenderAfterCrossedNaks : public Exchange, public ::testing::WithParamInterface<uint64_t> {};

TEST_P(SenderAfterCrossedNaks, OnlyTheAckEndsTheHandshakeAndNoneIsLeftOver) {
    const uint64_t latency = GetParam();
    fake_input_at(latency, {NAK});
    fake_input_at(2 * latency + 2, {ACK});
    auto sent = std::make_shared<size_t>(0);
    fake_on_output([sent, latency](uint8_t) {
        if (++*sent == 2 + BLOCK.size()) fake_input_at(fake_now_ms() + 2 * latency + 2, {ACK});
    });
    transfer_status.length = 512;
    ASSERT_EQ(sender_synchronize(), RESULT_OK);
    EXPECT_GE(fake_now_ms(), 2 * latency + 2) << "the handshake ended before the ACK";
    EXPECT_EQ(send_block(uint16_t(BLOCK.size()), &transfer_status, BLOCK.data()), RESULT_OK);
    std::vector<uint8_t> expected = {NAK, NAK};
    expected.insert(expected.end(), BLOCK.begin(), BLOCK.end());
    EXPECT_EQ(fake_output(), expected);  // the block went out once
    EXPECT_EQ(transfer_status.length, 1024) << "acknowledged at the first attempt";
    EXPECT_GE(fake_now_ms(), fake_output_log().back().ms + 2 * latency) << "a reply too early";
}

INSTANTIATE_TEST_SUITE_P(OneWayMs, SenderAfterCrossedNaks,
                         ::testing::Values(0, 50, 250, 400, 1000, 2000));

TEST_F(Exchange, SenderAnswersANakAfterItsOwnWithNakAndEndsOnTheAck) {
    // Our NAK answered: done, and the first block follows the pause.
    fake_input_at(3, {ACK});
    EXPECT_EQ(sender_synchronize(), RESULT_OK);
    EXPECT_LT(fake_now_ms(), 3 + (SYNC_WAIT_TICKS + 1) * TICK_US / 1000);

    // Their NAK after ours (they missed ours, or ours crossed theirs): a
    // NAK back, and the handshake ends on their ACK to it, not on a clock.
    fake_port_reset();
    fake_input_at(1000, {NAK});
    fake_on_output([](uint8_t b) {
        if (b == NAK && fake_now_ms() >= 1000) fake_input_at(fake_now_ms() + 2, {ACK});
    });
    EXPECT_EQ(sender_synchronize(), RESULT_OK);
    EXPECT_EQ(fake_output(), (std::vector<uint8_t>{NAK, NAK}));
    EXPECT_LT(fake_now_ms(), 1002 + (SYNC_WAIT_TICKS + 1) * TICK_US / 1000);
    uint8_t left = 0;
    EXPECT_EQ(com_read(1, &left), 0);

    // Their ACK to our answer lost: a receiver that already waits for the
    // first block answers its failed attempt with NAK, after two timeouts.
    // That second NAK is answered with ACK and the first block follows.
    fake_port_reset();
    fake_input_at(1000, {NAK});
    fake_input_at(1000 + 2 * TIMEOUT_MS, {NAK});
    EXPECT_EQ(sender_synchronize(), RESULT_OK);
    EXPECT_EQ(fake_output(), (std::vector<uint8_t>{NAK, NAK, NAK, NAK, ACK}))
        << "our first NAK, the answer, a timeout NAK each, then ACK";
    EXPECT_LT(fake_now_ms(), 1000 + 2 * TIMEOUT_MS + (SYNC_WAIT_TICKS + 1) * TICK_US / 1000);

    // A NAK waiting when it starts is answered with ACK at once: nothing of
    // ours went out, so no answer can follow.
    fake_port_reset();
    ring_deposit(NAK);
    EXPECT_EQ(sender_synchronize(), RESULT_OK);
    EXPECT_EQ(fake_output(), std::vector<uint8_t>{ACK});
}

// ----------------------------------------------------------- start orders

// A receiver that starts as karven's does, on the virtual clock: its
// handshake begins at `up` ms (what reached it before was lost while its
// port was closed), it speaks first, sends NAK after every silent timeout,
// answers the first NAK it reads with ACK and ends on an ACK; after that it
// drops ACK and NAK in front of the block and answers a whole block with
// ACK. Every byte takes `latency` ms either way; our side began at 0, so
// what the receiver sent before that is lost too.
struct ModelReceiver {
    int64_t up = 0, latency = 0;
    bool in_handshake = true;
    int64_t armed = 0;  // its read timeout counts from here
    std::vector<uint8_t> block;
    int acks_in_handshake = 0, blocks_taken = 0;

    void say(uint8_t byte) {
        const int64_t at = int64_t(fake_now_ms()) + latency;
        if (at >= 0) fake_input_at(uint64_t(at), {byte});
    }
    void arm(const std::shared_ptr<ModelReceiver>& self, int64_t from) {
        armed = from;
        const int64_t due = from + int64_t(TIMEOUT_MS);
        auto timeout = [self, from] {
            if (self->in_handshake && self->armed == from) {
                self->say(NAK);
                self->arm(self, int64_t(fake_now_ms()));
            }
        };
        if (due >= 0) return fake_at(uint64_t(due), timeout);
        // Before our side began: said into the void, or on its way to us.
        if (due + latency >= 0) fake_input_at(uint64_t(due + latency), {NAK});
        arm(self, due);
    }
    void hear(const std::shared_ptr<ModelReceiver>& self, uint8_t byte) {
        const int64_t now = int64_t(fake_now_ms());
        if (now < up) return;
        if (in_handshake) {
            if (byte == ACK || byte == NAK) {
                if (byte == NAK) say(ACK), ++acks_in_handshake;
                in_handshake = false;
                return;
            }
            say(NAK);
            arm(self, now);
            return;
        }
        if (block.empty() && (byte == ACK || byte == NAK)) return;
        block.push_back(byte);
        if (block.size() >= 2 && block.size() == size_t(block[0] | block[1] << 8)) {
            say(ACK);
            ++blocks_taken;
            block.clear();
        }
    }
};

// The receiver started first (up below 0) or the sender first (up above
// 0); the time from the second start until our first block is acknowledged.
struct StartOutcome {
    int64_t from_second_start_ms;
    int blocks_taken, acks_in_handshake;
    std::vector<uint8_t> sent;
};

StartOutcome start_and_send_one_block(int64_t up, int64_t latency) {
    fake_port_reset();
    transfer_status = TransferStatus{};
    transfer_status.status_text = STATUS_OKAY;
    transfer_status.length = 512;
    auto r = std::make_shared<ModelReceiver>();
    r->up = up;
    r->latency = latency;
    // Its handshake: the first NAK as it comes up, then one per timeout.
    auto speak_first = [r] {
        r->say(NAK);
        r->arm(r, int64_t(fake_now_ms()));
    };
    if (up >= 0) {
        fake_at(uint64_t(up), speak_first);
    } else {
        if (up + latency >= 0) fake_input_at(uint64_t(up + latency), {NAK});
        r->arm(r, up);
    }
    fake_on_output([r](uint8_t b) {
        fake_at(fake_now_ms() + uint64_t(r->latency), [r, b] { r->hear(r, b); });
    });
    StartOutcome o{};
    if (sender_synchronize() != RESULT_OK ||
        send_block(uint16_t(BLOCK.size()), &transfer_status, BLOCK.data()) != RESULT_OK) {
        ADD_FAILURE() << "the transfer failed";
        return o;
    }
    o.from_second_start_ms = int64_t(fake_now_ms()) - (up > 0 ? up : 0);
    o.blocks_taken = r->blocks_taken;
    o.acks_in_handshake = r->acks_in_handshake;
    o.sent = fake_output();
    return o;
}

// Whichever side starts first, D ms before the other, the time from the
// second start to the first block's ACK is the same within 0.3 s, counted
// on the virtual clock; at one-way latencies up to 2 s the block goes out
// once and is acknowledged once.
TEST(StartOrder, SenderFirstCostsWhatReceiverFirstCosts) {
    for (int64_t latency : {0, 50, 400, 2000}) {
        for (int64_t d : {0, 300, 1000, 2500, 4000, 4800, 6000, 11000}) {
            SCOPED_TRACE("D " + std::to_string(d) + " ms, latency " + std::to_string(latency));
            const StartOutcome receiver_first = start_and_send_one_block(-d, latency);
            const StartOutcome sender_first = start_and_send_one_block(d, latency);
            for (const StartOutcome* o : {&receiver_first, &sender_first}) {
                EXPECT_EQ(o->blocks_taken, 1);
                EXPECT_EQ(count_byte(o->sent, ACK), 0u) << "no NAK was waiting at our start";
                EXPECT_EQ(o->sent.size() - count_byte(o->sent, NAK), BLOCK.size())
                    << "the block went out once";
            }
            if (latency == 0) {
                EXPECT_LE(sender_first.from_second_start_ms,
                          receiver_first.from_second_start_ms + 300);
                std::printf("D %5lld ms: receiver first %5lld ms, sender first %5lld ms\n",
                            static_cast<long long>(d),
                            static_cast<long long>(receiver_first.from_second_start_ms),
                            static_cast<long long>(sender_first.from_second_start_ms));
            }
        }
    }
}

// What the handshake can leave in front of the first block, and first blocks
// whose length begins with ACK's or NAK's value.
struct FirstBlock {
    const char* name;
    uint16_t data_length;
    uint16_t random_length;  // random bytes first, then one value: compressed
    bool last;
};

void PrintTo(const FirstBlock& f, std::ostream* os) { *os << f.name; }

struct Leftovers {
    const char* name;
    std::vector<uint8_t> bytes;
};

void PrintTo(const Leftovers& l, std::ostream* os) { *os << l.name; }

class FirstBlockFront : public Receive,
                        public ::testing::WithParamInterface<std::tuple<Leftovers, FirstBlock>> {};

TEST_P(FirstBlockFront, LeftoversAreDroppedAndTheBlockIsTakenWhole) {
    const auto& [leftovers, first] = GetParam();
    std::vector<uint8_t> sent(BLOCK_MAX_LENGTH + 4), work(BLOCK_MAX_LENGTH + 4);
    uint32_t seed = 5;
    for (uint16_t i = 0; i < first.data_length; ++i) {
        seed = seed * 1103515245 + 12345;
        block_data(sent.data())[i] = i < first.random_length ? uint8_t(seed >> 16) : 0x41;
    }
    const uint16_t size = block_build(sent.data(), first.data_length, 1, first.last, work.data());
    sent.resize(size);
    if (first.random_length < first.data_length) {
        ASSERT_LT(size, first.data_length) << "not compressed";
        ASSERT_GT(ACK | sent[0] << 8, BLOCK_MAX_LENGTH) << "read one byte late, not too long";
    }
    // The crossing: their NAK, then their ACK to ours (a leftover), the
    // block after the sender's pause.
    fake_input_at(10, {NAK});
    fake_input_at(400, leftovers.bytes);
    fake_input_at(800, sent);
    ASSERT_EQ(receiver_synchronize(), RESULT_OK);
    EXPECT_EQ(receive_block(&length, block.data()), RESULT_OK);
    EXPECT_EQ(length, size);
    EXPECT_TRUE(std::equal(sent.begin(), sent.end(), block.begin())) << "the block differs";
    EXPECT_EQ(fake_output(), (std::vector<uint8_t>{NAK, ACK})) << "no NAK for the block";
}

INSTANTIATE_TEST_SUITE_P(
    Table, FirstBlockFront,
    ::testing::Combine(
        ::testing::Values(Leftovers{"none", {}}, Leftovers{"ack", {ACK}}, Leftovers{"nak", {NAK}},
                          Leftovers{"nak_ack", {NAK, ACK}},
                          Leftovers{"ack_nak_nak_ack", {ACK, NAK, NAK, ACK}}),
        ::testing::Values(FirstBlock{"raw_518_starts_with_ack", 512, 512, false},
                          FirstBlock{"compressed_read_late_above_9216", 512, 300, false},
                          FirstBlock{"last_of_21_starts_with_nak", 15, 15, true},
                          FirstBlock{"last_of_262_starts_with_ack", 256, 256, true},
                          FirstBlock{"last_of_277_starts_with_nak", 271, 271, true},
                          // Header 00 01 05 01: behind an ACK or NAK the
                          // four bytes from it could open a first block
                          // of 6 bytes, flags 1, but for its number, 5.
                          FirstBlock{"last_of_256_header_00_01_05_01", 250, 250, true},
                          FirstBlock{"empty_last_of_6_starts_with_ack", 0, 0, true})),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) + "_then_" + std::get<1>(info.param).name;
    });

TEST_F(Receive, FirstBlockTooShortCostsOneTimeoutAsAnyOther) {
    // Only a length that begins with ACK's or NAK's value waits for the
    // whole header; length 3 is refused as soon as the line is quiet.
    fake_input_at(10, {NAK});
    fake_input_at(400, {3, 0, BLOCK_DATA | BLOCK_EOF});
    ASSERT_EQ(receiver_synchronize(), RESULT_OK);
    EXPECT_EQ(receive_block(&length, block.data()), RESULT_FAILED);
    const std::vector<FakeOutByte>& out = fake_output_log();
    ASSERT_GE(out.size(), 3u);
    EXPECT_EQ(out[2].byte, NAK);
    EXPECT_LT(out[2].ms, 400 + TIMEOUT_MS + 100);
}

TEST_F(Receive, LeftoversAreDroppedOnlyInFrontOfTheFirstBlock) {
    // A later block's length is read as it comes: an ACK there is its low
    // byte (a length of 0x2806, refused at once).
    fake_input_at(50, {ACK, 0x28, 1, 2});
    EXPECT_EQ(receive_block(&length, block.data()), RESULT_FAILED);
    EXPECT_EQ(length, 0x2806);
}

}  // namespace
