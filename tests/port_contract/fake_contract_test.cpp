// The port contract against the tests' fake kind, on the virtual clock:
// the other end is the fake's scheduled input and its record of what was
// handed over, and a slow reader is a transmitter that is not always ready.
#include "tests/port_contract/contract_cases.h"
#include "tests/support/fake_port.h"

namespace {

constexpr uint64_t SLOW_READ_BYTES = 512;  // the reader takes this many, then pauses
constexpr uint64_t SLOW_READ_PAUSE_MS = 20;

class FakeBench : public PortBench {
public:
    FakeBench() { fake_port_reset(); }

    std::string device() override { return "/dev/fake0"; }

    uint16_t open(uint8_t* ring, const Bytes& early) override {
        fake_fail_open("");
        if (!early.empty()) fake_input_at(fake_now_ms(), early);
        return com_open(1, ring);
    }

    void send(const Bytes& data) override { fake_input_at(fake_now_ms(), data); }

    Bytes receive(size_t n) override {
        const Bytes out = fake_output();
        const size_t end = std::min(out.size(), taken + n);
        Bytes got(out.begin() + long(taken), out.begin() + long(end));
        taken = end;
        return got;
    }

    Bytes receive_slowly(size_t n, const std::function<void()>& writer) override {
        fake_set_tx_ready(true);
        uint64_t count = 0;
        fake_on_output([&count](uint8_t) {
            if (++count % SLOW_READ_BYTES != 0) return;
            fake_set_tx_ready(false);
            fake_at(fake_now_ms() + SLOW_READ_PAUSE_MS, [] { fake_set_tx_ready(true); });
        });
        writer();
        fake_on_output(nullptr);
        return receive(n);
    }

    void go_away_during(int ms, const std::function<void()>& reader) override {
        fake_go_away_at(fake_now_ms() + uint64_t(ms));
        reader();
    }

    void stop_reading(size_t room) override {
        size_t left = room;
        fake_on_output([left](uint8_t) mutable {
            if (--left == 0) fake_set_tx_ready(false);
        });
    }

    std::pair<std::string, std::string> unopenable() override {
        fake_fail_open("/dev/fake9: No such file or directory");
        return {"/dev/fake9", "No such file or directory"};
    }

private:
    size_t taken = 0;
};

INSTANTIATE_TEST_SUITE_P(Kinds, PortContract,
                         ::testing::Values(BenchMaker{
                             "fake", [] { return std::unique_ptr<PortBench>(new FakeBench); }}),
                         bench_name);

}  // namespace
