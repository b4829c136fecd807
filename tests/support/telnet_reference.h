// What a Telnet stream means, worked out here on its own, apart from the
// engine in serial/telnet.cpp: the tests and the fuzz targets hold the
// engine's data, and what our port sends, against it.
//
// Outside a sub-negotiation: IAC IAC is a data byte, IAC SB starts one, IAC
// and a verb (WILL, WONT, DO, DONT) take the option byte after it, IAC and
// anything else is two bytes of nothing. Inside: IAC IAC is one value byte,
// IAC SE ends it, IAC and anything else is dropped. A command cut off by the
// end of the stream means nothing (yet).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace telnet_reference {

constexpr uint8_t IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240;

struct Verb {
    uint8_t verb;
    uint8_t option;
};

struct Meaning {
    std::vector<uint8_t> data;
    // Each sub-negotiation ended by IAC SE, its value undoubled.
    std::vector<std::vector<uint8_t>> subnegotiations;
    std::vector<Verb> verbs;
};

// Takes a stream in pieces of any size; what they mean so far is in `m`.
class Decoder {
public:
    Meaning m;

    void feed(const uint8_t* s, size_t n) {
        for (size_t i = 0; i < n; ++i) step(s[i]);
    }
    void feed(const std::vector<uint8_t>& s) { feed(s.data(), s.size()); }

private:
    enum class At { DATA, IAC_SEEN, VERB, SUBNEG, SUBNEG_IAC };
    At at = At::DATA;
    uint8_t verb = 0;
    std::vector<uint8_t> sb;

    void step(uint8_t b) {
        switch (at) {
        case At::DATA:
            if (b == IAC)
                at = At::IAC_SEEN;
            else
                m.data.push_back(b);
            break;
        case At::IAC_SEEN:
            at = b == SB ? At::SUBNEG : b >= WILL && b <= DONT ? At::VERB : At::DATA;
            if (b == IAC) m.data.push_back(IAC);
            verb = b;
            sb.clear();
            break;
        case At::VERB:
            m.verbs.push_back(Verb{verb, b});
            at = At::DATA;
            break;
        case At::SUBNEG:
            if (b == IAC)
                at = At::SUBNEG_IAC;
            else
                sb.push_back(b);
            break;
        case At::SUBNEG_IAC:
            at = b == SE ? At::DATA : At::SUBNEG;
            if (b == IAC) sb.push_back(IAC);
            if (b == SE) m.subnegotiations.push_back(sb);
            break;
        }
    }
};

inline Meaning meaning(const uint8_t* s, size_t n) {
    Decoder d;
    d.feed(s, n);
    return d.m;
}

inline Meaning meaning(const std::vector<uint8_t>& s) { return meaning(s.data(), s.size()); }

// Data as it goes on the wire: each 0xFF doubled.
inline std::vector<uint8_t> doubled(const std::vector<uint8_t>& data) {
    std::vector<uint8_t> wire;
    wire.reserve(data.size() * 2);
    for (uint8_t b : data) {
        wire.push_back(b);
        if (b == IAC) wire.push_back(IAC);
    }
    return wire;
}

}  // namespace telnet_reference
