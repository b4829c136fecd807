// The line simulator as its users see it: the real program, real
// pseudo-terminals, bytes timed on the monotonic clock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/random_bytes.h"
#include "tests/support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

double seconds_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// What a finished simulator left behind.
struct Outcome {
    int exit_code = -1;  // -1: did not exit normally
    std::string out;
    std::string err;
    std::map<std::string, std::string> stats;

    uint64_t count(const std::string& key) const {
        auto it = stats.find(key);
        EXPECT_NE(it, stats.end()) << "no " << key << " in the stats file";
        return it == stats.end() ? 0 : std::stoull(it->second);
    }
};

// One running karven_linesim. Every run gets a stats file and a safety stop
// so that a failing test never leaves it behind.
class Simulator {
public:
    Simulator() = default;
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    ~Simulator() {
        for (int fd : opened_) close(fd);
        if (child_.pid > 0) {
            kill(child_.pid, SIGKILL);
            wait_exit(child_, 5s);
        }
    }

    std::string file(const std::string& name) const { return dir_ / name; }

    // Starts the program with `args`; returns false if it could not be started.
    bool spawn(std::vector<std::string> args, bool with_defaults = true) {
        if (with_defaults) {
            args.insert(args.begin(), {"--stats", file("stats"), "--max-seconds", "60"});
        }
        args.insert(args.begin(), KARVEN_LINESIM_PATH);
        SpawnOptions o;
        o.capture_stdout = true;
        o.capture_stderr = true;
        child_ = ::spawn(args, o);
        return child_.pid > 0;
    }

    // Starts the program and reads the two lines that name its ends.
    bool start(const std::vector<std::string>& args) {
        if (!spawn(args)) return false;
        std::string text;
        auto give_up = Clock::now() + 10s;
        while (std::count(text.begin(), text.end(), '\n') < 2 && Clock::now() < give_up) {
            pollfd ready{child_.stdout_fd, POLLIN, 0};
            if (poll(&ready, 1, 100) <= 0) continue;
            char buffer[256];
            ssize_t got = read(child_.stdout_fd, buffer, sizeof buffer);
            if (got <= 0) break;
            text.append(buffer, static_cast<size_t>(got));
        }
        char a[128] = "";
        char b[128] = "";
        if (std::sscanf(text.c_str(), "A %127s\nB %127s\n", a, b) != 2) {
            ADD_FAILURE() << "the simulator did not announce its ends: '" << text << "'";
            return false;
        }
        path_a = a;
        path_b = b;
        return true;
    }

    // Opens a slave the way a peer does; closed with the simulator.
    int open_end(const std::string& path) {
        int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        EXPECT_GE(fd, 0) << path << ": " << std::strerror(errno);
        if (fd >= 0) opened_.push_back(fd);
        return fd;
    }

    void close_end(int fd) {
        close(fd);
        opened_.erase(std::remove(opened_.begin(), opened_.end(), fd), opened_.end());
    }

    // What the program has read so far, by the system's count.
    uint64_t bytes_read() const {
        std::ifstream io("/proc/" + std::to_string(child_.pid) + "/io");
        std::string key;
        uint64_t value = 0;
        while (io >> key >> value)
            if (key == "rchar:") return value;
        return 0;
    }

    // Sends `signal_number` (0: none, wait for the program to end by itself)
    // and collects what it left.
    Outcome finish(int signal_number = SIGTERM) {
        Outcome outcome;
        if (child_.pid <= 0) return outcome;
        if (signal_number != 0) kill(child_.pid, signal_number);
        outcome.out = read_to_end(child_.stdout_fd, 90s);
        outcome.err = read_to_end(child_.stderr_fd, 90s);
        int code = wait_exit(child_, 30s);
        outcome.exit_code = code >= 0 ? code : -1;
        std::ifstream stats(file("stats"));
        std::string line;
        while (std::getline(stats, line)) {
            size_t equals = line.find('=');
            if (equals != std::string::npos)
                outcome.stats[line.substr(0, equals)] = line.substr(equals + 1);
        }
        return outcome;
    }

    std::string path_a;
    std::string path_b;

private:
    TempDir dir_{"linesim-test"};
    Child child_;
    std::vector<int> opened_;
};

