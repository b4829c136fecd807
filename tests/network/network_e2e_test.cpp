// Whole transfers over network ports between real karven processes: one on
// the network side of a real ser2net (each of its accepters: raw TCP,
// Telnet, Telnet with COM-PORT-OPTION), the other on the serial line that
// ser2net serves (the line simulator's other pseudo-terminal); and two
// karven joined directly over tcp-listen:// and tcp://. Everything listens
// on 127.0.0.1 only, on ports the system gave.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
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

// A port on 127.0.0.1 that the system gave and nobody holds now (bound to
// 0, read back, let go). Another program may take it before our server
// does: ser2net is checked for listening and started afresh when not.
int free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    int port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) == 0)
        port = ntohs(a.sin_port);
    if (fd >= 0) close(fd);
    return port;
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

// ser2net from the Debian package; empty when it is not installed.
std::string ser2net_program() {
    std::string dirs = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    std::istringstream path(dirs + ":/usr/sbin:/usr/local/sbin");
    std::string dir;
    while (std::getline(path, dir, ':')) {
        const std::string candidate = dir + "/ser2net";
        if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

// How ser2net publishes one serial device: the gensio stack in front of
// TCP, and the URL scheme karven reaches it with.
struct Accepter {
    const char* stack;  // "" for raw bytes
    const char* scheme;
};
const Accepter RAW{"", "tcp"};
const Accepter TELNET{"telnet,", "telnet"};
const Accepter RFC2217{"telnet(rfc2217),", "rfc2217"};

// One ser2net in the foreground (-n -d: no daemon, its log on standard
// output, kept in a file), without lock files (-u), serving one device on
// a port of its own: the device raw at 115200 8N1 with its modem lines
// ignored (`local`: a pseudo-terminal has none). ser2net sends no banner
// unless told, kicks nobody off for a newcomer, and with nodelay on its TCP
// side does not hold the end of a block back until our side has
// acknowledged the bytes before it. Ended (SIGTERM, SIGKILL after five
// seconds) when the object goes.
class Ser2net {
public:
    Ser2net(const std::string& dir, const Accepter& accepter, const std::string& device)
        : dir_(dir), scheme_(accepter.scheme) {
        // The port taken by someone else between free_port and ser2net's
        // bind: start again on a fresh one.
        for (int attempt = 0; attempt < 3 && !started_; ++attempt) {
            stop();
            port_ = free_port();
            write_file(dir_ + "/ser2net.yaml",
                       std::string("connection: &line\n  accepter: ") + accepter.stack +
                           "tcp(nodelay),127.0.0.1," + std::to_string(port_) +
                           "\n  connector: serialdev," + device + ",115200n81,local\n");
            child_ = spawn({"sh", "-c", "exec \"$0\" -n -d -u -c \"$1\" >\"$2\" 2>&1",
                            ser2net_program(), dir_ + "/ser2net.yaml", dir_ + "/ser2net.log"},
                           {});
            started_ = wait_listening(port_, 5s);
        }
    }
    ~Ser2net() { stop(); }
    Ser2net(const Ser2net&) = delete;
    Ser2net& operator=(const Ser2net&) = delete;

    bool started() const { return started_; }
    std::string url() const { return scheme_ + "://127.0.0.1:" + std::to_string(port_); }
    std::string log() const { return read_file(dir_ + "/ser2net.log"); }
    // Gone at once, with the connection it served.
    void kill_now() { end_now(child_); }

private:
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

class NetworkTest : public ::testing::Test {
protected:
    void TearDown() override {
        end_now(receiver_);
        end_now(sender_);
        ser2net_.reset();
        line_.reset();
    }

    void need_ser2net() {
        if (ser2net_program().empty())
            GTEST_SKIP() << "ser2net is not installed (scripts/test installs it)";
    }

    // The serial line: ser2net holds side A, the device side's karven B.
    void start_line_and_ser2net(const std::string& baud, const Accepter& accepter) {
        line_.emplace(KARVEN_LINESIM_PATH,
                      std::vector<std::string>{"--baud", baud, "--max-seconds", "150"});
        ASSERT_FALSE(line_->a().empty() || line_->b().empty())
            << "the line simulator did not start";
        ser2net_.emplace(dir_, accepter, line_->a());
        ASSERT_TRUE(ser2net_->started()) << "ser2net does not listen:\n" << ser2net_->log();
    }

    // karven on COM1 = port, its log in the folder as <mode>.log.
    Child start(const std::string& mode, const std::string& port, const std::string& name) {
        SpawnOptions o;
        o.cwd = mode == "S1" ? send_dir_ : recv_dir_;
        o.env = {"KARVEN_COM1=" + port, "KARVEN_LOG=" + dir_ + "/" + mode + ".log"};
        return spawn({KARVEN_PATH, mode, name}, o);
    }

    // The receiver first, as a user starts it.
    void start_both(const std::string& receiving_port, const std::string& sending_port) {
        receiver_ = start("R1", receiving_port, "DATA.BIN");
        sender_ = start("S1", sending_port, "DATA.BIN");
    }

    size_t received_size() {
        std::error_code e;
        const auto n = std::filesystem::file_size(recv_dir_ + "/DATA.BIN", e);
        return e ? 0 : size_t(n);
    }

    // Blocks have arrived and more are to come.
    void wait_until_under_way(size_t total) {
        const auto until = Clock::now() + 30s;
        while (Clock::now() < until && received_size() < 10000) std::this_thread::sleep_for(10ms);
        ASSERT_GE(received_size(), 10000u) << "the transfer did not start";
        ASSERT_LT(received_size(), total) << "the transfer ended too soon";
    }

    TempDir temp_{"karven-net"};
    const std::string dir_ = temp_.path();
    const std::string send_dir_ = temp_.folder("send");
    const std::string recv_dir_ = temp_.folder("recv");
    std::optional<LineSim> line_;
    std::optional<Ser2net> ser2net_;
    Child receiver_, sender_;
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
    ASSERT_NO_FATAL_FAILURE(need_ser2net());
    const std::string data = random_bytes(MIB, 7);
    write_file(send_dir_ + "/DATA.BIN", data);
    ASSERT_NO_FATAL_FAILURE(start_line_and_ser2net("0", *c.accepter));
    const std::string net = ser2net_->url();
    if (c.network_side_sends)
        start_both(line_->b(), net);
    else
        start_both(net, line_->b());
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
    ASSERT_NO_FATAL_FAILURE(need_ser2net());
    const std::string data = random_bytes(400000, 8);
    write_file(send_dir_ + "/DATA.BIN", data);
    write_file(recv_dir_ + "/DATA.BIN", OLDER);
    ASSERT_NO_FATAL_FAILURE(start_line_and_ser2net("115200", RAW));
    const std::string net = ser2net_->url();
    if (c.network_side_sends)
        start_both(line_->b(), net);
    else
        start_both(net, line_->b());
    ASSERT_NO_FATAL_FAILURE(wait_until_under_way(data.size()));
    ser2net_->kill_now();
    const auto killed = Clock::now();
    Child& network_side = c.network_side_sends ? sender_ : receiver_;
    Child& device_side = c.network_side_sends ? receiver_ : sender_;
    EXPECT_EQ(wait_exit(network_side, 10s), 7);
    EXPECT_LT(seconds_since(killed), 2.5);
    line_->pull_the_plug();
    EXPECT_EQ(wait_exit(device_side, 10s), 7);
    EXPECT_FALSE(file_exists(recv_dir_ + "/DATA.BIN")) << "the partial file was left";
    EXPECT_EQ(read_file(recv_dir_ + "/DATA.OLD"), OLDER);
    EXPECT_EQ(read_file(send_dir_ + "/DATA.BIN"), data);
}

INSTANTIATE_TEST_SUITE_P(Network, Ser2netKilled,
                         ::testing::Values(KillCase{"network_side_sends", true},
                                           KillCase{"network_side_receives", false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct Refused {
    const char* name;
    const char* scheme;
    const char* mode;
};

void PrintTo(const Refused& c, std::ostream* os) { *os << c.name; }

class RefusedConnection : public NetworkTest, public ::testing::WithParamInterface<Refused> {};

// Nobody listens on the port: the port cannot be opened, which says so with
// the name and the reason and ends with 7. The user's files are as they
// were: the file to send untouched, the file to receive back under its name
// with no .OLD left.
TEST_P(RefusedConnection, EndsWithSevenAndChangesNothing) {
    const Refused& c = GetParam();
    const int port = free_port();
    ASSERT_NE(port, 0);
    const std::string url = std::string(c.scheme) + "://127.0.0.1:" + std::to_string(port);
    const std::string dir = std::string(c.mode) == "S1" ? send_dir_ : recv_dir_;
    write_file(dir + "/KEEP.BIN", OLDER);
    SpawnOptions o;
    o.cwd = dir;
    o.env = {"KARVEN_COM1=" + url};
    o.capture_stderr = true;
    const auto started = Clock::now();
    const Finished run = run_to_end({KARVEN_PATH, c.mode, "KEEP.BIN"}, o, 20s);
    EXPECT_EQ(run.status, 7);
    EXPECT_LT(seconds_since(started), 5.0);
    EXPECT_NE(run.err.find("karven: Can't open the port: " + url + ": Connection refused\n"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(read_file(dir + "/KEEP.BIN"), OLDER);
    EXPECT_FALSE(file_exists(dir + "/KEEP.OLD"));
}

INSTANTIATE_TEST_SUITE_P(Network, RefusedConnection,
                         ::testing::Values(Refused{"tcp_receive", "tcp", "R1"},
                                           Refused{"telnet_send", "telnet", "S1"},
                                           Refused{"rfc2217_receive", "rfc2217", "R1"}),
                         [](const auto& info) { return std::string(info.param.name); });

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
        port_ = free_port();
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
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port_));
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        // Taken by the system on karven's behalf: it must end at once.
        pollfd p{fd, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 1000), 1) << "the second connection stays open";
        char byte;
        EXPECT_LE(recv(fd, &byte, 1, 0), 0) << "the second caller was served";
    } else {
        EXPECT_EQ(errno, ECONNREFUSED);
    }
    close(fd);
    EXPECT_LT(received_size(), data.size()) << "the transfer had ended before the call";
    EXPECT_EQ(wait_exit(sender_, 60s), 0);
    EXPECT_EQ(wait_exit(receiver_, 60s), 0);
    EXPECT_TRUE(read_file(recv_dir_ + "/DATA.BIN") == data) << "the file differs";
}

// A tcp-listen:// port says where it waits for a connection, then where the
// caller came from, then that it waits for the other side.
TEST_F(NetworkTest, AListeningPortSaysWhereItWaitsAndWhoCalled) {
    const int port = free_port();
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
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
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
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&a), &size), 0);
    receiver_ = start("R1", "tcp://127.0.0.1:" + std::to_string(ntohs(a.sin_port)), "EMPTY.BIN");
    pollfd p{listener, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1) << "karven did not call";
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    close(listener);
    ASSERT_GE(fd, 0);
    // Up to n bytes, or what came before the deadline; "" at the end.
    auto read_some = [fd](size_t n, std::chrono::milliseconds deadline) {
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
    };
    // The handshake: its NAK, our ACK; then, past its quiet spell, the
    // empty last block.
    EXPECT_EQ(read_some(1, 10s), "\x15");
    ASSERT_EQ(send(fd, "\x06", 1, MSG_NOSIGNAL), 1);
    std::this_thread::sleep_for(500ms);
    const std::string block("\x06\x00\x05\x01\x2A\x18", 6);
    ASSERT_EQ(send(fd, block.data(), block.size(), MSG_NOSIGNAL), ssize_t(block.size()));
    EXPECT_EQ(read_some(1, 10s), "\x06");
    const auto acknowledged = Clock::now();
    EXPECT_EQ(read_some(1, 5s), "") << "more than the ACK";
    const double held = seconds_since(acknowledged);
    close(fd);
    EXPECT_GE(held, 0.3) << "the hang-up followed the last ACK at once";
    EXPECT_LT(held, 2.0);
    EXPECT_EQ(wait_exit(receiver_, 10s), 0);
    EXPECT_TRUE(file_exists(recv_dir_ + "/EMPTY.BIN"));
}

}  // namespace
