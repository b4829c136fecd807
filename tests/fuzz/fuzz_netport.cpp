// Fuzz target: the network port behind the port contract, a real
// telnet:// or rfc2217:// connection on 127.0.0.1 driven through the line
// layer, with the fuzzer's bytes as what the server sends. The server's
// side is written here, without threads: the stream goes to the accepted
// socket in pieces between the line layer's calls.
//
// Input: a flag byte (bit 0: rfc2217:// rather than telnet://; bit 1: on
// telnet://, some of our data is written between the pieces too), a byte
// that seeds the sizes of the pieces, then the server's stream.
//
// The port is opened through the kind's own operations and handed to the
// line layer with com_adopt, so no settle time is spent. After each piece,
// com_read asks for exactly the data bytes a reference decoding of the
// stream so far has (tests/support/telnet_reference.h), into a heap block
// of exactly that size; they must be those bytes. At the end the server
// resets the connection: the read after must end at once with the port
// gone and no byte more. What karven sent must decode to our data, and no
// option side may have been answered more often than the engine's cap.
// A call that never returns ends the run (libFuzzer's -timeout).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/host.h"
#include "ports/telnet.h"
#include "serial/com.h"
#include "tests/fuzz/fuzz_random.h"
#include "tests/support/recording_screen.h"
#include "tests/support/telnet_reference.h"

extern const PortKind net_port;

namespace {

namespace tr = telnet_reference;
using Bytes = std::vector<uint8_t>;

void require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "fuzz_netport: %s\n", what);
        std::abort();
    }
}

// The server's listening socket, one for the whole process, on a port the
// system gave.
struct Listener {
    int fd = -1;
    uint16_t port = 0;
    Listener() {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof a;
        require(fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) == 0 &&
                    listen(fd, 4) == 0,
                "no listening socket on 127.0.0.1");
        port = ntohs(a.sin_port);
    }
};

const Listener& listener() {
    static const Listener l;
    return l;
}

// Our data: every byte value, 0xFF among them.
const Bytes& ours() {
    static const Bytes bytes = [] {
        Bytes b(512);
        for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(i * 5 + i / 256);
        return b;
    }();
    return bytes;
}

void write_ours(size_t from, size_t n, Bytes& written) {
    com_write(uint16_t(n), ours().data() + from);
    written.insert(written.end(), ours().begin() + long(from), ours().begin() + long(from + n));
}

// What karven sent that has arrived, read without waiting.
void read_sent(int fd, tr::Decoder& sent) {
    uint8_t chunk[4096];
    ssize_t n;
    while ((n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT)) > 0) sent.feed(chunk, size_t(n));
}

void send_piece(int fd, const uint8_t* bytes, size_t n) {
    while (n != 0) {
        const ssize_t sent = send(fd, bytes, n, MSG_NOSIGNAL);
        require(sent > 0, "the server could not send");
        bytes += sent;
        n -= size_t(sent);
    }
}

// The data the stream so far carries and karven has not read yet: it must
// come, and be the same.
void read_what_came(const Bytes& data, size_t& read) {
    const size_t want = data.size() - read;
    if (want == 0) return;
    auto got = std::make_unique<uint8_t[]>(want);
    require(com_read(uint16_t(want), got.get()) == want, "fewer data bytes than the stream has");
    require(std::memcmp(got.get(), data.data() + read, want) == 0,
            "data unlike the reference decoding");
    read = data.size();
}

int connect_port(bool rfc2217, Port** port) {
    const std::string device = std::string(rfc2217 ? "rfc2217" : "telnet") +
                               "://127.0.0.1:" + std::to_string(listener().port);
    char error[256];
    *port = net_port.claims(device.c_str()) ? net_port.open(device.c_str(), error, sizeof error)
                                            : nullptr;
    require(*port != nullptr, "the port did not start to connect");
    pollfd p{listener().fd, POLLIN, 0};
    require(poll(&p, 1, 5000) == 1, "no connection came");
    const int server = accept4(listener().fd, nullptr, nullptr, SOCK_CLOEXEC);
    require(server >= 0, "accept failed");
    // Each piece goes at once, not held back for the one before it to be
    // acknowledged.
    const int on = 1;
    setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    int state;
    while ((state = net_port.opening(*port)) == 1)
        net_port.wait(*port, host_now_ns() + 10000000, PORT_INPUT, 1);
    require(state == 0, "the connection was not made");
    return server;
}

// A reset rather than an orderly end, so that no connection of the
// millions a run makes lingers in TIME_WAIT.
void reset(int fd) {
    const linger abort_it{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_it, sizeof abort_it);
    close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
    if (size < 2) return 0;
    const bool rfc2217 = input[0] & 1;
    const bool write_between = (input[0] & 2) && !rfc2217;
    FuzzRandom random{uint32_t(input[1]) * 2654435761u};
    const size_t max_piece = 1 + random.below(256);
    const size_t n = size - 2;
    auto stream = std::make_unique<uint8_t[]>(n);
    if (n != 0) std::memcpy(stream.get(), input + 2, n);
    static auto ring = std::make_unique<uint8_t[]>(RING_SIZE);

    // The line shows a hold on the screen; each run forgets the last one's.
    screen_calls().clear();
    abort_flag.store(0);
    timer_ticks.store(0);
    breaks_forget();
    ticks_restart();
    modem_lines_at_open = carrier_at_open = 0;
    Port* port = nullptr;
    const int server = connect_port(rfc2217, &port);
    com_adopt(port, ring.get());

    tr::Decoder reference, sent;
    Bytes written;
    write_ours(0, 256, written);
    size_t read = 0, ours_at = 256;
    for (size_t at = 0; at < n;) {
        const size_t piece = std::min(n - at, 1 + random.below(max_piece));
        send_piece(server, stream.get() + at, piece);
        reference.feed(stream.get() + at, piece);
        at += piece;
        read_what_came(reference.m.data, read);
        if (write_between && ours_at < ours().size()) {
            const size_t k = std::min(ours().size() - ours_at, 1 + random.below(64));
            write_ours(ours_at, k, written);
            ours_at += k;
        }
        read_sent(server, sent);
        require(!com_port_gone() && abort_flag.load() == 0, "the line ended early");
    }
    read_sent(server, sent);
    reset(server);
    uint8_t more = 0;
    require(com_read(1, &more) == 0, "a data byte past the stream's end");
    require(com_port_gone(), "the server's end was not seen");
    com_close(1);

    require(sent.m.data == written, "our data did not reach the server as it was");
    unsigned answers[2][256] = {};
    for (const tr::Verb& v : sent.m.verbs) {
        // Our opening offers come on top of the answers.
        require(++answers[v.verb >= tr::DO][v.option] <= TELNET_ANSWERS_PER_OPTION + 1u,
                "an option answered more often than the cap allows");
    }
    return 0;
}