// One direction of traffic through the simulator, seen from outside.
struct Flow {
    int from = -1;
    int to = -1;
    Bytes sent;
    size_t chunk = 4096;         // bytes a write offers at most
    size_t expected = SIZE_MAX;  // stop waiting once this many arrived
    size_t written = 0;
    Bytes received;
    Clock::time_point first_write{};
    std::vector<std::pair<Clock::time_point, size_t>> reads;  // time, total so far

    bool done() const { return written == sent.size() && received.size() >= expected; }
};

// Moves every flow at once, from one thread as a peer would, until each has
// received what it expects, or nothing has arrived for `quiet`.
void pump(std::vector<Flow*> flows, std::chrono::milliseconds quiet = 2000ms) {
    Clock::time_point last_progress = Clock::now();
    while (!std::all_of(flows.begin(), flows.end(), [](Flow* f) { return f->done(); })) {
        std::vector<pollfd> fds;
        for (Flow* f : flows) {
            fds.push_back(
                {f->from, static_cast<short>(f->written < f->sent.size() ? POLLOUT : 0), 0});
            fds.push_back({f->to, POLLIN, 0});
        }
        poll(fds.data(), fds.size(), 10);
        for (size_t i = 0; i < flows.size(); ++i) {
            Flow& f = *flows[i];
            if ((fds[2 * i].revents & POLLOUT) != 0) {
                if (f.written == 0) f.first_write = Clock::now();
                size_t offer = std::min(f.chunk, f.sent.size() - f.written);
                ssize_t put = write(f.from, f.sent.data() + f.written, offer);
                if (put > 0) f.written += static_cast<size_t>(put);
            }
            if ((fds[2 * i + 1].revents & POLLIN) != 0) {
                uint8_t buffer[65536];
                ssize_t got = read(f.to, buffer, sizeof buffer);
                if (got > 0) {
                    f.received.insert(f.received.end(), buffer, buffer + got);
                    f.reads.emplace_back(Clock::now(), f.received.size());
                    last_progress = Clock::now();
                }
            }
        }
        bool all_written = std::all_of(flows.begin(), flows.end(),
                                       [](Flow* f) { return f->written == f->sent.size(); });
        if (all_written && Clock::now() - last_progress > quiet) return;
    }
}

// Reads exactly `count` bytes from `fd`, waiting at most `limit`.
Bytes read_bytes(int fd, size_t count, std::chrono::milliseconds limit = 3000ms) {
    Flow flow;
    flow.to = fd;
    flow.expected = count;
    pump({&flow}, limit);
    return flow.received;
}

