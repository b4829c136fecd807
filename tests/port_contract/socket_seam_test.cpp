// The socket seam (ports/socket.h) as the network kind relies on it, on
// Linux and on Windows alike: what a socket shows stays shown until it no
// longer holds, whichever wait saw it first. Windows records room to send,
// input and the peer's hang-up once each, so a wait that saw one while it
// watched for something else must not lose it for the next. Our side is
// the seam; the other end is the test's (tests/support/loopback.h), on
// 127.0.0.1. "At once" is shown by counting the waits that blocked.
#include <gtest/gtest.h>

#include <string>

#include "platform/host.h"
#include "ports/socket.h"
#include "tests/support/loopback.h"
#include "tests/support/wait_count.h"

namespace {

constexpr int64_t MS = 1000000;

// Waits on the socket, again after a wake for something else, until it
// shows one of want or the deadline passes; what it showed of want.
unsigned wait_for(Socket* socket, unsigned want, int64_t ms) {
    const int64_t deadline = host_now_ns() + ms * MS;
    for (;;) {
        HostWatch w = socket_watch(socket, want);
        if (host_wait(&w, 1, deadline) <= 0) return 0;
        const unsigned seen = socket_seen(socket, w) & want;
        if (seen != 0) return seen;
    }
}

// Our connection to a listener of the test, and the test's end of it.
class SocketSeam : public ::testing::Test {
protected:
    void SetUp() override {
        uint16_t port = 0;
        listener = loopback_bind(&port, true);
        ASSERT_GE(listener, 0);
        SocketReason why{};
        addresses = socket_resolve("127.0.0.1", std::to_string(port).c_str(), false, &why);
        ASSERT_NE(addresses, nullptr) << why.text;
        ours = socket_connect(addresses, 3, &why);
        ASSERT_NE(ours, nullptr) << why.text;
        theirs = loopback_accept(listener, 5000);
        ASSERT_GE(theirs, 0);
        ASSERT_EQ(wait_for(ours, HOST_WRITABLE, 5000), HOST_WRITABLE);
        ASSERT_EQ(socket_connect_result(ours, &why), 0) << why.text;
    }
    void TearDown() override {
        socket_close(ours);
        socket_free_addresses(addresses);
        hang_up_socket(&theirs);
        loopback_close(listener);
    }

    // Waits of this thread that blocked from now on.
    uint64_t blocked_since(uint64_t start) const { return wait_count().blocked - start; }

