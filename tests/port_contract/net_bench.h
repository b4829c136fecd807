// The other end of the network kind's forms, inside the test on 127.0.0.1:
// a server, or for tcp-listen:// a caller. Written once over the test's
// sockets (tests/support/loopback.h), it runs where the kind runs: on
// Linux (posix_contract_test.cpp) and on Windows (windows_net_contract_test.cpp).
// The Telnet forms' other end doubles 0xFF on the way out and takes the
// commands out of what it receives, as a server does.
#pragma once

#include <chrono>
#include <thread>

#include "tests/port_contract/contract_cases.h"
#include "tests/support/loopback.h"
#include "tests/support/telnet_reference.h"

namespace tr = telnet_reference;

// The other end on one descriptor: what it reads is taken apart as Telnet
// when the form speaks it.
class FdBench : public ThreadedBench {
public:
    explicit FdBench(bool telnet) : telnet(telnet) {}

    void send(const Bytes& data) override {
        EXPECT_TRUE(send_all(fd, telnet ? tr::doubled(data) : data));
    }

protected:
    // A new line or connection: nothing of the last one is kept.
    void fresh() {
        decoder = tr::Decoder{};
        taken = 0;
    }

    const bool telnet;
    int fd = -1;

private:
    Bytes read_data(size_t n, int pause_ms) override {
        Bytes& data = decoder.m.data;
        auto quiet_since = std::chrono::steady_clock::now();
        while (data.size() < taken + n &&
               std::chrono::steady_clock::now() - quiet_since < std::chrono::seconds(5)) {
            Bytes wire;
            if (!receive_some(fd, wire, 100, pause_ms != 0 ? 4096 : 65536)) break;
            if (wire.empty()) continue;
            quiet_since = std::chrono::steady_clock::now();
            if (telnet)
                decoder.feed(wire);
            else
                data.insert(data.end(), wire.begin(), wire.end());
            if (pause_ms != 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
        }
        const size_t end = std::min(data.size(), taken + n);
        Bytes got(data.begin() + long(taken), data.begin() + long(end));
        taken = end;
        return got;
    }

    tr::Decoder decoder;
    size_t taken = 0;
};

enum class Form { TCP, TELNET, RFC2217, LISTEN };

// A server on 127.0.0.1, or for tcp-listen:// the caller, in a thread of
// the test while com_open waits for the connection. A Telnet server agrees
// to binary and no go-ahead both ways; an RFC 2217 one also to the
// COM-PORT-OPTION, and tells of CD, DSR and CTS on before the open ends.
class NetBench : public FdBench {
public:
    explicit NetBench(Form form)
        : FdBench(form == Form::TELNET || form == Form::RFC2217), form(form) {
        if (form == Form::LISTEN)
            port = loopback_free_port();
        else
            listener = loopback_bind(&port, true);
        if (port == 0) ADD_FAILURE() << "no port on 127.0.0.1";
    }
    ~NetBench() override {
        hang_up_socket(&fd);
        for (int s : {listener, held}) loopback_close(s);
    }

    std::string device() override { return scheme() + "127.0.0.1:" + std::to_string(port); }

    uint16_t open(uint8_t* ring, const Bytes& early) override {
        hang_up_socket(&fd);
        fresh();
        std::thread other([&] {
            fd = form == Form::LISTEN ? loopback_connect(port, 5000)
                                      : loopback_accept(listener, 5000);
            if (fd < 0) return;
            EXPECT_TRUE(send_all(fd, greeting() + (telnet ? tr::doubled(early) : early)));
        });
        const uint16_t result = com_open(1, ring);
        other.join();
        return result;
    }

    // A port held here that nobody listens on, or (for a listen) one the
    // test listens on already.
    std::pair<std::string, std::string> unopenable() override {
        uint16_t taken_port = 0;
        held = loopback_bind(&taken_port, form == Form::LISTEN);
        return {scheme() + "127.0.0.1:" + std::to_string(taken_port),
                form == Form::LISTEN ? "Address already in use" : "Connection refused"};
    }

    void hang_up() override { hang_up_socket(&fd); }

    uint16_t lines() override { return form == Form::RFC2217 ? LINES_SHOWN : 0; }

private:
    static constexpr uint8_t LINES_SHOWN = MSR_DCD | MSR_DSR | MSR_CTS;

    std::string scheme() const {
        switch (form) {
        case Form::TCP: return "tcp://";
        case Form::TELNET: return "telnet://";
        case Form::RFC2217: return "rfc2217://";
        case Form::LISTEN: return "tcp-listen://";
        }
        return "";
    }

    Bytes greeting() const {
        if (!telnet) return {};
        Bytes g = {tr::IAC, tr::DO, 0, tr::IAC, tr::WILL, 0,
                   tr::IAC, tr::DO, 3, tr::IAC, tr::WILL, 3};
        if (form == Form::RFC2217) {
            const Bytes com_port = {tr::IAC, tr::DO, 44,          tr::IAC, tr::SB,
                                    44,      107,    LINES_SHOWN, tr::IAC, tr::SE};
            g.insert(g.end(), com_port.begin(), com_port.end());
        }
        return g;
    }

    void let_go() override { hang_up_socket(&fd); }

    const Form form;
    uint16_t port = 0;
    int listener = -1;
    int held = -1;
};

template <typename B, typename... Args>
BenchMaker maker(const std::string& name, Args... args) {
    return BenchMaker{name, [=] { return std::unique_ptr<PortBench>(new B(args...)); }};
}
