// Found by the fault soak: a receiver whose stream is misframed answers one
// bad block with NAK and, reading the rest of that block as a length above
// 9,216, cancels at once, so its NAK and six CAN bytes reach the sender
// together. The sender reads the NAK and sends the block again; the flush
// after that drops the CAN bytes, and the sender would wait for a reply from
// a receiver that has ended.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <vector>

#include "protocol/block.h"
#include "protocol/exchange.h"
#include "screen/screen.h"
#include "serial/com.h"
#include "tests/support/fake_port.h"
#include "tests/support/recording_screen.h"

namespace {

const std::vector<uint8_t> BLOCK = {9, 0, 1, 1, 'a', 'b', 'c', 0x17, 0x30};

struct Case {
    const char* name;
    std::vector<uint8_t> reply;  // to the first copy of the block
    size_t copies;               // of the block sent in all
};

// Shown by name in test listings.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class CancelBehindNak : public ::testing::TestWithParam<Case> {};

TEST_P(CancelBehindNak, EndsTheBlockWithoutWaiting) {
    const Case& c = GetParam();
    fake_port_reset();
    screen_calls().clear();
    transfer_status = TransferStatus{};
    transfer_status.status_text = STATUS_OKAY;
    auto sent = std::make_shared<size_t>(0);
    fake_on_output([sent, reply = c.reply](uint8_t) {
        if (++*sent == BLOCK.size()) fake_input_at(fake_now_ms() + 2, reply);
    });
    // Nothing else will come: only a user break would end a wait.
    fake_break_at(60000);
    EXPECT_EQ(send_block(uint16_t(BLOCK.size()), &transfer_status, BLOCK.data()), RESULT_FAILED);
    EXPECT_LT(fake_now_ms(), 1000u) << "the cancel was lost; the sender waited for the break";
    std::vector<uint8_t> expected;
    for (size_t i = 0; i < c.copies; ++i)
        expected.insert(expected.end(), BLOCK.begin(), BLOCK.end());
    expected.insert(expected.end(), 6, CAN);
    EXPECT_EQ(fake_output(), expected);
    // One "Retry" for each NAK.
    EXPECT_EQ(count_screen_calls(SCREEN_UPDATE), int(c.copies - 1));
    EXPECT_EQ(abort_flag.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, CancelBehindNak,
    ::testing::Values(Case{"nak_then_cancel", {NAK, CAN, CAN, CAN, CAN, CAN, CAN}, 2},
                      Case{"cancel_alone", {CAN, CAN, CAN, CAN, CAN, CAN}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
