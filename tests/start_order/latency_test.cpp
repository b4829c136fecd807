// Whole transfers over a line with one-way latency, the two sides started
// together, the receiver first, the sender first, and the sender just as the
// receiver's second NAK goes out (4.9 s after it). Started together, or so
// that a side's timeout NAK meets the other's first, the two NAKs cross on
// the line, each side answers the other's with ACK, and that ACK reaches a
// side whose handshake is over: every case must still end with both sides 0
// and the file identical. karven meets karven in every order, and the peer
// that follows the handshake to the letter in either role.
//
// A small file keeps the long lines short: at 2,000 ms each block costs a
// round trip of 4 s. Every case is a test of its own, so they run side by
// side.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/start_order/two_sides.h"
#include "tests/support/random_bytes.h"

using namespace std::chrono_literals;

namespace {

struct Case {
    Order order;
    int latency_ms;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.order.name << " at " << c.latency_ms << " ms";
}

class Latency : public ::testing::TestWithParam<Case> {
protected:
    TwoSides sides_{"karven-latency"};
};

TEST_P(Latency, BothSidesEndWithZeroAndTheFileArrives) {
    const Case& c = GetParam();
    const auto out = sides_.transfer(
        random_bytes(5000, 11),
        {"--baud", "115200", "--latency", std::to_string(c.latency_ms), "--max-seconds", "150"},
        c.order, 120s);
    EXPECT_EQ(out.sent, 0);
    EXPECT_EQ(out.received, 0);
    EXPECT_TRUE(out.same) << "the received file differs";
    if (HasFailure()) ADD_FAILURE() << sides_.logs();
}

// Every order at every latency.
std::vector<Case> table() {
    const int latencies[] = {0, 50, 250, 400, 1000, 2000};
    const Order orders[] = {
        {"together", KARVEN, KARVEN, 0ms},
        {"receiver_first", KARVEN, KARVEN, 2000ms},
        {"sender_first", KARVEN, KARVEN, -2000ms},
        {"sender_at_second_nak", KARVEN, KARVEN, 4900ms},
        {"letter_receiver_together", LETTER, KARVEN, 0ms},
        {"letter_receiver_first", LETTER, KARVEN, 2000ms},
        {"letter_sender_together", KARVEN, LETTER, 0ms},
        {"letter_sender_first", KARVEN, LETTER, -2000ms},
    };
    std::vector<Case> cases;
    for (int latency : latencies) {
        for (const Order& o : orders) {
            // The letter peer at the latencies that tell most.
            const bool letter = o.receiver == LETTER || o.sender == LETTER;
            if (letter && latency != 0 && latency != 400 && latency != 2000) continue;
            cases.push_back({o, latency});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, Latency, ::testing::ValuesIn(table()), [](const auto& info) {
    return std::string(info.param.order.name) + "_" + std::to_string(info.param.latency_ms) + "ms";
});

}  // namespace