void write_text(int fd, const std::string& text) {
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

std::string as_text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

struct Difference {
    uint64_t bits = 0;
    uint64_t bytes = 0;
};

Difference compare(const Bytes& sent, const Bytes& received) {
    Difference d;
    for (size_t i = 0; i < std::min(sent.size(), received.size()); ++i) {
        unsigned flipped =
            static_cast<unsigned>(std::popcount(static_cast<unsigned>(sent[i] ^ received[i])));
        d.bits += flipped;
        d.bytes += flipped != 0 ? 1 : 0;
    }
    return d;
}

// Opens both ends of a started simulator into flows A to B and B to A.
class LinesimTest : public ::testing::Test {
protected:
    void open_both(const std::vector<std::string>& args) {
        ASSERT_TRUE(sim.start(args));
        a = sim.open_end(sim.path_a);
        b = sim.open_end(sim.path_b);
        ab.from = ba.to = a;
        ab.to = ba.from = b;
    }

    Simulator sim;
    int a = -1;
    int b = -1;
    Flow ab;
    Flow ba;
};

// ---- Command line ---------------------------------------------------------

struct BadCommand {
    std::vector<std::string> args;
    const char* complaint;
};

TEST(LinesimCommandLine, RejectsWrongArgumentsWithStatusTwo) {
    const BadCommand cases[] = {
        {{"--baud", "-1"}, "--baud"},
        {{"--baud", "fast"}, "--baud"},
        {{"--ber-ab", "1.5"}, "--ber-ab"},
        {{"--drop", "-0.1"}, "--drop"},
        {{"--burst-ab", "100"}, "--burst-ab"},
        {{"--burst-ba", "5:0"}, "--burst-ba"},
        {{"--latency-ba", "x"}, "--latency-ba"},
        {{"--max-seconds", "0"}, "--max-seconds"},
        {{"--grain-us", "5000"}, "--grain-us"},
        {{"--seed"}, "--seed"},
        {{"--frobnicate", "1"}, "--frobnicate"},
        {{"stray"}, "stray"},
    };
    for (const BadCommand& c : cases) {
        Simulator sim;
        ASSERT_TRUE(sim.spawn(c.args, false));
        Outcome outcome = sim.finish(0);
        EXPECT_EQ(outcome.exit_code, 2) << c.args[0];
        EXPECT_NE(outcome.err.find(c.complaint), std::string::npos) << outcome.err;
        EXPECT_EQ(outcome.out, "") << "nothing may be announced on a wrong command line";
    }
}

TEST(LinesimCommandLine, HelpListsEveryOption) {
    Simulator sim;
    ASSERT_TRUE(sim.spawn({"--help"}, false));
    Outcome outcome = sim.finish(0);
    EXPECT_EQ(outcome.exit_code, 0);
    for (const char* option :
         {"--baud", "--link-a", "--link-b", "--seed", "--ber-ab", "--ber-ba", "--drop-ab",
          "--drop-ba", "--burst-ab", "--burst-ba", "--latency-ab", "--latency-ba", "--stats",
          "--trace", "--max-seconds", "--grain-us"}) {
        EXPECT_NE(outcome.out.find(option), std::string::npos) << option;
    }
}

// ---- The two ends ---------------------------------------------------------

TEST_F(LinesimTest, AnnouncesRawEndsAndLinksThemForItsLifetime) {
    std::string link_a = sim.file("ttyA");
    std::string link_b = sim.file("ttyB");
    ASSERT_EQ(symlink("/nonexistent", link_a.c_str()), 0);  // left by a killed run
    ASSERT_TRUE(sim.start({"--link-a", link_a, "--link-b", link_b}));
    EXPECT_EQ(std::filesystem::read_symlink(link_a), sim.path_a);
    EXPECT_EQ(std::filesystem::read_symlink(link_b), sim.path_b);
    EXPECT_NE(sim.path_a, sim.path_b);
    for (const std::string& link : {link_a, link_b}) {
        int fd = sim.open_end(link);
        termios mode{};
        ASSERT_EQ(tcgetattr(fd, &mode), 0);
        EXPECT_EQ(mode.c_lflag & (ECHO | ICANON | ISIG | IEXTEN), 0u) << link;
        EXPECT_EQ(mode.c_oflag & OPOST, 0u) << link;
        EXPECT_EQ(mode.c_iflag & (ICRNL | IXON | ISTRIP | INLCR), 0u) << link;
        EXPECT_EQ(mode.c_cflag & CSIZE, static_cast<tcflag_t>(CS8)) << link;
    }
    Outcome outcome = sim.finish();
    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link_a)));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link_b)));
}

TEST_F(LinesimTest, RefusesToReplaceAFileThatIsNotALink) {
    std::string occupied = sim.file("occupied");
    std::ofstream(occupied) << "keep me";
    ASSERT_TRUE(sim.spawn({"--link-b", occupied}));
    Outcome outcome = sim.finish(0);
    EXPECT_EQ(outcome.exit_code, 1);
    EXPECT_NE(outcome.err.find("not a symlink"), std::string::npos) << outcome.err;
    std::ifstream kept(occupied);
    std::string text;
    std::getline(kept, text);
    EXPECT_EQ(text, "keep me");
}

TEST_F(LinesimTest, RefusesAStatsFileItCannotWriteBeforeStarting) {
    ASSERT_TRUE(sim.spawn({"--stats", sim.file("missing/stats")}, false));
    Outcome outcome = sim.finish(0);
    EXPECT_EQ(outcome.exit_code, 1);
    EXPECT_NE(outcome.err.find("cannot write"), std::string::npos) << outcome.err;
    EXPECT_EQ(outcome.out, "");
}

// A peer may open its end late, or close and reopen it; the cable still
// holds what was sent meanwhile.
TEST_F(LinesimTest, KeepsBytesWhileAnEndIsClosed) {
    ASSERT_TRUE(sim.start({"--baud", "0"}));
    int a_end = sim.open_end(sim.path_a);
    write_text(a_end, "before B opened");
    std::this_thread::sleep_for(100ms);
    int b_end = sim.open_end(sim.path_b);
    EXPECT_EQ(as_text(read_bytes(b_end, 15)), "before B opened");

    sim.close_end(b_end);
    write_text(a_end, "while B was closed");
    sim.close_end(a_end);  // and A leaves right after writing
    std::this_thread::sleep_for(100ms);
    b_end = sim.open_end(sim.path_b);
    EXPECT_EQ(as_text(read_bytes(b_end, 18)), "while B was closed");

    write_text(b_end, "back to A");
    std::this_thread::sleep_for(100ms);
    a_end = sim.open_end(sim.path_a);
    EXPECT_EQ(as_text(read_bytes(a_end, 9)), "back to A");

    Outcome outcome = sim.finish();
    EXPECT_EQ(outcome.count("ab_bytes_out"), 33u);
    EXPECT_EQ(outcome.count("ba_bytes_out"), 9u);
}

