// The port contract against the network kind on Windows, over Winsock: each
// of its forms against a server (or, for tcp-listen://, a caller) inside
// the test on 127.0.0.1 (net_bench.h), as on Linux. Built with MinGW-w64
// and run under Wine or on Windows (tests/port_contract/windows, which
// links the network kind alone as the table of kinds).
#include "tests/port_contract/net_bench.h"

namespace {

INSTANTIATE_TEST_SUITE_P(Kinds, PortContract,
                         ::testing::Values(maker<NetBench>("tcp", Form::TCP),
                                           maker<NetBench>("telnet", Form::TELNET),
                                           maker<NetBench>("rfc2217", Form::RFC2217),
                                           maker<NetBench>("tcp_listen", Form::LISTEN)),
                         bench_name);

}  // namespace
