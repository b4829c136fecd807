// The port contract against karven's own kinds on Linux: the tty kind on a
// pseudo-terminal whose master the test holds, and the network kind in each
// of its forms against a server (or, for tcp-listen://, a caller) inside the
// test on 127.0.0.1 (net_bench.h).
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "tests/port_contract/net_bench.h"
#include "tests/support/pseudo_terminal.h"

namespace {

// The test holds the master side of a pseudo-terminal.
class TtyBench : public FdBench {
public:
    TtyBench() : FdBench(false) {
        if (!pty_.ok()) ADD_FAILURE() << "no pseudo-terminal";
        fd = pty_.master;
    }
    std::string device() override { return pty_.slave; }

    // Early bytes wait in the slave's input queue (it must be open for them
    // to queue, and raw so they wait whole and are not echoed).
    uint16_t open(uint8_t* ring, const Bytes& early) override {
        int keep = -1;
        if (!early.empty()) {
            keep = pty_.open_slave(O_NONBLOCK, true);
            send(early);
            pollfd p{keep, POLLIN, 0};
            EXPECT_EQ(poll(&p, 1, 2000), 1);
        }
        const uint16_t result = com_open(1, ring);
        if (keep >= 0) close(keep);
        return result;
    }

    std::pair<std::string, std::string> unopenable() override {
        return {pty_.slave + "-missing", "No such file or directory"};
    }

private:
    void let_go() override {
        close(pty_.master);
        pty_.master = fd = -1;
    }
    PseudoTerminal pty_;
};

INSTANTIATE_TEST_SUITE_P(Kinds, PortContract,
                         ::testing::Values(maker<TtyBench>("tty"),
                                           maker<NetBench>("tcp", Form::TCP),
                                           maker<NetBench>("telnet", Form::TELNET),
                                           maker<NetBench>("rfc2217", Form::RFC2217),
                                           maker<NetBench>("tcp_listen", Form::LISTEN)),
                         bench_name);

}  // namespace
