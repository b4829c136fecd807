// Telnet and RFC 2217 servers that misbehave, and one that reports its
// line, on 127.0.0.1, against the network kind through the line layer.
// Each case is a script the server runs once the port is open (in a thread
// of its own, while another reads and takes apart all that karven sends)
// and what karven does meanwhile, with the outcome it must come to: no hang
// (an alarm ends a case that would), no crash, and the data, the replies
// and the line's state as described below.
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/host.h"
#include "platform/video.h"
#include "ports/telnet.h"
#include "screen/plain.h"
#include "serial/com.h"
#include "tests/port_contract/in_process.h"
#include "tests/support/loopback.h"
#include "tests/support/recording_screen.h"
#include "tests/support/telnet_reference.h"

namespace {

namespace tr = telnet_reference;
using tr::DO, tr::DONT, tr::IAC, tr::SB, tr::SE, tr::WILL, tr::WONT;

constexpr uint8_t NOP = 241, COM_PORT = 44;
constexpr uint8_t NOTIFY_MODEMSTATE = 107, FLOWCONTROL_SUSPEND = 108, FLOWCONTROL_RESUME = 109;
constexpr uint8_t SET_CONTROL = 5, PURGE_DATA = 12;
constexpr uint8_t LINES_AT_OPEN = MSR_DCD | MSR_DSR | MSR_CTS;
// No case may take longer than this (SIGALRM ends the program).
constexpr unsigned CASE_SECONDS = 30;
// What the server's reader (counted from the last byte) and a wait for the
// server give up after, in seconds: never reached unless the case failed.
constexpr double ABANDON_SECONDS = 10;

Bytes com_port_answer(uint8_t code, const Bytes& value) {
    return Bytes{IAC, SB, COM_PORT, code} + tr::doubled(value) + Bytes{IAC, SE};
}

// What a well-behaved server says first: binary and no go-ahead both ways,
// and for RFC 2217 the COM-PORT-OPTION and its modem lines (CD, DSR, CTS).
Bytes agreement(bool rfc2217) {
    Bytes g = {IAC, DO, 0, IAC, WILL, 0, IAC, DO, 3, IAC, WILL, 3};
    if (rfc2217)
        g = g + Bytes{IAC, DO, COM_PORT} + com_port_answer(NOTIFY_MODEMSTATE, {LINES_AT_OPEN});
    return g;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The server: accepts the one connection, greets, reads everything karven
// sends (unless told to stop reading for a while), and runs its script.
class Server {
public:
    Server() { listener = loopback_bind(&port, true); }
    ~Server() {
        finish();
        if (listener >= 0) close(listener);
    }

    std::string device(bool rfc2217) const {
        return (rfc2217 ? "rfc2217://127.0.0.1:" : "telnet://127.0.0.1:") + std::to_string(port);
    }

    uint16_t open(const std::string& name, uint8_t* ring, const Bytes& greeting) {
        std::thread acceptor([&] {
            fd = loopback_accept(listener, 5000);
            if (fd >= 0) {
                EXPECT_TRUE(send_all(fd, greeting));
            }
        });
        setenv("KARVEN_COM1", name.c_str(), 1);
        const uint16_t result = com_open(1, ring);
        acceptor.join();
        if (fd >= 0) reader = std::thread([this] { read_all(); });
        return result;
    }

    void run(const std::function<void(Server&)>& script) {
        scripter = std::thread([this, script] { script(*this); });
    }

    // After com_close: the script ends, and the reader once it has read
    // everything up to karven's end of the connection.
    void finish() {
        if (scripter.joinable()) scripter.join();
        stopping = true;
        if (reader.joinable()) reader.join();
        if (fd >= 0) close(fd);
        fd = -1;
    }

    // For the script: bytes as they are (the script escapes what it means
    // as data), the end of the server's sending, a pause in its reading.
    void send(const Bytes& raw) { send_all(fd, raw); }
    // False once karven's end is gone.
    bool sends(const Bytes& raw) { return send_all(fd, raw); }
    void send_byte_by_byte(const Bytes& raw) {
        for (uint8_t b : raw) {
            send_all(fd, {b});
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    }
    void shut() { shutdown(fd, SHUT_WR); }
    void set_reading(bool on) { reading = on; }
    // A point the script has reached, for karven's side to know.
    void mark() { marked = true; }
    bool has_marked() const { return marked; }

    // What karven sent so far, taken apart.
    tr::Meaning sent() {
        std::lock_guard<std::mutex> hold(lock);
        return decoder.m;
    }
    size_t wire_size() {
        std::lock_guard<std::mutex> hold(lock);
        return wire_bytes;
    }
    // Waits until karven's data comes to n bytes (at most timeout_ms).
    bool wait_for_data(size_t n, int timeout_ms) {
        const auto start = std::chrono::steady_clock::now();
        while (sent().data.size() < n) {
            if (seconds_since(start) * 1000 > timeout_ms) return false;
            sleep_ms(5);
        }
        return true;
    }

private:
    // Until karven's end of the connection (its close shuts our way down
    // after its last bytes), however long the system takes to deliver what
    // it still holds of them; a connection karven never ends is given up
    // only after a long silence once the case is over.
    void read_all() {
        auto last_byte = std::chrono::steady_clock::now();
        for (;;) {
            if (!reading && !stopping) {
                sleep_ms(5);
                continue;
            }
            Bytes chunk;
            if (!receive_some(fd, chunk, 20)) return;
            if (!chunk.empty()) last_byte = std::chrono::steady_clock::now();
            if (chunk.empty() && stopping && seconds_since(last_byte) > ABANDON_SECONDS) return;
            std::lock_guard<std::mutex> hold(lock);
            decoder.feed(chunk);
            wire_bytes += chunk.size();
        }
    }

    uint16_t port = 0;
    int listener = -1;
    int fd = -1;
    std::thread reader, scripter;
    std::atomic<bool> reading{true}, stopping{false}, marked{false};
    std::mutex lock;
    tr::Decoder decoder;
    size_t wire_bytes = 0;
};

struct Hostile {
    std::string name;
    bool rfc2217;
    // What the server says before the open ends.
    Bytes greeting;
    // What the server does once the port is open.
    std::function<void(Server&)> script;
    // What karven does meanwhile, and what it must see.
    std::function<void(Server&)> karven;
    // What the server must have received by the end.
    std::function<void(const tr::Meaning&, Server&)> after = nullptr;
};

void PrintTo(const Hostile& h, std::ostream* out) { *out << h.name; }

class HostileServer : public ::testing::TestWithParam<Hostile> {
protected:
    void SetUp() override { in_process_case_begin(CASE_SECONDS); }
    void TearDown() override { in_process_case_end(); }
    Bytes ring = Bytes(RING_SIZE);
};

// The common path: open (within the settle time, whatever the server
// answers), the script and karven's part side by side, a close that ends
// soon, and the server's view checked last.
TEST_P(HostileServer, EndsWithTheDescribedOutcome) {
    const Hostile& h = GetParam();
    Server server;
    const auto opening = std::chrono::steady_clock::now();
    ASSERT_EQ(server.open(server.device(h.rfc2217), ring.data(), h.greeting), 0) << com_error();
    EXPECT_LT(seconds_since(opening), 1.0) << "the open waited for the server";
    server.run(h.script);
    h.karven(server);
    const auto closing = std::chrono::steady_clock::now();
    EXPECT_EQ(com_close(1), 0);
    EXPECT_LT(seconds_since(closing), 2.0);
    server.finish();
    if (h.after) h.after(server.sent(), server);
}

// ---- what karven does

// Reads n bytes and expects want among them (n = want.size()).
void read_expecting(const Bytes& want) {
    Bytes got(want.size());
    EXPECT_EQ(com_read(uint16_t(got.size()), got.data()), want.size());
    EXPECT_EQ(got, want);
}

// The read after the server's end of the data ends at once, with the port
// gone.
void read_until_gone(const Bytes& before) {
    read_expecting(before);
    const auto start = std::chrono::steady_clock::now();
    uint8_t byte = 0;
    EXPECT_EQ(com_read(1, &byte), 0);
    EXPECT_LT(seconds_since(start), 2.0);
    EXPECT_TRUE(com_port_gone());
    EXPECT_EQ(abort_flag.load(), 0xFFFF);
}

// Bytes of a sub-negotiation that never ends: text, doubled IACs, and IAC
// with other commands, which inside it end nothing.
Bytes inside_a_sub_negotiation(size_t n) {
    const Bytes piece = text_bytes("not data ") + Bytes{IAC, IAC, IAC, NOP, IAC, SB, IAC, WILL, 1};
    Bytes out;
    while (out.size() < n) out = out + piece;
    return out;
}

// The data of `data`, each byte escaped and behind a command of its own.
Bytes iac_everywhere(const Bytes& data, bool rfc2217) {
    const Bytes commands[] = {
        {IAC, NOP},
        {IAC, 242},  // data mark
        {IAC, WILL, 3},
        {IAC, DO, 0},
        rfc2217 ? com_port_answer(NOTIFY_MODEMSTATE, {LINES_AT_OPEN})
                : Bytes{IAC, SB, 24, 1, IAC, SE},
    };
    Bytes out;
    for (size_t i = 0; i < data.size(); ++i)
        out = out + commands[i % std::size(commands)] + tr::doubled({data[i]});
    return out;
}

// Every option offered and taken back, over and over, on both sides.
Bytes flipping_offers(int rounds) {
    Bytes once;
    for (uint8_t option : {uint8_t(0), uint8_t(1), uint8_t(3), uint8_t(24), COM_PORT})
        once =
            once + Bytes{IAC, WILL, option, IAC, WONT, option, IAC, DO, option, IAC, DONT, option};
    Bytes out;
    for (int i = 0; i < rounds; ++i) out = out + once;
    return out;
}

// More than the network stack takes in while the server does not read.
constexpr size_t MOSTLY_IAC_WRITE = 60000;
constexpr int MOSTLY_IAC_WRITES = 100;

// Data where 0xFF comes often and at no regular place, so that wherever
// the network stack stops taking our bytes, it may be between the two
// bytes of a doubled one.
Bytes mostly_iac(size_t n) {
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) out[i] = (i * 7919) % 5 < 3 ? IAC : uint8_t(i);
    return out;
}

// No option side answered more often than the engine's cap (besides our
// opening offers).
void replies_are_bounded(const tr::Meaning& m, Server& server) {
    unsigned count[2][256] = {};
    for (const tr::Verb& v : m.verbs) ++count[v.verb >= DO][v.option];
    for (const auto& side : count)
        for (unsigned c : side) EXPECT_LE(c, TELNET_ANSWERS_PER_OPTION + 1u);
    EXPECT_LT(server.wire_size(), 2 * m.data.size() + 16384);
}

// Data bytes, each followed by a modem state whose CD is off and on in
// turn, ending off.
Bytes carrier_flips(size_t bytes) {
    Bytes out;
    for (size_t i = 0; i < bytes; ++i) {
        const uint8_t lines = i % 2 == 0 ? MSR_DSR | MSR_CTS : LINES_AT_OPEN;
        out = out + Bytes{uint8_t('a' + i % 26)} + com_port_answer(NOTIFY_MODEMSTATE, {lines});
    }
    return out;
}

void expect_carrier_abort() {
    EXPECT_EQ(abort_flag.load(), 0xFFFF);
    EXPECT_FALSE(com_port_gone());
    EXPECT_NE(port_lines() & MSR_DCD, carrier_at_open);
}

const Bytes WRITTEN = every_byte_value(4);

std::vector<Hostile> hostile_cases() {
    std::vector<Hostile> cases;
    for (bool rfc2217 : {false, true}) {
        const std::string scheme = rfc2217 ? "_rfc2217" : "_telnet";
        auto name = [&](const char* what) { return what + scheme; };
        cases.push_back(
            {name("SubNegotiationCutOffThenClose"), rfc2217, agreement(rfc2217),
             [](Server& s) {
                 s.send(text_bytes("ab") + Bytes{IAC, SB, COM_PORT, NOTIFY_MODEMSTATE, 0});
                 s.shut();
             },
             [](Server&) { read_until_gone(text_bytes("ab")); }});
        // Inside a sub-negotiation nothing is data, however long it goes
        // on; after its IAC SE data flows again, and ours meanwhile too.
        cases.push_back({name("EndlessSubNegotiationThenData"), rfc2217, agreement(rfc2217),
                         [](Server& s) {
                             s.send(text_bytes("ab") + Bytes{IAC, SB, COM_PORT, NOTIFY_MODEMSTATE});
                             for (int i = 0; i < 64; ++i) s.send(inside_a_sub_negotiation(4096));
                             s.send(Bytes{IAC, SE} + text_bytes("cd"));
                         },
                         [](Server&) {
                             EXPECT_EQ(com_write(uint16_t(WRITTEN.size()), WRITTEN.data()), 0);
                             read_expecting(text_bytes("abcd"));
                         },
                         [](const tr::Meaning& m, Server&) { EXPECT_EQ(m.data, WRITTEN); }});
        cases.push_back({name("SubNegotiationThatNeverEnds"), rfc2217, agreement(rfc2217),
                         [](Server& s) {
                             s.send(text_bytes("ab") + Bytes{IAC, SB, COM_PORT, NOTIFY_MODEMSTATE});
                             s.send(inside_a_sub_negotiation(65536));
                             s.shut();
                         },
                         [](Server&) { read_until_gone(text_bytes("ab")); }});
        // A command before every data byte, the stream sent a byte at a
        // time, so that every byte of it ends a piece karven reads.
        cases.push_back({name("IacAtEveryPosition"), rfc2217, agreement(rfc2217),
                         [rfc2217](Server& s) {
                             s.send_byte_by_byte(iac_everywhere(every_byte_value(2), rfc2217));
                         },
                         [](Server&) { read_expecting(every_byte_value(2)); }});
        // Offers flipped without end while our data (0xFF doubled) waits
        // for a server that does not read, more of it than the network
        // stack holds: a bounded number of replies, and the data whole
        // although replies went out between its pieces.
        cases.push_back(
            {name("OptionsOfferedAgainAndAgain"), rfc2217, agreement(rfc2217),
             [](Server& s) {
                 s.set_reading(false);
                 sleep_ms(300);
                 s.send(flipping_offers(200));
                 sleep_ms(300);
                 s.set_reading(true);
                 s.send(text_bytes("end"));
             },
             [](Server& s) {
                 const Bytes ours = mostly_iac(MOSTLY_IAC_WRITE);
                 for (int i = 0; i < MOSTLY_IAC_WRITES; ++i)
                     EXPECT_EQ(com_write(uint16_t(ours.size()), ours.data()), 0);
                 read_expecting(text_bytes("end"));
                 // Our last pieces go as the server takes them, however
                 // slowly a loaded machine lets it read (each wait a tick at
                 // most, to look at the server's count): given up only when
                 // the server has taken nothing for ABANDON_SECONDS, never
                 // on the whole time, which a busy machine stretches. The
                 // close that follows then has nothing left to wait for.
                 auto progress = std::chrono::steady_clock::now();
                 size_t taken = s.sent().data.size();
                 while (taken < ours.size() * MOSTLY_IAC_WRITES &&
                        seconds_since(progress) < ABANDON_SECONDS) {
                     timer_arm(1);
                     cpu_idle();
                     const size_t now = s.sent().data.size();
                     if (now != taken) progress = std::chrono::steady_clock::now();
                     taken = now;
                 }
             },
             [](const tr::Meaning& m, Server& s) {
                 const Bytes ours = mostly_iac(MOSTLY_IAC_WRITE);
                 ASSERT_EQ(m.data.size(), ours.size() * MOSTLY_IAC_WRITES);
                 for (size_t at = 0; at < m.data.size(); at += ours.size())
                     ASSERT_TRUE(std::equal(ours.begin(), ours.end(), m.data.begin() + long(at)))
                         << "write " << at / ours.size();
                 replies_are_bounded(m, s);
             }});
        // 0xFF in the server's data, undoubled, here before two letters:
        // both bytes of each pair are dropped, as Telnet says, and the user
        // is told once what to use instead.
        cases.push_back({name("IacNotDoubled"), rfc2217, agreement(rfc2217),
                         [](Server& s) {
                             s.send(text_bytes("ab") + Bytes{IAC, 'x'} + text_bytes("cd") +
                                    Bytes{IAC, 'y'} + text_bytes("e"));
                         },
                         [](Server&) {
                             read_expecting(text_bytes("abcde"));
                             EXPECT_EQ(screen_notices(),
                                       std::vector<std::string>{
                                           "the server does not double 0xFF (not Telnet): use "
                                           "tcp:// for it"});
                         }});
        // A server that says nothing at all: the open ends after the
        // settle time, and the line works.
        cases.push_back(
            {name("ServerThatSaysNothing"),
             rfc2217,
             {},
             [](Server& s) { s.send(text_bytes("hi")); },
             [](Server& s) {
                 read_expecting(text_bytes("hi"));
                 EXPECT_EQ(com_write(5, text_bytes("hello").data()), 0);
                 EXPECT_TRUE(s.wait_for_data(5, 3000));
             },
             [](const tr::Meaning& m, Server&) { EXPECT_EQ(m.data, text_bytes("hello")); }});
        // The server sends without end, also while karven closes: the
        // close reads away what comes, but not for ever.
        cases.push_back(
            {name("ServerThatNeverStopsSending"), rfc2217, agreement(rfc2217),
             [](Server& s) {
                 const Bytes flood(65536, 'f');
                 s.mark();
                 const auto start = std::chrono::steady_clock::now();
                 while (s.sends(flood) && seconds_since(start) < 20) {
                 }
             },
             [](Server& s) {
                 while (!s.has_marked()) sleep_ms(1);
                 EXPECT_EQ(com_write(5, text_bytes("hello").data()), 0);
                 EXPECT_TRUE(s.wait_for_data(5, 3000));
             },
             [](const tr::Meaning& m, Server&) { EXPECT_EQ(m.data, text_bytes("hello")); }});
    }

    // RFC 2217 alone: the modem lines and the server's flow control.
    cases.push_back({"ModemStateFlipsCarrierOnEveryByteOfARead", true, agreement(true),
                     [](Server& s) { s.send(carrier_flips(101)); },
                     [](Server&) {
                         // The read may end before all of them came; the write after it
                         // sends nothing either way.
                         Bytes got(101);
                         com_read(101, got.data());
                         com_write(uint16_t(WRITTEN.size()), WRITTEN.data());
                         expect_carrier_abort();
                     },
                     [](const tr::Meaning& m, Server&) { EXPECT_TRUE(m.data.empty()); }});
    cases.push_back({"ModemStateFlipsCarrierDuringAWrite", true, agreement(true),
                     [](Server& s) {
                         s.set_reading(false);
                         sleep_ms(300);
                         s.send(carrier_flips(51));
                         s.set_reading(true);
                     },
                     [](Server&) {
                         // Blocks of a transfer, written until the line ends them; a
                         // server that does not read holds them up meanwhile.
                         const Bytes block = every_byte_value(32);
                         const auto start = std::chrono::steady_clock::now();
                         size_t written = 0;
                         while (abort_flag.load() == 0 && written < (64u << 20) &&
                                seconds_since(start) < 10) {
                             com_write(uint16_t(block.size()), block.data());
                             written += block.size();
                         }
                         expect_carrier_abort();
                         EXPECT_LT(seconds_since(start), 5.0);
                     }});
    cases.push_back({"FlowControlSuspendHoldsOurSending", true, agreement(true),
                     [](Server& s) {
                         s.send(com_port_answer(FLOWCONTROL_SUSPEND, {}) + text_bytes("S"));
                         sleep_ms(400);
                         EXPECT_TRUE(s.sent().data.empty()) << "data went out while suspended";
                         s.mark();
                         s.send(com_port_answer(FLOWCONTROL_RESUME, {}));
                     },
                     [](Server& s) {
                         read_expecting(text_bytes("S"));
                         EXPECT_EQ(com_write(uint16_t(WRITTEN.size()), WRITTEN.data()), 0);
                         EXPECT_TRUE(s.has_marked()) << "the write ended before the resume";
                         EXPECT_EQ(abort_flag.load(), 0);
                     },
                     [](const tr::Meaning& m, Server&) { EXPECT_EQ(m.data, WRITTEN); }});
    // The server agrees to the COM-PORT-OPTION and then never answers a
    // request: the open does not wait for it (the case's common path checks
    // the time), and karven did ask.
    cases.push_back({"SetControlNeverAnswered", true, agreement(true),
                     [](Server& s) { s.send(text_bytes("hi")); },
                     [](Server&) {
                         read_expecting(text_bytes("hi"));
                         EXPECT_EQ(com_write(5, text_bytes("hello").data()), 0);
                     },
                     [](const tr::Meaning& m, Server&) {
                         EXPECT_EQ(m.data, text_bytes("hello"));
                         size_t set_control = 0, purge = 0;
                         for (const Bytes& sb : m.subnegotiations) {
                             set_control +=
                                 sb.size() == 3 && sb[0] == COM_PORT && sb[1] == SET_CONTROL;
                             purge += sb == Bytes{COM_PORT, PURGE_DATA, 1};
                         }
                         EXPECT_EQ(set_control, 3u);  // no flow control, DTR on, RTS on
                         // What the server's port received before the open is dropped
                         // there too, as a tty's input queue is.
                         EXPECT_EQ(purge, 1u);
                     }});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Servers, HostileServer, ::testing::ValuesIn(hostile_cases()),
                         [](const ::testing::TestParamInfo<Hostile>& info) {
                             return info.param.name;
                         });

// A server that reports its line: the share of the line a rate is counts
// one start bit, the data bits, a parity bit only where there is parity
// (RFC 2217's parity 1 is none) and the stop bits.
struct ReportedLine {
    const char* name;
    uint32_t baud;
    uint8_t data_size, parity, stop_size;
    uint8_t bits;  // what one byte takes on this line
    uint64_t rate;
    const char* share;
};

void PrintTo(const ReportedLine& c, std::ostream* out) { *out << c.name; }

class LineAsReported : public ::testing::TestWithParam<ReportedLine> {
protected:
    void SetUp() override { in_process_case_begin(CASE_SECONDS); }
    void TearDown() override {
        in_process_case_end();
        plain_line_speed(0, 10);
    }
    Bytes ring = Bytes(RING_SIZE);
};

TEST_P(LineAsReported, GivesTheShareOfTheLine) {
    const ReportedLine& c = GetParam();
    constexpr uint8_t BAUD = 101, DATA_SIZE = 102, PARITY = 103, STOP_SIZE = 104;
    const Bytes baud = {uint8_t(c.baud >> 24), uint8_t(c.baud >> 16), uint8_t(c.baud >> 8),
                        uint8_t(c.baud)};
    const Bytes answers = com_port_answer(BAUD, baud) + com_port_answer(DATA_SIZE, {c.data_size}) +
                          com_port_answer(PARITY, {c.parity}) +
                          com_port_answer(STOP_SIZE, {c.stop_size});
    Server server;
    ASSERT_EQ(server.open(server.device(true), ring.data(), agreement(true)), 0) << com_error();
    server.run([&](Server& s) { s.send(answers + text_bytes("hi")); });
    read_expecting(text_bytes("hi"));
    uint8_t bits = 0;
    EXPECT_EQ(com_line_speed(&bits), c.baud);
    EXPECT_EQ(bits, c.bits);
    plain_line_speed(c.baud, bits);
    EXPECT_EQ(line_share(c.rate), c.share);
    com_close(1);
    server.finish();
}

INSTANTIATE_TEST_SUITE_P(
    Servers, LineAsReported,
    ::testing::Values(ReportedLine{"8N1_whole_line", 115200, 8, 1, 1, 10, 11520,
                                   " (100% of the line)"},
                      ReportedLine{"8N1_half", 115200, 8, 1, 1, 10, 5760, " (50% of the line)"},
                      ReportedLine{"8E1", 115200, 8, 3, 1, 11, 10472, " (100% of the line)"},
                      ReportedLine{"8N2", 57600, 8, 1, 2, 11, 2618, " (50% of the line)"},
                      ReportedLine{"7O2", 9600, 7, 2, 2, 11, 436, " (50% of the line)"},
                      ReportedLine{"8S1", 9600, 8, 5, 1, 11, 872, " (100% of the line)"},
                      ReportedLine{"8N1_above_the_line", 9600, 8, 1, 1, 10, 961, ""}),
    [](const ::testing::TestParamInfo<ReportedLine>& info) { return info.param.name; });

}  // namespace
