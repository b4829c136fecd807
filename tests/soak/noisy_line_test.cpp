// A few seeded transfers over a noisy line simulator, each of which must end
// cleanly: both sides 0 with an identical file and the older copy kept under
// its .OLD name, or both sides 7 with the partial file removed, the .OLD
// copy intact and the sent file untouched. The seeds put the faults where
// the case says; tools/soak.py runs the same check over many seeds.
#include <chrono>
#include <map>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/karven_pair.h"

using namespace std::chrono_literals;

namespace {

constexpr char NAME[] = "NOISY.BIN";
constexpr char OLD_NAME[] = "NOISY.OLD";
constexpr char OLDER_COPY[] = "the receiver's older copy\n";

// 100,000 bytes: noise with runs between, so blocks go both raw and coded.
std::string file_data() {
    std::mt19937 rng(5);
    std::string s;
    while (s.size() < 100000) {
        if (rng() % 3 == 0) {
            s.append(1 + rng() % 3000, char(rng() % 4 == 0 ? 0xBB : rng()));
        } else {
            for (unsigned n = 1 + rng() % 6000; n != 0; --n) s += char(rng());
        }
    }
    s.resize(100000);
    return s;
}

std::map<std::string, long> read_stats(const std::string& path) {
    std::map<std::string, long> stats;
    std::istringstream in(read_file(path));
    std::string line;
    while (std::getline(in, line)) {
        size_t eq = line.find('=');
        if (eq != std::string::npos) stats[line.substr(0, eq)] = std::atol(line.c_str() + eq + 1);
    }
    return stats;
}

enum Outcome { COMPLETES, FAILS };

struct NoisyCase {
    const char* name;
    std::vector<std::string> faults;  // options of karven_linesim
    const char* fault_count;          // the stats entry that shows the faults struck
    Outcome outcome;
};

// Shown by name in test listings.
void PrintTo(const NoisyCase& c, std::ostream* os) { *os << c.name; }

class NoisyLine : public ::testing::TestWithParam<NoisyCase> {
protected:
    KarvenPair pair_{"karven-noisy"};
    const std::string& dir_ = pair_.dir();
};

TEST_P(NoisyLine, EndsCleanly) {
    const NoisyCase& c = GetParam();
    const std::string data = file_data();
    const std::string sent = pair_.send_dir + "/" + NAME;
    const std::string received = pair_.recv_dir + "/" + NAME;
    write_file(sent, data);
    write_file(received, OLDER_COPY);

    std::vector<std::string> options{"--baud", "921600", "--stats", dir_ + "/stats"};
    options.insert(options.end(), c.faults.begin(), c.faults.end());
    ASSERT_TRUE(pair_.start_line(options)) << "the line simulator did not start";
    // The receiver first, and the sender once the receiver has spoken, so
    // that the sender's first NAK meets a listening receiver.
    ASSERT_TRUE(pair_.start_receiver_first(NAME)) << "the receiver never spoke";
    const int s = wait_exit(pair_.sender, 25s);
    const int r = wait_exit(pair_.receiver, 10s);
    pair_.stop_line();  // the counts are written as the simulator ends

    EXPECT_GT(read_stats(dir_ + "/stats")[c.fault_count], 0) << "the line was not noisy";
    EXPECT_EQ(read_file(pair_.recv_dir + "/" + OLD_NAME), OLDER_COPY);
    EXPECT_TRUE(read_file(sent) == data) << "the sent file changed";
    if (c.outcome == COMPLETES) {
        EXPECT_EQ(s, 0);
        EXPECT_EQ(r, 0);
        std::string got = read_file(received);
        EXPECT_EQ(got.size(), data.size());
        EXPECT_TRUE(got == data) << "the received file differs";
    } else {
        EXPECT_EQ(s, 7);
        EXPECT_EQ(r, 7);
        EXPECT_FALSE(file_exists(received)) << "the partial file was left";
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, NoisyLine,
                         ::testing::Values(
                             // Bit errors on the way to the receiver: the damaged blocks are
                             // answered with NAK and sent again.
                             NoisyCase{"bit_errors_are_resent",
                                       {"--seed", "3", "--ber-ab", "1e-5"},
                                       "ab_bytes_corrupted",
                                       COMPLETES},
                             // One byte of a block lost (at offset 45,846 for this seed): the
                             // receiver waits for the rest, drops what follows, answers NAK and
                             // gets the block again.
                             NoisyCase{"lost_byte_is_resent",
                                       {"--seed", "12", "--drop-ab", "1e-5"},
                                       "ab_bytes_dropped",
                                       COMPLETES},
                             // The receiver's fourth reply byte, the ACK of block 3, arrives as
                             // CCh for this seed. The sender takes it for a NAK and sends block 3
                             // again; the receiver has written it and answers every repeat with
                             // NAK, so both end with 7 once the sender's ten tries are used up.
                             NoisyCase{"damaged_ack_ends_both",
                                       {"--seed", "1", "--burst-ba", "3:1"},
                                       "ba_burst_bytes",
                                       FAILS}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