// The trace shows what each side received, after the faults, with its time,
// and each byte the line changed or lost, with what was sent: a reader can
// tell what each side put on the line.
TEST_F(LinesimTest, TracesEveryHandoverAndEveryFault) {
    std::string trace = sim.file("trace");
    open_both(
        {"--baud", "0", "--trace", trace, "--burst-ab", "1:1", "--drop-ba", "1", "--seed", "3"});
    write_text(a, "hi");
    Bytes got = read_bytes(b, 2);
    ASSERT_EQ(got.size(), 2u);
    ASSERT_NE(got[1], 'i') << "choose a seed whose burst changes the byte";
    // The simulator ends without taking what waits: "yo" is taken first.
    const uint64_t taken = sim.bytes_read();
    write_text(b, "yo");
    for (int look = 0; look < 500 && sim.bytes_read() < taken + 2; ++look)
        std::this_thread::sleep_for(10ms);
    Outcome outcome = sim.finish();
    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_EQ(outcome.count("ba_bytes_dropped"), 2u);
    std::ifstream file(trace);
    std::vector<std::pair<std::string, std::string>> lines;
    std::string time, direction, rest;
    while (file >> time >> direction && std::getline(file, rest))
        lines.emplace_back(direction, rest);
    char damaged[32];
    std::snprintf(damaged, sizeof damaged, " damaged 1 69 %02x", got[1]);
    char delivered[16];
    std::snprintf(delivered, sizeof delivered, " 68 %02x", got[1]);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"A>B", damaged}, {"A>B", delivered}, {"B>A", " dropped 0 79"}, {"B>A", " dropped 1 6f"}};
    EXPECT_EQ(lines, expected);
}

// ---- Rate and timing ------------------------------------------------------

TEST_F(LinesimTest, CarriesBytesUnchangedBothWaysAtOnce) {
    open_both({"--baud", "0"});
    ab.sent = random_bytes<Bytes>(1 << 20, 1);
    ba.sent = random_bytes<Bytes>(1 << 20, 2);
    ab.expected = ba.expected = 1 << 20;
    pump({&ab, &ba});
    EXPECT_TRUE(ab.received == ab.sent);
    EXPECT_TRUE(ba.received == ba.sent);
    Outcome outcome = sim.finish();
    EXPECT_EQ(outcome.exit_code, 0);
    for (const char* key : {"ab_bytes_in", "ab_bytes_out", "ba_bytes_in", "ba_bytes_out"}) {
        EXPECT_EQ(outcome.count(key), 1u << 20) << key;
    }
    for (const char* key :
         {"ab_bit_flips", "ab_bytes_dropped", "ab_burst_bytes", "ab_bytes_pending", "ba_bit_flips",
          "ba_bytes_dropped", "ba_burst_bytes", "ba_bytes_pending"}) {
        EXPECT_EQ(outcome.count(key), 0u) << key;
    }
}

