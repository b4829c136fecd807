// Whole transfers over network ports between real karven processes: one on
// the network side of a real ser2net (each of its accepters: raw TCP,
// Telnet, Telnet with COM-PORT-OPTION) or socat, the other on the serial
// line that the server serves (the line simulator's other pseudo-terminal);
// and two karven joined directly over tcp-listen:// and tcp://. Then karven
// alone: names that cannot be opened, and a Telnet server played by the
// test. Everything listens on 127.0.0.1 only, on ports the system gave.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/karven_pair.h"
#include "tests/support/loopback.h"
#include "tests/support/process.h"
#include "tests/support/random_bytes.h"
#include "tests/support/temp_dir.h"

using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t MIB = 1 << 20;
const std::string OLDER = "the older copy\n";

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Up to n bytes from fd, or what came before the deadline; "" at the end.
std::string read_from(int fd, size_t n, std::chrono::milliseconds deadline) {
    std::string got;
    const auto end = Clock::now() + deadline;
    while (got.size() < n && Clock::now() < end) {
        pollfd q{fd, POLLIN, 0};
        if (poll(&q, 1, 50) <= 0) continue;
        char buffer[64];
        const ssize_t k = recv(fd, buffer, std::min(sizeof buffer, n - got.size()), 0);
        if (k <= 0) break;
        got.append(buffer, size_t(k));
    }
    return got;
}

// Whether a socket listens on 127.0.0.1:port, read from /proc/net/tcp so
// that the question itself makes no connection a server would serve.
bool listening(int port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        unsigned address = 0, local_port = 0, state = 0;
        if (std::sscanf(line.c_str(), " %*u: %8X:%4X %*8X:%*4X %2X", &address, &local_port,
                        &state) == 3 &&
            int(local_port) == port && state == 0x0A && ntohl(address) == INADDR_LOOPBACK)
            return true;
    }
    return false;
}

