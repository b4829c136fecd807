// Every start order of the two sides, as real processes over the line
// simulator: receiver first and the sender seconds later, sender first, both
// together, and one side started long before (several of its NAKs sent
// into the void). karven meets karven, and karven meets a peer that follows
// the handshake to the letter (letter_peer) in either role. Each ends with
// both sides 0 and the file identical: no NAK answered twice and no ACK
// left over from crossed NAKs is ever read as a block's start or a reply.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/process.h"
#include "tests/support/random_bytes.h"
#include "tests/support/temp_dir.h"

using namespace std::chrono_literals;

namespace {

enum Peer { KARVEN, LETTER };

struct Order {
    const char* name;
    Peer receiver, sender;
    std::chrono::milliseconds sender_after;  // below 0: the sender starts first
};

void PrintTo(const Order& o, std::ostream* os) { *os << o.name; }

class StartOrder : public ::testing::TestWithParam<Order> {
protected:
    void SetUp() override {
        std::filesystem::create_directory(dir_ + "/send");
        std::filesystem::create_directory(dir_ + "/recv");
    }

    Child start(Peer peer, char role, const std::string& port) {
        SpawnOptions o;
        o.cwd = dir_ + (role == 'S' ? "/send" : "/recv");
        if (peer == LETTER)
            return spawn({LETTER_PEER_PATH, std::string(1, role), port, "DATA.BIN"}, o);
        o.env = {"KARVEN_COM1=" + port};
        return spawn({KARVEN_PATH, std::string(1, role) + "1", "DATA.BIN"}, o);
    }

    TempDir temp_{"karven-start-order"};
    const std::string dir_ = temp_.path();
};

TEST_P(StartOrder, BothSidesMeetAndTheFileArrives) {
    const Order& o = GetParam();
    const std::string data = random_bytes(3000, 7);
    write_file(dir_ + "/send/DATA.BIN", data);
    LineSim line(KARVEN_LINESIM_PATH, {"--baud", "115200", "--max-seconds", "60"});
    ASSERT_FALSE(line.a().empty() || line.b().empty()) << "the line simulator did not start";
    Child receiver, sender;
    if (o.sender_after >= 0ms) {
        receiver = start(o.receiver, 'R', line.b());
        std::this_thread::sleep_for(o.sender_after);
        sender = start(o.sender, 'S', line.a());
    } else {
        sender = start(o.sender, 'S', line.a());
        std::this_thread::sleep_for(-o.sender_after);
        receiver = start(o.receiver, 'R', line.b());
    }
    EXPECT_EQ(wait_exit(sender, 40s), 0);
    EXPECT_EQ(wait_exit(receiver, 40s), 0);
    EXPECT_TRUE(read_file(dir_ + "/recv/DATA.BIN") == data) << "the received file differs";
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