// Each byte arrives at its own time on the line: never ahead of it, not in
// bursts, and at the line's rate. A loaded machine sometimes wakes a
// process late; the simulator then catches up at once, so a read is never
// early but may be late. The lower envelope of (time - count / rate) is
// therefore the line's own schedule: the rate comes from the most punctual
// read near each end, and only a small share of reads may lag behind it.
void expect_paced(const Flow& flow, double bytes_per_second) {
    ASSERT_EQ(flow.received.size(), flow.sent.size());
    EXPECT_TRUE(flow.received == flow.sent);
    const auto& reads = flow.reads;
    ASSERT_GE(reads.size(), 20u);
    auto offset = [&](size_t i, double rate) {
        return seconds_between(flow.first_write, reads[i].first) -
               static_cast<double>(reads[i].second) / rate;
    };
    auto most_punctual = [&](size_t from, size_t to) {
        size_t best = from;
        for (size_t i = from; i < to; ++i)
            best = offset(i, bytes_per_second) < offset(best, bytes_per_second) ? i : best;
        return best;
    };
    size_t window = reads.size() / 10;
    size_t early = most_punctual(0, window);
    size_t late = most_punctual(reads.size() - window, reads.size());
    double rate = static_cast<double>(reads[late].second - reads[early].second) /
                  seconds_between(reads[early].first, reads[late].first);
    EXPECT_NEAR(rate / bytes_per_second, 1.0, 0.02) << "bytes a second: " << rate;

    double schedule = offset(0, rate);
    for (size_t i = 0; i < reads.size(); ++i) schedule = std::min(schedule, offset(i, rate));
    size_t lagging = 0;
    for (size_t i = 0; i < reads.size(); ++i) {
        double line_bytes = seconds_between(flow.first_write, reads[i].first) * bytes_per_second;
        EXPECT_LE(static_cast<double>(reads[i].second), line_bytes + 1.0) << "ahead of the line";
        // An order of magnitude above the simulator's grain: a reader that
        // a busy machine wakes late lags too, a burst of the line far more.
        if (offset(i, rate) - schedule > 0.100) ++lagging;
    }
    EXPECT_LT(lagging, reads.size() / 20) << "of " << reads.size() << " reads";
}

// The sizes of the simulator's own hand-overs in one direction ("A>B" or
// "B>A"), from its trace: how the line groups the bytes, whenever the
// reader came to read them.
std::vector<size_t> handover_sizes(const std::string& trace, const std::string& direction) {
    std::vector<size_t> sizes;
    std::ifstream file(trace);
    std::string line;
    while (std::getline(file, line)) {
        std::istringstream words(line);
        std::string time, way, hex;
        words >> time >> way;
        size_t n = 0;
        while (way == direction && words >> hex) ++n;
        if (n != 0) sizes.push_back(n);
    }
    return sizes;
}

size_t median(std::vector<size_t> values) {
    if (values.empty()) return 0;
    std::nth_element(values.begin(), values.begin() + long(values.size() / 2), values.end());
    return values[values.size() / 2];
}

TEST_F(LinesimTest, PacesBothDirectionsAtTheLineRate) {
    const std::string trace = sim.file("trace");
    open_both({"--baud", "115200", "--trace", trace});
    ab.sent = random_bytes<Bytes>(64 << 10, 3);
    ba.sent = random_bytes<Bytes>(64 << 10, 4);
    ab.expected = ba.expected = 64 << 10;
    pump({&ab, &ba});
    expect_paced(ab, 11520);
    expect_paced(ba, 11520);
    sim.finish();  // the trace is written out as it ends
    // Groups of about a millisecond of line time (11.5 bytes), not a few
    // large ones; one that catches up after a late wake-up is larger.
    for (const char* direction : {"A>B", "B>A"}) {
        const std::vector<size_t> sizes = handover_sizes(trace, direction);
        EXPECT_GT(sizes.size(), 1000u) << direction;
        EXPECT_LE(median(sizes), 24u) << direction;
    }
}

TEST_F(LinesimTest, SlowLineDeliversByteByByte) {
    const std::string trace = sim.file("trace");
    open_both({"--baud", "2400", "--trace", trace});
    ab.sent = random_bytes<Bytes>(240, 5);
    ab.expected = 240;
    pump({&ab});
    expect_paced(ab, 240);
    sim.finish();
    const std::vector<size_t> sizes = handover_sizes(trace, "A>B");
    const size_t single = size_t(std::count(sizes.begin(), sizes.end(), 1u));
    EXPECT_GT(single, sizes.size() * 8 / 10) << "of " << sizes.size() << " hand-overs had one byte";
}

// Far enough apart that a busy machine, which only makes a byte later,
// cannot make one direction's delay pass for the other's.
TEST_F(LinesimTest, LatencyDelaysEachDirectionByItsOwnAmount) {
    open_both({"--baud", "0", "--latency-ab", "1000", "--latency-ba", "50"});
    ab.sent = {'x'};
    ba.sent = {'y'};
    ab.expected = ba.expected = 1;
    pump({&ab, &ba}, 10s);
    ASSERT_EQ(ab.reads.size(), 1u);
    ASSERT_EQ(ba.reads.size(), 1u);
    double ab_ms = seconds_between(ab.first_write, ab.reads[0].first) * 1000;
    double ba_ms = seconds_between(ba.first_write, ba.reads[0].first) * 1000;
    EXPECT_GE(ab_ms, 999.9);
    EXPECT_LT(ab_ms, 10000);
    EXPECT_GE(ba_ms, 49.9);
    EXPECT_LT(ba_ms, 500);
}