    int listener = -1;
    int theirs = -1;
    SocketAddresses* addresses = nullptr;
    Socket* ours = nullptr;
};

TEST_F(SocketSeam, RoomThatCameDuringAWaitForInputIsSeenByTheNextWaitForRoom) {
    // Our sending fills what the system holds while the other end reads
    // nothing; then it reads everything.
    const Bytes chunk(16384, 0x55);
    size_t sent = 0;
    long n = 0;
    while (sent < (64u << 20) && (n = socket_send(ours, chunk.data(), chunk.size())) > 0)
        sent += size_t(n);
    ASSERT_EQ(n, SOCKET_AGAIN);
    Bytes got;
    while (got.size() < sent && receive_some(theirs, got, 5000)) {
    }
    ASSERT_EQ(got.size(), sent);
    // The room comes while we wait for input, which does not come.
    EXPECT_EQ(wait_for(ours, HOST_READABLE, 300), 0u);
    const uint64_t start = wait_count().blocked;
    EXPECT_EQ(wait_for(ours, HOST_WRITABLE, 5000), HOST_WRITABLE);
    EXPECT_EQ(blocked_since(start), 0u);
    EXPECT_GT(socket_send(ours, chunk.data(), chunk.size()), 0);
}

TEST_F(SocketSeam, InputNotTakenIsSeenByEveryWaitUntilItIsTaken) {
    ASSERT_TRUE(send_all(theirs, Bytes{'x'}));
    EXPECT_EQ(wait_for(ours, HOST_READABLE, 5000), HOST_READABLE);
    const uint64_t start = wait_count().blocked;
    EXPECT_EQ(wait_for(ours, HOST_READABLE | HOST_WRITABLE, 5000) & HOST_READABLE, HOST_READABLE);
    EXPECT_EQ(wait_for(ours, HOST_READABLE, 5000), HOST_READABLE);
    EXPECT_EQ(blocked_since(start), 0u);
    uint8_t byte = 0;
    EXPECT_EQ(socket_receive(ours, &byte, 1), 1);
    EXPECT_EQ(byte, 'x');
    EXPECT_EQ(socket_receive(ours, &byte, 1), SOCKET_AGAIN);
    EXPECT_EQ(wait_for(ours, HOST_READABLE, 200), 0u);
}

// The peer's last bytes, then its hang-up: both are seen, and the hang-up
// again by every wait after the read that found the end of the stream (a
// close waits on it after its reads).
TEST_F(SocketSeam, ThePeersHangUpIsSeenByEveryWaitAfterIt) {
    ASSERT_TRUE(send_all(theirs, Bytes{'b', 'y', 'e'}));
    hang_up_socket(&theirs);
    EXPECT_EQ(wait_for(ours, HOST_READABLE, 5000), HOST_READABLE);
    uint8_t bytes[8] = {};
    EXPECT_EQ(socket_receive(ours, bytes, sizeof bytes), 3);
    EXPECT_EQ(wait_for(ours, HOST_HANG_UP, 5000), HOST_HANG_UP);
    EXPECT_EQ(socket_receive(ours, bytes, sizeof bytes), SOCKET_GONE);
    const uint64_t start = wait_count().blocked;
    EXPECT_EQ(wait_for(ours, HOST_HANG_UP, 5000), HOST_HANG_UP);
    EXPECT_EQ(wait_for(ours, HOST_READABLE, 5000), HOST_READABLE);
    EXPECT_EQ(blocked_since(start), 0u);
}

// A send to a peer that is gone says so; it does not end the program.
TEST_F(SocketSeam, SendingToAPeerThatWentAwayIsGone) {
    hang_up_socket(&theirs);
    const Bytes chunk(4096, 0xAA);
    long n = 0;
    for (int tries = 0; tries < 500 && (n = socket_send(ours, chunk.data(), chunk.size())) >= 0;
         ++tries)
        host_wait(nullptr, 0, host_now_ns() + 10 * MS);
    EXPECT_EQ(n, SOCKET_GONE);
}

// The caller's socket watches its own events, not the listener's: its input
// is seen once the listener is gone.
TEST(SocketSeamListen, ACallerIsWatchedApartFromTheListener) {
    const uint16_t port = loopback_free_port();
    SocketReason why{};
    SocketAddresses* addresses =
        socket_resolve("127.0.0.1", std::to_string(port).c_str(), true, &why);
    ASSERT_NE(addresses, nullptr) << why.text;
    Socket* listening = socket_listen(addresses, &why);
    ASSERT_NE(listening, nullptr) << why.text;
    long result = 0;
    EXPECT_EQ(socket_accept(listening, &result, &why), nullptr);
    EXPECT_EQ(result, SOCKET_AGAIN);
    int theirs = loopback_connect(port, 5000);
    ASSERT_GE(theirs, 0);
    EXPECT_EQ(wait_for(listening, HOST_READABLE, 5000), HOST_READABLE);
    Socket* caller = socket_accept(listening, &result, &why);
    ASSERT_NE(caller, nullptr) << why.text;
    socket_close(listening);
    ASSERT_TRUE(send_all(theirs, Bytes{'h', 'i'}));
    EXPECT_EQ(wait_for(caller, HOST_READABLE, 5000), HOST_READABLE);
    uint8_t bytes[4] = {};
    EXPECT_EQ(socket_receive(caller, bytes, sizeof bytes), 2);
    char host[SOCKET_HOST_ROOM], service[SOCKET_SERVICE_ROOM];
    EXPECT_TRUE(socket_peer(caller, host, sizeof host, service, sizeof service));
    EXPECT_EQ(std::string(host), "127.0.0.1");
    socket_close(caller);
    socket_free_addresses(addresses);
    hang_up_socket(&theirs);
}

}  // namespace
