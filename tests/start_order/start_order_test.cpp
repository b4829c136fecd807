// Every start order of the two sides, as real processes over the line
// simulator: receiver first and the sender seconds later, sender first, both
// together, and one side started long before (several of its NAKs sent
// into the void). karven meets karven, and karven meets a peer that follows
// the handshake to the letter (letter_peer) in either role. Each ends with
// both sides 0 and the file identical: no NAK answered twice and no ACK
// left over from crossed NAKs is ever read as a block's start or a reply.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "tests/start_order/two_sides.h"
#include "tests/support/random_bytes.h"

using namespace std::chrono_literals;

namespace {

class StartOrder : public ::testing::TestWithParam<Order> {
protected:
    TwoSides sides_{"karven-start-order"};
};

TEST_P(StartOrder, BothSidesMeetAndTheFileArrives) {
    const Order& o = GetParam();
    const auto out =
        sides_.transfer(random_bytes(3000, 7), {"--baud", "115200", "--max-seconds", "60"}, o, 40s);
    EXPECT_EQ(out.sent, 0);
    EXPECT_EQ(out.received, 0);
    EXPECT_TRUE(out.same) << "the received file differs";
}

INSTANTIATE_TEST_SUITE_P(
    Orders, StartOrder,
    ::testing::Values(Order{"receiver_first", KARVEN, KARVEN, 2000ms},
                      Order{"sender_first", KARVEN, KARVEN, -2000ms},
                      Order{"together", KARVEN, KARVEN, 0ms},
                      Order{"receiver_long_before", KARVEN, KARVEN, 11000ms},
                      Order{"sender_long_before", KARVEN, KARVEN, -11000ms},
                      Order{"letter_receiver_first", LETTER, KARVEN, 2000ms},
                      Order{"letter_receiver_later", LETTER, KARVEN, -2000ms},
                      Order{"letter_receiver_long_before", LETTER, KARVEN, 11000ms},
                      Order{"letter_sender_first", KARVEN, LETTER, -2000ms},
                      Order{"letter_sender_later", KARVEN, LETTER, 2000ms},
                      Order{"letter_sender_long_before", KARVEN, LETTER, -11000ms},
                      Order{"letter_together", KARVEN, LETTER, 0ms}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