// ---- Faults ---------------------------------------------------------------

struct BitErrorCase {
    const char* option;
    bool on_ab;
    const char* seed;
};

class LinesimBitErrors : public LinesimTest, public ::testing::WithParamInterface<BitErrorCase> {};

// 1 MiB is 8388608 data bits: at 1e-4 that is 838.9 flips expected, with a
// standard deviation of about 29; the band is five of them either side.
TEST_P(LinesimBitErrors, FlipsAboutTheExpectedNumberOfBitsInOneDirection) {
    const BitErrorCase& c = GetParam();
    open_both({"--baud", "0", "--seed", c.seed, c.option, "1e-4"});
    Flow& noisy = c.on_ab ? ab : ba;
    Flow& clean = c.on_ab ? ba : ab;
    noisy.sent = random_bytes<Bytes>(1 << 20, 6);
    clean.sent = random_bytes<Bytes>(256 << 10, 7);
    noisy.expected = noisy.sent.size();
    clean.expected = clean.sent.size();
    pump({&ab, &ba});
    ASSERT_EQ(noisy.received.size(), noisy.sent.size());
    EXPECT_TRUE(clean.received == clean.sent);
    Difference seen = compare(noisy.sent, noisy.received);
    EXPECT_GT(seen.bits, 839u - 145u);
    EXPECT_LT(seen.bits, 839u + 145u);

    Outcome outcome = sim.finish();
    std::string noisy_key = c.on_ab ? "ab_" : "ba_";
    std::string clean_key = c.on_ab ? "ba_" : "ab_";
    EXPECT_EQ(outcome.count(noisy_key + "bit_flips"), seen.bits);
    EXPECT_EQ(outcome.count(noisy_key + "bytes_corrupted"), seen.bytes);
    EXPECT_EQ(outcome.count(clean_key + "bit_flips"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Directions, LinesimBitErrors,
    ::testing::Values(BitErrorCase{"--ber-ab", true, "1"}, BitErrorCase{"--ber-ab", true, "2"},
                      BitErrorCase{"--ber-ba", false, "3"}, BitErrorCase{"--ber-ba", false, "4"}),
    [](const ::testing::TestParamInfo<BitErrorCase>& info) {
        return std::string(info.param.on_ab ? "AtoB" : "BtoA") + "Seed" + info.param.seed;
    });

// Sends `data` A to B through a faulty line and returns what arrived. The
// write size varies so that faults are seen to follow byte offsets, not
// the way the sender happened to chunk its writes.
Bytes through_faulty_line(const std::string& seed, const Bytes& data, size_t chunk) {
    Simulator sim;
    if (!sim.start({"--baud", "0", "--seed", seed, "--ber-ab", "1e-3", "--drop-ab", "1e-3",
                    "--burst-ab", "5000:100"})) {
        return {};
    }
    Flow flow;
    flow.from = sim.open_end(sim.path_a);
    flow.to = sim.open_end(sim.path_b);
    flow.sent = data;
    flow.chunk = chunk;
    pump({&flow}, 500ms);
    return flow.received;
}

TEST(LinesimSeeds, SameSeedGivesTheSameFaults) {
    Bytes data = random_bytes<Bytes>(256 << 10, 8);
    Bytes first = through_faulty_line("7", data, 4096);
    Bytes again = through_faulty_line("7", data, 1000);
    Bytes other = through_faulty_line("8", data, 4096);
    ASSERT_FALSE(first.empty());
    EXPECT_NE(first.size(), data.size()) << "the drops should have shortened it";
    EXPECT_TRUE(first == again);
    EXPECT_FALSE(first == other);
}

TEST_F(LinesimTest, DropsAboutTheExpectedNumberOfBytes) {
    open_both({"--baud", "0", "--drop-ab", "0.01"});
    ab.sent = random_bytes<Bytes>(256 << 10, 9);
    pump({&ab}, 500ms);
    Outcome outcome = sim.finish();
    uint64_t dropped = outcome.count("ab_bytes_dropped");
    // 262144 bytes at 1 percent: 2621 expected, standard deviation about 51.
    EXPECT_GT(dropped, 2621u - 255u);
    EXPECT_LT(dropped, 2621u + 255u);
    EXPECT_EQ(ab.received.size(), ab.sent.size() - dropped);
    // What arrived is what was sent, less the lost bytes.
    size_t matched = 0;
    for (uint8_t byte : ab.sent) {
        if (matched < ab.received.size() && ab.received[matched] == byte) ++matched;
    }
    EXPECT_EQ(matched, ab.received.size());
}

TEST_F(LinesimTest, BurstReplacesExactlyTheNamedBytes) {
    open_both(
        {"--baud", "0", "--burst-ab", "1000:64", "--burst-ab", "70000:16", "--burst-ba", "0:8"});
    ab.sent = random_bytes<Bytes>(100 << 10, 10);
    ba.sent = random_bytes<Bytes>(1000, 11);
    ab.expected = ab.sent.size();
    ba.expected = ba.sent.size();
    pump({&ab, &ba});
    ASSERT_EQ(ab.received.size(), ab.sent.size());
    ASSERT_EQ(ba.received.size(), ba.sent.size());
    auto changed_in = [](const Flow& f, size_t from, size_t to) {
        size_t changed = 0;
        for (size_t i = from; i < to; ++i) changed += f.sent[i] != f.received[i] ? 1 : 0;
        return changed;
    };
    EXPECT_GE(changed_in(ab, 1000, 1064), 60u);
    EXPECT_GE(changed_in(ab, 70000, 70016), 14u);
    EXPECT_GE(changed_in(ba, 0, 8), 6u);
    EXPECT_EQ(changed_in(ab, 0, 1000) + changed_in(ab, 1064, 70000) +
                  changed_in(ab, 70016, ab.sent.size()),
              0u);
    EXPECT_EQ(changed_in(ba, 8, ba.sent.size()), 0u);
    Outcome outcome = sim.finish();
    EXPECT_EQ(outcome.count("ab_burst_bytes"), 80u);
    EXPECT_EQ(outcome.count("ba_burst_bytes"), 8u);
}

// ---- Ending ---------------------------------------------------------------

class LinesimStopSignals : public LinesimTest, public ::testing::WithParamInterface<int> {};

// On a slow line most of what was written is still in flight when the
// signal comes: it is counted as pending, and the program ends at once.
TEST_P(LinesimStopSignals, EndsAtOnceAndReportsTheCounts) {
    std::string link = sim.file("ttyA");
    open_both({"--baud", "300", "--link-a", link});
    write_text(a, std::string(100, 'z'));
    write_text(b, "ok");
    // The line has begun: "ok" is over and the first of the hundred bytes
    // (3.3 s on this line) too.
    EXPECT_EQ(as_text(read_bytes(a, 2)), "ok");
    EXPECT_FALSE(read_bytes(b, 1).empty());
    Clock::time_point signalled = Clock::now();
    Outcome outcome = sim.finish(GetParam());
    EXPECT_LT(seconds_between(signalled, Clock::now()), 2.0);
    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_EQ(outcome.count("ab_bytes_in"), 100u);
    uint64_t delivered = outcome.count("ab_bytes_out");
    EXPECT_GT(delivered, 0u);
    EXPECT_LT(delivered, 100u);
    EXPECT_EQ(delivered + outcome.count("ab_bytes_pending"), 100u);
    EXPECT_EQ(outcome.count("ba_bytes_out"), 2u);
    EXPECT_NE(outcome.err.find("A->B 100 bytes in, " + std::to_string(delivered) + " out"),
              std::string::npos)
        << outcome.err;
    EXPECT_NE(outcome.err.find("B->A 2 bytes in, 2 out"), std::string::npos) << outcome.err;
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
}

INSTANTIATE_TEST_SUITE_P(Signals, LinesimStopSignals, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(sigabbrev_np(info.param));
                         });

TEST_F(LinesimTest, MaxSecondsEndsItByItself) {
    Clock::time_point started = Clock::now();
    ASSERT_TRUE(sim.start({"--max-seconds", "0.5"}));
    Outcome outcome = sim.finish(0);
    double took = seconds_between(started, Clock::now());
    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_GE(took, 0.5);
    EXPECT_LT(took, 5.0);
    EXPECT_NE(outcome.stats.find("seconds"), outcome.stats.end());
}

}  // namespace
