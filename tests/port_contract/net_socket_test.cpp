// The network kind's connection as the system sees it: what the port asks
// of TCP so that neither end of a block waits on the other's timers. The
// port runs in this process through the line layer; its server (or, for
// tcp-listen://, its caller) is a thread of the test on 127.0.0.1.
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "serial/com.h"
#include "tests/port_contract/in_process.h"
#include "tests/support/loopback.h"

namespace {

using Clock = std::chrono::steady_clock;

// The descriptor of this process whose peer is the test's end `ours`: the
// port's socket. -1 when none is.
int port_socket_of(int ours) {
    sockaddr_storage mine{};
    socklen_t mine_size = sizeof mine;
    if (getsockname(ours, reinterpret_cast<sockaddr*>(&mine), &mine_size) != 0) return -1;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    int found = -1;
    while (const dirent* entry = readdir(dir)) {
        const int fd = std::atoi(entry->d_name);
        sockaddr_storage peer{};
        socklen_t peer_size = sizeof peer;
        if (entry->d_name[0] == '.' || fd == ours || fd == dirfd(dir) ||
            getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0)
            continue;
        if (peer_size == mine_size && std::memcmp(&peer, &mine, mine_size) == 0) found = fd;
    }
    closedir(dir);
    return found;
}

int tcp_option(int fd, int option) {
    int value = -1;
    socklen_t size = sizeof value;
    if (getsockopt(fd, IPPROTO_TCP, option, &value, &size) != 0) return -1;
    return value;
}

class NetSocket : public ::testing::Test {
protected:
    void SetUp() override { in_process_case_begin(60); }
    void TearDown() override {
        in_process_case_end();
        if (ours >= 0) close(ours);
        if (listener >= 0) close(listener);
    }

    // Opens the port on `scheme` with the test's end in `ours`: a server
    // that accepts it, or for tcp-listen:// the caller. `nagle`: the
    // server leaves Nagle's algorithm on, as ser2net's accepter and socat
    // do by default.
    void open(const std::string& scheme, bool nagle = false) {
        const bool listen = scheme == "tcp-listen://";
        uint16_t port = 0;
        if (listen) {
            port = loopback_free_port();
        } else if (nagle) {
            listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t size = sizeof a;
            ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
            ASSERT_EQ(::listen(listener, 1), 0);
            ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&a), &size), 0);
            port = ntohs(a.sin_port);
        } else {
            listener = loopback_bind(&port, true);
        }
        ASSERT_NE(port, 0);
        std::thread other([&] {
            ours = listen ? loopback_connect(port, 5000) : loopback_accept(listener, 5000);
        });
        setenv("KARVEN_COM1", (scheme + "127.0.0.1:" + std::to_string(port)).c_str(), 1);
        const uint16_t opened = com_open(1, ring.data());
        other.join();
        ASSERT_EQ(opened, 0) << com_error();
        ASSERT_GE(ours, 0);
    }

    Bytes ring = Bytes(RING_SIZE);
    int listener = -1;
    int ours = -1;
};

// A one-byte ACK must not wait on Nagle's algorithm for an acknowledgement
// of the block before it: every form turns it off on its connection.
TEST_F(NetSocket, EveryFormSendsAtOnce) {
    for (const char* scheme : {"tcp://", "telnet://", "rfc2217://", "tcp-listen://"}) {
        SCOPED_TRACE(scheme);
        ASSERT_NO_FATAL_FAILURE(open(scheme));
        const int fd = port_socket_of(ours);
        ASSERT_GE(fd, 0) << "the port's socket was not found";
        EXPECT_EQ(tcp_option(fd, TCP_NODELAY), 1);
        com_close(1);
        close(ours);
        ours = -1;
        if (listener >= 0) close(listener);
        listener = -1;
    }
}

// A server with Nagle's algorithm on sends a block in two writes: the
// second leaves only once the first is acknowledged. While we reply to
// every block, the system delays its acknowledgements (at least 40 ms), so
// without the port's quick acknowledgement every block would wait that
// long. Counted: the blocks whose round trip (the server's first write to
// our reply) took 40 ms or more, which no waiting block can beat.
TEST_F(NetSocket, ABlockFromANagleServerWaitsForNoDelayedAck) {
    constexpr int BLOCKS = 40;
    constexpr size_t HEAD = 200, BLOCK = 4000;
    ASSERT_NO_FATAL_FAILURE(open("tcp://", true));
    Bytes block(BLOCK);
    for (size_t i = 0; i < BLOCK; ++i) block[i] = uint8_t(i * 13);
    int waited = 0;
    std::thread server([&] {
        for (int n = 0; n < BLOCKS; ++n) {
            const auto start = Clock::now();
            EXPECT_TRUE(send_all(ours, Bytes(block.begin(), block.begin() + HEAD)));
            EXPECT_TRUE(send_all(ours, Bytes(block.begin() + HEAD, block.end())));
            Bytes reply;
            while (reply.empty() && Clock::now() - start < std::chrono::seconds(5))
                if (!receive_some(ours, reply, 100, 1)) break;
            ASSERT_EQ(reply, Bytes{0x06}) << "block " << n;
            waited += Clock::now() - start >= std::chrono::milliseconds(40);
        }
    });
    for (int n = 0; n < BLOCKS; ++n) {
        Bytes got(BLOCK);
        ASSERT_EQ(com_read(uint16_t(BLOCK), got.data()), BLOCK) << "block " << n;
        ASSERT_EQ(got, block);
        const uint8_t ack = 0x06;
        ASSERT_EQ(com_write(1, &ack), 0);
    }
    server.join();
    EXPECT_LE(waited, BLOCKS / 4) << waited << " of " << BLOCKS << " blocks waited";
}

}  // namespace