bool wait_listening(int port, std::chrono::milliseconds deadline) {
    const auto end = Clock::now() + deadline;
    while (!listening(port)) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// A program of a Debian package (ser2net, socat) on the PATH or in the
// system's folders; empty when it is not installed.
std::string installed(const std::string& name) {
    std::string dirs = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    std::istringstream path(dirs + ":/usr/sbin:/usr/local/sbin");
    std::string dir;
    while (std::getline(path, dir, ':')) {
        const std::string candidate = dir + "/" + name;
        if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

// How a server publishes one serial device: the program (ser2net, or
// socat for raw bytes), ser2net's gensio stack in front of TCP, whether
// its TCP side sends at once (nodelay) or leaves Nagle's algorithm on, as
// both programs do by default, and the URL scheme karven reaches it with.
struct Accepter {
    const char* program;
    const char* stack;  // "" for raw bytes
    const char* scheme;
    bool nodelay;
};
const Accepter RAW{"ser2net", "", "tcp", true};
const Accepter TELNET{"ser2net", "telnet,", "telnet", true};
const Accepter RFC2217{"ser2net", "telnet(rfc2217),", "rfc2217", true};
const Accepter RAW_BY_DEFAULT{"ser2net", "", "tcp", false};
const Accepter SOCAT_BY_DEFAULT{"socat", "", "tcp", false};

// One server in the foreground serving one device on a port of its own,
// its log kept in a file. ser2net (-n -d: no daemon, its log on standard
// output; -u: no lock files) serves the device raw at 115200 8N1 with its
// modem lines ignored (`local`: a pseudo-terminal has none); it sends no
// banner unless told and kicks nobody off for a newcomer. socat serves one
// connection, the device raw. Ended (SIGTERM, SIGKILL after five seconds)
// when the object goes.
class LineServer {
public:
    LineServer(const std::string& dir, const Accepter& accepter, const std::string& device)
        : dir_(dir), scheme_(accepter.scheme) {
        // The port taken by someone else between loopback_free_port and the
        // server's bind: start again on a fresh one.
        for (int attempt = 0; attempt < 3 && !started_; ++attempt) {
            stop();
            port_ = loopback_free_port();
            child_ = spawn(command(accepter, device), {});
            started_ = wait_listening(port_, 5s);
        }
    }
    ~LineServer() { stop(); }
    LineServer(const LineServer&) = delete;
    LineServer& operator=(const LineServer&) = delete;

    bool started() const { return started_; }
    std::string url() const { return scheme_ + "://127.0.0.1:" + std::to_string(port_); }
    std::string log() const { return read_file(dir_ + "/server.log"); }
    // Gone at once, with the connection it served.
    void kill_now() { end_now(child_); }

private:
    std::vector<std::string> command(const Accepter& a, const std::string& device) const {
        const std::string port = std::to_string(port_);
        const std::string log = dir_ + "/server.log";
        if (std::string(a.program) == "socat")
            return {
                "sh",
                "-c",
                "exec \"$0\" \"$1\" \"$2\" >\"$3\" 2>&1",
                installed("socat"),
                "TCP-LISTEN:" + port + ",bind=127.0.0.1,reuseaddr" + (a.nodelay ? ",nodelay" : ""),
                device + ",raw,echo=0",
                log};
        write_file(dir_ + "/ser2net.yaml", std::string("connection: &line\n  accepter: ") +
                                               a.stack + (a.nodelay ? "tcp(nodelay)," : "tcp,") +
                                               "127.0.0.1," + port + "\n  connector: serialdev," +
                                               device + ",115200n81,local\n");
        return {"sh",
                "-c",
                "exec \"$0\" -n -d -u -c \"$1\" >\"$2\" 2>&1",
                installed("ser2net"),
                dir_ + "/ser2net.yaml",
                log};
    }

    void stop() {
        if (child_.pid > 0) kill(child_.pid, SIGTERM);
        wait_exit(child_, 5s);
    }

    std::string dir_;
    std::string scheme_;
    int port_ = 0;
    Child child_;
    bool started_ = false;
};

class NetworkTest : public ::testing::Test, public WithKarvenPair {
protected:
    NetworkTest() : WithKarvenPair("karven-net") {}

    // The sides first, then the server, then (as the pair goes) the line.
    void TearDown() override {
        end_now(receiver_);
        end_now(sender_);
        server_.reset();
    }

    void need(const std::string& program) {
        if (installed(program).empty())
            GTEST_SKIP() << program << " is not installed (scripts/test installs it)";
    }

    // The serial line: the server holds side A, the device side's karven B.
    void start_line_and_server(const std::string& baud, const Accepter& accepter) {
        ASSERT_TRUE(pair_.start_line({"--baud", baud, "--max-seconds", "150"}))
            << "the line simulator did not start";
        server_.emplace(dir_, accepter, line().a());
        ASSERT_TRUE(server_->started()) << accepter.program << " does not listen:\n"
                                        << server_->log();
    }

    // karven on COM1 = port, its log in the folder as <mode>.log and its
    // standard error (the plain lines) as <mode>.err.
    Child start(const std::string& mode, const std::string& port, const std::string& name) {
        SpawnOptions o;
        o.env = {"KARVEN_LOG=" + dir_ + "/" + mode + ".log"};
        o.stderr_file = dir_ + "/" + mode + ".err";
        return KarvenPair::start(mode, mode == "S1" ? send_dir_ : recv_dir_, port, name, o);
    }
    LineSim& line() { return pair_.line(); }

    // A receiving karven that calls the test on scheme://127.0.0.1:PORT;
    // the connection, or -1 when it did not call.
    int receiver_calling(const std::string& scheme, const std::string& name) {
        uint16_t port = 0;
        const int listener = loopback_bind(&port, true);
        if (listener < 0) return -1;
        receiver_ = start("R1", scheme + "://127.0.0.1:" + std::to_string(port), name);
        const int fd = loopback_accept(listener, 10000);
        close(listener);
        return fd;
    }

    // The receiver first, as a user starts it.
    void start_both(const std::string& receiving_port, const std::string& sending_port) {
        receiver_ = start("R1", receiving_port, "DATA.BIN");
        sender_ = start("S1", sending_port, "DATA.BIN");
    }

    size_t received_so_far() { return size_t(std::max(received_size(recv_dir_, "DATA.BIN"), 0LL)); }

    // Blocks have arrived and more are to come.
    void wait_until_under_way(size_t total) {
        const auto until = Clock::now() + 30s;
        while (Clock::now() < until && received_so_far() < 10000) std::this_thread::sleep_for(10ms);
        ASSERT_GE(received_so_far(), 10000u) << "the transfer did not start";
        ASSERT_LT(received_so_far(), total) << "the transfer ended too soon";
    }

    std::optional<LineServer> server_;
};

struct Through {
    const char* name;
    const Accepter* accepter;
    bool network_side_sends;
    // Lines the network side's log must show, and must not.
    std::vector<std::string> logged;
    std::vector<std::string> not_logged;
};

void PrintTo(const Through& c, std::ostream* os) { *os << c.name; }

class ThroughSer2net : public NetworkTest, public ::testing::WithParamInterface<Through> {};

// A MiB of random bytes, so 0xFF (Telnet's IAC) comes thousands of times,
// arrives as it was sent either way through each accepter. Over RFC 2217,
// ser2net reports the lines of a pseudo-terminal off and leaves our DTR and
// RTS requests unanswered (it cannot set them); the transfer goes on.
TEST_P(ThroughSer2net, AMebibyteArrivesIdentical) {
    const Through& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(need("ser2net"));
    const std::string data = random_bytes(MIB, 7);
    write_file(send_dir_ + "/DATA.BIN", data);
    ASSERT_NO_FATAL_FAILURE(start_line_and_server("0", *c.accepter));
    const std::string net = server_->url();
    if (c.network_side_sends)
        start_both(line().b(), net);
    else
        start_both(net, line().b());
    EXPECT_EQ(wait_exit(sender_, 60s), 0);
    EXPECT_EQ(wait_exit(receiver_, 60s), 0);
    EXPECT_TRUE(read_file(recv_dir_ + "/DATA.BIN") == data) << "the file differs";
    const std::string log = read_file(dir_ + (c.network_side_sends ? "/S1.log" : "/R1.log"));
    for (const std::string& line : c.logged)
        EXPECT_NE(log.find(line), std::string::npos) << "not in the log: " << line;
    for (const std::string& line : c.not_logged)
        EXPECT_EQ(log.find(line), std::string::npos) << "in the log: " << line;
}

const std::vector<std::string> RAW_LOG{"connected: tcp://"};
// We take the bytes as they are: the server's echo is refused.
const std::vector<std::string> TELNET_LOG{"telnet: server WILL BINARY", "telnet: server DO BINARY",
                                          "telnet: server WILL ECHO, refused"};
const std::vector<std::string> RFC2217_LOG{
    "telnet: server WILL ECHO, refused", "telnet: server DO COM-PORT-OPTION",
    "telnet: modem state CD- RI- DSR- CTS-", "telnet: control: no flow control",
    "line as the server reports it: 115200 cs8 -parenb -cstopb"};
const std::vector<std::string> RFC2217_NOT_LOGGED{"telnet: control: DTR on",
                                                  "telnet: control: RTS on"};

INSTANTIATE_TEST_SUITE_P(
    Network, ThroughSer2net,
    ::testing::Values(
        Through{"tcp_network_side_sends", &RAW, true, RAW_LOG, {"telnet:"}},
        Through{"tcp_network_side_receives", &RAW, false, RAW_LOG, {"telnet:"}},
        Through{"telnet_network_side_sends", &TELNET, true, TELNET_LOG, {"COM-PORT-OPTION"}},
        Through{"telnet_network_side_receives", &TELNET, false, TELNET_LOG, {"COM-PORT-OPTION"}},
        Through{"rfc2217_network_side_sends", &RFC2217, true, RFC2217_LOG, RFC2217_NOT_LOGGED},
        Through{"rfc2217_network_side_receives", &RFC2217, false, RFC2217_LOG, RFC2217_NOT_LOGGED}),
    [](const auto& info) { return std::string(info.param.name); });

struct ByDefault {
    const char* name;
    const Accepter* accepter;
};

void PrintTo(const ByDefault& c, std::ostream* os) { *os << c.name; }

class ServerByDefault : public NetworkTest, public ::testing::WithParamInterface<ByDefault> {};

// The times of the blocks the receiver's log shows, in seconds.
std::vector<double> block_times(const std::string& log) {
    std::vector<double> times;
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line)) {
        double at = 0;
        char side = 0;
        unsigned number = 0;
        if (std::sscanf(line.c_str(), " %lf %c block %u received", &at, &side, &number) == 3)
            times.push_back(at);
    }
    return times;
}

// ser2net's accepter and socat left as they come (Nagle's algorithm on):
// the server sends the end of a block once the start of it is
// acknowledged. A MiB from the serial line to karven on the network side
// arrives identical, and the blocks do not wait for the system's delayed
// acknowledgement: a block that did would come 40 ms or more after the one
// before (at least 5 s for the MiB), where on this unpaced line they come a
// few milliseconds apart. Counted: the blocks that came that late.
TEST_P(ServerByDefault, BlocksDoNotWaitForTheDelayedAcknowledgement) {
    const ByDefault& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(need(c.accepter->program));
    const std::string data = random_bytes(MIB, 11);
    write_file(send_dir_ + "/DATA.BIN", data);
    ASSERT_NO_FATAL_FAILURE(start_line_and_server("0", *c.accepter));
    start_both(server_->url(), line().b());
    EXPECT_EQ(wait_exit(sender_, 60s), 0);
    EXPECT_EQ(wait_exit(receiver_, 60s), 0);
    EXPECT_TRUE(read_file(recv_dir_ + "/DATA.BIN") == data) << "the file differs";
    const std::vector<double> times = block_times(read_file(dir_ + "/R1.log"));
    ASSERT_GE(times.size(), 128u) << "fewer blocks than a MiB takes";
    size_t late = 0;
    for (size_t i = 1; i < times.size(); ++i) late += times[i] - times[i - 1] >= 0.040;
    EXPECT_LE(late, times.size() / 4) << late << " of " << times.size() << " blocks came late";
}

INSTANTIATE_TEST_SUITE_P(Network, ServerByDefault,
                         ::testing::Values(ByDefault{"ser2net", &RAW_BY_DEFAULT},
                                           ByDefault{"socat", &SOCAT_BY_DEFAULT}),
                         [](const auto& info) { return std::string(info.param.name); });

struct KillCase {
    const char* name;
    bool network_side_sends;
};

void PrintTo(const KillCase& c, std::ostream* os) { *os << c.name; }

class Ser2netKilled : public NetworkTest, public ::testing::WithParamInterface<KillCase> {};

// ser2net dies in the middle of a transfer (SIGKILL: the system closes its
// connections): the network side sees its port go away and ends with 7
// within about a second and the pause after a failure. The device side is
// told nothing: it would give up by itself on the silence (a sender after
// about a minute, a receiver after ten attempts of two read timeouts, about
// 100 s; the rules are tested on the fake clock), so its line is unplugged
// instead, which ends it with 7 at once. The receiver keeps no partial
// file, the older copy stays under its .OLD name, and the sent file is
// untouched.
TEST_P(Ser2netKilled, BothSidesEndWithSeven) {
    const KillCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(need("ser2net"));
    const std::string data = random_bytes(400000, 8);
    write_file(send_dir_ + "/DATA.BIN", data);
    write_file(recv_dir_ + "/DATA.BIN", OLDER);
    ASSERT_NO_FATAL_FAILURE(start_line_and_server("115200", RAW));
    const std::string net = server_->url();
    if (c.network_side_sends)
        start_both(line().b(), net);
    else
        start_both(net, line().b());
    ASSERT_NO_FATAL_FAILURE(wait_until_under_way(data.size()));
    server_->kill_now();
    const auto killed = Clock::now();
    Child& network_side = c.network_side_sends ? sender_ : receiver_;
    Child& device_side = c.network_side_sends ? receiver_ : sender_;
    EXPECT_EQ(wait_exit(network_side, 10s), 7);
    EXPECT_LT(seconds_since(killed), 2.5);
    line().pull_the_plug();
    EXPECT_EQ(wait_exit(device_side, 10s), 7);
    EXPECT_FALSE(file_exists(recv_dir_ + "/DATA.BIN")) << "the partial file was left";
    EXPECT_EQ(read_file(recv_dir_ + "/DATA.OLD"), OLDER);
    EXPECT_EQ(read_file(send_dir_ + "/DATA.BIN"), data);
}

INSTANTIATE_TEST_SUITE_P(Network, Ser2netKilled,
                         ::testing::Values(KillCase{"network_side_sends", true},
                                           KillCase{"network_side_receives", false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct Unopenable {
    const char* name;
    const char* device;  // {port}: a port on 127.0.0.1 where nobody listens
    const char* mode;
    std::string reason;
};

// What karven says of a name that cannot be a network port's.
std::string malformed(const char* form) {
    return std::string("not a network port name; the form is ") + form + ", PORT from 1 to 65535";
}

void PrintTo(const Unopenable& c, std::ostream* os) { *os << c.name; }

class UnopenablePort : public NetworkTest, public ::testing::WithParamInterface<Unopenable> {};

// Nobody listens on the port, or the name cannot be a network port's (no
// port, port 0 or past 65535, a call without a host: the message gives the
// form its scheme takes): the port cannot be opened, which says so with the
// name and the reason and ends with 7. The user's files are as they were:
// the file to send untouched, the file to receive back under its name with
// no .OLD left.
TEST_P(UnopenablePort, EndsWithSevenAndChangesNothing) {
    const Unopenable& c = GetParam();
    std::string device = c.device;
    if (const size_t at = device.find("{port}"); at != std::string::npos) {
        const int port = loopback_free_port();
        ASSERT_NE(port, 0);
        device.replace(at, 6, std::to_string(port));
    }
    const std::string dir = std::string(c.mode) == "S1" ? send_dir_ : recv_dir_;
    write_file(dir + "/KEEP.BIN", OLDER);
    SpawnOptions o;
    o.cwd = dir;
    o.env = {"KARVEN_COM1=" + device};
    o.capture_stderr = true;
    const auto started = Clock::now();
    const Finished run = run_to_end({KARVEN_PATH, c.mode, "KEEP.BIN"}, o, 20s);
    EXPECT_EQ(run.status, 7);
    EXPECT_LT(seconds_since(started), 5.0);
    EXPECT_NE(run.err.find("karven: Can't open the port: " + device + ": " + c.reason + "\n"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(read_file(dir + "/KEEP.BIN"), OLDER);
    EXPECT_FALSE(file_exists(dir + "/KEEP.OLD"));
}

INSTANTIATE_TEST_SUITE_P(
    Network, UnopenablePort,
    ::testing::Values(
        Unopenable{"tcp_refused", "tcp://127.0.0.1:{port}", "R1", "Connection refused"},
        Unopenable{"telnet_refused", "telnet://127.0.0.1:{port}", "S1", "Connection refused"},
        Unopenable{"rfc2217_refused", "rfc2217://127.0.0.1:{port}", "R1", "Connection refused"},
        Unopenable{"no_port", "tcp://h", "R1", malformed("tcp://HOST:PORT")},
        Unopenable{"empty_port", "tcp://h:", "S1", malformed("tcp://HOST:PORT")},
        Unopenable{"port_0", "tcp://h:0", "R1", malformed("tcp://HOST:PORT")},
        Unopenable{"port_65536", "tcp://h:65536", "S1", malformed("tcp://HOST:PORT")},
        Unopenable{"listen_port_0", "tcp-listen://:0", "R1", malformed("tcp-listen://[ADDR]:PORT")},
        Unopenable{"no_host", "telnet://:23", "S1", malformed("telnet://HOST:PORT")},
        Unopenable{"port_not_a_number", "rfc2217://h:2x17", "R1",
                   malformed("rfc2217://HOST:PORT")}),
    [](const auto& info) { return std::string(info.param.name); });

// A Telnet server that does not double 0xFF (an emulator's "telnet" serial
// port) plays the sending side: a block whose data holds 0xFF, undoubled
// twice, then the hang-up. The receiving karven says once in its plain
// lines what to use instead, logs the first such byte and how often it
// came, and ends with 7 (the port gone).
TEST_F(NetworkTest, ATelnetServerThatDoesNotDoubleIacIsNamed) {
    const int fd = receiver_calling("telnet", "DATA.BIN");
    ASSERT_GE(fd, 0) << "karven did not call";
    const std::string agreed = "\xFF\xFD\x00\xFF\xFB\x00\xFF\xFD\x03\xFF\xFB\x03";
    const std::string block(
        "\x0C\x00\x04\x01"
        "ab\xFF"
        "cd\xFF"
        "e"
        "\x00\x00",
        13);
    ASSERT_EQ(send(fd, agreed.data(), agreed.size(), MSG_NOSIGNAL), ssize_t(agreed.size()));
    // Its first NAK (past its replies to the negotiation), our ACK and the
    // block.
    std::string got;
    while (got.find('\x15') == std::string::npos) {
        const std::string more = read_from(fd, 1, 10s);
        ASSERT_FALSE(more.empty()) << "karven sent no NAK";
        got += more;
    }
    ASSERT_EQ(send(fd, "\x06", 1, MSG_NOSIGNAL), 1);
    std::this_thread::sleep_for(500ms);
    ASSERT_EQ(send(fd, block.data(), block.size(), MSG_NOSIGNAL), ssize_t(block.size()));
    std::this_thread::sleep_for(300ms);
    close(fd);
    EXPECT_EQ(wait_exit(receiver_, 10s), 7);
    const std::string err = read_file(dir_ + "/R1.err");
    const std::string told =
        "karven: the server does not double 0xFF (not Telnet): use tcp:// for it\n";
    const size_t at = err.find(told);
    EXPECT_NE(at, std::string::npos) << err;
    EXPECT_EQ(err.find(told, at + 1), std::string::npos) << "said more than once:\n" << err;
    const std::string log = read_file(dir_ + "/R1.log");
    EXPECT_NE(log.find("telnet: IAC 99 from the server: 0xFF not doubled"), std::string::npos)
        << log;
    EXPECT_NE(log.find("telnet: IAC before a byte that is no command 2 times"), std::string::npos)
        << log;
}

struct Direct {
    const char* name;
    const char* listen_host;  // "" for the default, 127.0.0.1
    bool listener_sends;
};

void PrintTo(const Direct& c, std::ostream* os) { *os << c.name; }

class KarvenToKarven : public NetworkTest, public ::testing::WithParamInterface<Direct> {
protected:
    // The listening side first; the calling side once it listens (a call
    // that finds nobody is refused, and ends that side with 7).
    void start_pair(const Direct& c) {
        port_ = loopback_free_port();
        ASSERT_NE(port_, 0);
        const std::string listen =
            std::string("tcp-listen://") + c.listen_host + ":" + std::to_string(port_);
        const std::string call = "tcp://127.0.0.1:" + std::to_string(port_);
        Child& listener = c.listener_sends ? sender_ : receiver_;
        Child& caller = c.listener_sends ? receiver_ : sender_;
        listener = start(c.listener_sends ? "S1" : "R1", listen, "DATA.BIN");
        ASSERT_TRUE(wait_listening(port_, 10s)) << "karven does not listen on " << port_;
        caller = start(c.listener_sends ? "R1" : "S1", call, "DATA.BIN");
    }
    int port_ = 0;
};

// Two karven joined over the network alone, either one listening.
TEST_P(KarvenToKarven, AMebibyteArrivesIdentical) {
    const Direct& c = GetParam();
    const std::string data = random_bytes(MIB, 9);
    write_file(send_dir_ + "/DATA.BIN", data);
    ASSERT_NO_FATAL_FAILURE(start_pair(c));
    EXPECT_EQ(wait_exit(sender_, 60s), 0);
    EXPECT_EQ(wait_exit(receiver_, 60s), 0);
    EXPECT_TRUE(read_file(recv_dir_ + "/DATA.BIN") == data) << "the file differs";
    EXPECT_FALSE(listening(port_)) << "the port still listens after the transfer";
}

// The one connection is served alone: a second caller while it runs is
// refused or closed at once, and the transfer goes on to its end.
using NetworkListener = KarvenToKarven;

TEST_F(NetworkListener, TurnsASecondCallerAway) {
    const std::string data = random_bytes(4 * MIB, 10);
    write_file(send_dir_ + "/DATA.BIN", data);
    ASSERT_NO_FATAL_FAILURE(start_pair(Direct{"", "", false}));
    ASSERT_NO_FATAL_FAILURE(wait_until_under_way(data.size()));
    // One try: refused, or taken by the system on karven's behalf, and then
    // it must end at once.
    const int fd = loopback_connect(uint16_t(port_), 0);
    if (fd >= 0) {
        pollfd p{fd, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 1000), 1) << "the second connection stays open";
        char byte;
        EXPECT_LE(recv(fd, &byte, 1, 0), 0) << "the second caller was served";
    }
    loopback_close(fd);
    EXPECT_LT(received_so_far(), data.size()) << "the transfer had ended before the call";
    EXPECT_EQ(wait_exit(sender_, 60s), 0);
    EXPECT_EQ(wait_exit(receiver_, 60s), 0);
    EXPECT_TRUE(read_file(recv_dir_ + "/DATA.BIN") == data) << "the file differs";
}

// A tcp-listen:// port says where it waits for a connection, then where the
// caller came from, then that it waits for the other side.
TEST_F(NetworkTest, AListeningPortSaysWhereItWaitsAndWhoCalled) {
    const int port = loopback_free_port();
    ASSERT_NE(port, 0);
    const std::string address = "tcp-listen://127.0.0.1:" + std::to_string(port);
    SpawnOptions o;
    o.cwd = recv_dir_;
    o.env = {"KARVEN_COM1=" + address};
    o.stderr_file = dir_ + "/said";
    receiver_ = spawn({KARVEN_PATH, "R1", "OUT.BIN"}, o);
    const std::string waiting = "karven: Waiting for a connection on COM1 (" + address + ")\n";
    std::string said = read_file_until(dir_ + "/said", waiting);
    ASSERT_NE(said.find(waiting), std::string::npos) << said;
    const int fd = loopback_connect(uint16_t(port), 10000);
    ASSERT_GE(fd, 0) << "karven does not listen on " << port;
    sockaddr_in mine{};
    socklen_t size = sizeof mine;
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &size), 0);
    const std::string lines =
        "karven: Connected on COM1 (" + address +
        "): the other end is 127.0.0.1:" + std::to_string(ntohs(mine.sin_port)) +
        "\nkarven: Waiting for the other side on COM1 (" + address + ")\n";
    said = read_file_until(dir_ + "/said", lines);
    end_now(receiver_);
    close(fd);
    EXPECT_NE(said.find(waiting + lines), std::string::npos) << said;
}

INSTANTIATE_TEST_SUITE_P(Network, KarvenToKarven,
                         ::testing::Values(Direct{"listener_sends", "", true},
                                           Direct{"listener_receives", "127.0.0.1", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The test plays the sender of an empty file to a receiving karven that
// calls it over tcp://. A server passes what it gets on to its line only
// after reading it, and may drop what it has not passed on when its client
// hangs up (ser2net flushes its device then): so the last ACK is not
// followed at once by the hang-up. The connection stays up about half a
// second after it.
TEST_F(NetworkTest, TheLastAckIsNotFollowedAtOnceByTheHangUp) {
    const int fd = receiver_calling("tcp", "EMPTY.BIN");
    ASSERT_GE(fd, 0) << "karven did not call";
    // The handshake: its NAK, our ACK; then the empty last block, after the
    // pause a sender makes for the receiver's quiet spell. A block that a
    // busy machine still let fall into that spell is dropped and answered
    // with NAK once the receiver's attempt runs out (two read timeouts), and
    // goes again, as a sender does.
    EXPECT_EQ(read_from(fd, 1, 10s), "\x15");
    ASSERT_EQ(send(fd, "\x06", 1, MSG_NOSIGNAL), 1);
    std::this_thread::sleep_for(275ms);
    const std::string block("\x06\x00\x05\x01\x2A\x18", 6);
    std::string reply = "\x15";
    for (int attempt = 0; attempt < 3 && reply == "\x15"; ++attempt) {
        ASSERT_EQ(send(fd, block.data(), block.size(), MSG_NOSIGNAL), ssize_t(block.size()));
        reply = read_from(fd, 1, 15s);
    }
    EXPECT_EQ(reply, "\x06");
    const auto acknowledged = Clock::now();
    EXPECT_EQ(read_from(fd, 1, 5s), "") << "more than the ACK";
    const double held = seconds_since(acknowledged);
    close(fd);
    EXPECT_GE(held, 0.3) << "the hang-up followed the last ACK at once";
    EXPECT_LT(held, 2.0);
    EXPECT_EQ(wait_exit(receiver_, 10s), 0);
    EXPECT_TRUE(file_exists(recv_dir_ + "/EMPTY.BIN"));
}

}  // namespace
