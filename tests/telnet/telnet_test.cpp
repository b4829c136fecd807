/*
 * Tests the Telnet engine of ports/telnet.h through its calls alone. telnet_start resets a session
 * and queues our offers. telnet_receive takes server bytes, writes the data left once commands are
 * taken out, and reports how much input it used. Replies and requests wait in a pending queue that
 * is read with telnet_pending and released with telnet_sent, and notes come out one at a time.
 * Most suites are tables of cases run by one test body over these helpers.
 */
#include "ports/telnet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using Notes = std::vector<std::string>;

constexpr uint8_t IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240;
constexpr uint8_t NOP = 241, DM = 242, AYT = 246, GA = 249;
// COM is option 44, RFC 2217's COM-PORT-OPTION: our requests use codes 1 to 12, and the server
// answers with the same code plus 100, so 101 is baud and 107 is modem state.
constexpr uint8_t BINARY = 0, ECHO = 1, SGA = 3, TTYPE = 24, COM = 44;

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// IAC SB 44 <code> <value as given> IAC SE
Bytes com_sb(uint8_t code, const Bytes& value) {
    // The value is not escaped, so a case that wants an IAC in it writes IAC IAC itself, and
    // malformed ones can be built too.
    return join({{IAC, SB, COM, code}, value, {IAC, SE}});
}

// Copies the queued bytes out and then marks all n sent, so a later call returns only what was
// queued after this one.
Bytes take_pending(Telnet* t) {
    const uint8_t* bytes = nullptr;
    const size_t n = telnet_pending(t, &bytes);
    Bytes out(bytes, bytes + n);
    telnet_sent(t, n);
    return out;
}

// A session whose opening offers are sent.
void start(Telnet* t, bool com_port) {
    telnet_start(t, com_port);
    // The opening offers are dropped so a test compares only the replies its own input causes.
    take_pending(t);
}

// Names each instantiated case after its name field, so a failure reads as
// Telnet/Negotiation.RepliesOnlyWhereOurStateChanges/EchoOffered, say.
struct Named {
    template <class Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
        return info.param.name;
    }
};
constexpr Named case_name;

// Drains the notes in order until telnet_take_note returns null, copying each text at once.
Notes take_notes(Telnet* t) {
    Notes notes;
    while (const char* line = telnet_take_note(t)) notes.emplace_back(line);
    return notes;
}

// Feeds in whole with room for all of it; every byte must be used.
Bytes feed(Telnet* t, const Bytes& in) {
    // Room for one byte more than the input, since the data is never longer than the bytes it came
    // from; resize keeps only what was written.
    Bytes data(in.size() + 1, 0xEE);
    size_t used = 0;
    data.resize(telnet_receive(t, in.data(), in.size(), data.data(), data.size(), &used));
    // With room this ample, any unused input would mean the engine held bytes back.
    EXPECT_EQ(used, in.size());
    return data;
}

class TelnetTest : public ::testing::Test {
protected:
    Telnet t{};

    // A session whose opening offers are sent and whose server agreed to
    // what we offered.
    void agreed_session(bool com_port) {
        start(&t, com_port);
        // The server agrees to all four of our offers, BINARY and SGA both ways, and to WILL COM
        // when we made it; agreements draw no reply.
        feed(&t, {IAC, WILL, BINARY, IAC, DO, BINARY, IAC, WILL, SGA, IAC, DO, SGA});
        if (com_port) feed(&t, {IAC, DO, COM});
        EXPECT_EQ(take_pending(&t), Bytes{});
        // Any notes so far are dropped, so a test starts with an empty note queue.
        take_notes(&t);
    }
};

TEST(TelnetStart, QueuesOurOffers) {
    Telnet t{};
    telnet_start(&t, false);
    const Bytes plain = {IAC, WILL, BINARY, IAC, DO, BINARY, IAC, WILL, SGA, IAC, DO, SGA};
    EXPECT_EQ(take_pending(&t), plain);
    // Starting again queues the whole set anew with WILL COM last; making the offer does not make
    // COM agreed.
    telnet_start(&t, true);
    EXPECT_EQ(take_pending(&t), join({plain, {IAC, WILL, COM}}));
    EXPECT_FALSE(telnet_com_port_agreed(&t));
}

// from_server is fed after the opening offers are taken; replies is the whole queue it should
// leave behind.
struct NegotiationCase {
    const char* name;
    bool com_port;
    Bytes from_server;
    Bytes replies;
    bool com_port_agreed;
};

class Negotiation : public ::testing::TestWithParam<NegotiationCase> {};

TEST_P(Negotiation, RepliesOnlyWhereOurStateChanges) {
    const NegotiationCase& c = GetParam();
    Telnet t{};
    start(&t, c.com_port);
    EXPECT_EQ(feed(&t, c.from_server), Bytes{}) << "commands are no data";
    EXPECT_EQ(take_pending(&t), c.replies);
    EXPECT_EQ(telnet_com_port_agreed(&t), c.com_port_agreed);
}

// A reply goes out only when our state changes. Agreement to our offers draws nothing. An unwanted
// option (ECHO, TTYPE) is refused once however often it is offered, and WILL, WONT, WILL of it
// draws two refusals. A withdrawal of something never on draws nothing, while withdrawing SGA or
// COM once on gets the matching DONT or WONT. A server WILL COM is accepted only when we offered
// COM.
INSTANTIATE_TEST_SUITE_P(
    Telnet, Negotiation,
    ::testing::Values(
        NegotiationCase{"AnswersToOurOffers",
                        false,
                        {IAC, WILL, BINARY, IAC, DO, BINARY, IAC, WILL, SGA, IAC, DO, SGA},
                        {},
                        false},
        NegotiationCase{"RefusalsOfOurOffers",
                        false,
                        {IAC, WONT, BINARY, IAC, DONT, BINARY, IAC, WONT, SGA},
                        {},
                        false},
        NegotiationCase{"BinaryOfferedAfterRefusingIt",
                        false,
                        {IAC, WONT, BINARY, IAC, WILL, BINARY},
                        {IAC, DO, BINARY},
                        false},
        NegotiationCase{
            "SgaTakenBack", false, {IAC, WILL, SGA, IAC, WONT, SGA}, {IAC, DONT, SGA}, false},
        NegotiationCase{"EchoOffered", false, {IAC, WILL, ECHO}, {IAC, DONT, ECHO}, false},
        NegotiationCase{"EchoAskedOfUs", false, {IAC, DO, ECHO}, {IAC, WONT, ECHO}, false},
        NegotiationCase{"EchoOfferedThreeTimes",
                        false,
                        {IAC, WILL, ECHO, IAC, WILL, ECHO, IAC, WILL, ECHO},
                        {IAC, DONT, ECHO},
                        false},
        NegotiationCase{"EchoWithdrawnAndOfferedAgain",
                        false,
                        {IAC, WILL, ECHO, IAC, WONT, ECHO, IAC, WILL, ECHO},
                        {IAC, DONT, ECHO, IAC, DONT, ECHO},
                        false},
        NegotiationCase{
            "TerminalTypeAskedOfUs", false, {IAC, DO, TTYPE}, {IAC, WONT, TTYPE}, false},
        NegotiationCase{
            "OptionNeverOfferedWithdrawn", false, {IAC, WONT, TTYPE, IAC, DONT, 200}, {}, false},
        NegotiationCase{"ComPortAgreed", true, {IAC, DO, COM}, {}, true},
        NegotiationCase{"ComPortAgreedAndWithdrawn",
                        true,
                        {IAC, DO, COM, IAC, DONT, COM},
                        {IAC, WONT, COM},
                        false},
        NegotiationCase{"ComPortRefused", true, {IAC, DONT, COM}, {}, false},
        NegotiationCase{"ComPortOfferedByTheServer", true, {IAC, WILL, COM}, {IAC, DO, COM}, true},
        NegotiationCase{"ComPortNotAskedFor",
                        false,
                        {IAC, DO, COM, IAC, WILL, COM},
                        {IAC, WONT, COM, IAC, DONT, COM},
                        false}),
    case_name);

// A server that flips an option for ever gets at most the capped number of
// answers for it, and a note when they stop; one that repeats an offer gets
// one answer.
struct FlipCase {
    const char* name;
    uint8_t option;
    // The verbs the server flips the option with: WILL and WONT for an option on its side, DO and
    // DONT for one on ours.
    uint8_t verb_on, verb_off;
};

class OptionFlipping : public ::testing::TestWithParam<FlipCase> {};

TEST_P(OptionFlipping, AnswersAreCapped) {
    const FlipCase& c = GetParam();
    Telnet t{};
    start(&t, true);
    Bytes replies;
    Notes notes;
    for (int i = 0; i < 1000; ++i) {
        // Each round offers twice and withdraws once, so both a repeated offer and a change of
        // state come 1000 times.
        feed(&t, {IAC, c.verb_on, c.option, IAC, c.verb_on, c.option, IAC, c.verb_off, c.option});
        const Bytes sent = take_pending(&t);
        replies.insert(replies.end(), sent.begin(), sent.end());
        const Notes more = take_notes(&t);
        notes.insert(notes.end(), more.begin(), more.end());
    }
    // Each answer is three bytes (IAC, verb, option), so the 1000 rounds give exactly
    // TELNET_ANSWERS_PER_OPTION answers.
    EXPECT_EQ(replies.size(), 3u * TELNET_ANSWERS_PER_OPTION);
    ASSERT_FALSE(notes.empty());
    EXPECT_NE(notes.back().find("no more answers"), std::string::npos) << notes.back();
    // The stop is noted a single time, not once for each round it ignores.
    EXPECT_EQ(std::count_if(notes.begin(), notes.end(),
                            [](const std::string& n) { return n.find("no more") != n.npos; }),
              1);
}

// The cap holds on both sides, whether the option is one we want (BINARY, and COM with com_port
// set) or one we refuse (TTYPE, ECHO).
INSTANTIATE_TEST_SUITE_P(Telnet, OptionFlipping,
                         ::testing::Values(FlipCase{"WantedServerSide", BINARY, WILL, WONT},
                                           FlipCase{"WantedOurSide", COM, DO, DONT},
                                           FlipCase{"RefusedServerSide", TTYPE, WILL, WONT},
                                           FlipCase{"RefusedOurSide", ECHO, DO, DONT}),
                         case_name);

TEST_F(TelnetTest, RepeatedOffersGetOneRefusal) {
    agreed_session(false);
    for (int i = 0; i < 10000; ++i) feed(&t, {IAC, WILL, ECHO, IAC, DO, TTYPE});
    EXPECT_EQ(take_pending(&t), (Bytes{IAC, DONT, ECHO, IAC, WONT, TTYPE}));
    // A note names an option it knows (ECHO) and gives any other by its number (24).
    EXPECT_EQ(take_notes(&t), (Notes{"server WILL ECHO, refused", "server DO 24, refused"}));
}

struct DataCase {
    const char* name;
    Bytes from_server;
    Bytes data;
};

class DataPath : public ::testing::TestWithParam<DataCase> {};

TEST_P(DataPath, CommandsAreTakenOut) {
    Telnet t{};
    // The opening offers stay queued and are never read; only the data is checked.
    telnet_start(&t, true);
    EXPECT_EQ(feed(&t, GetParam().from_server), GetParam().data);
}

// IAC IAC gives one 0xFF, and other high bytes pass as they are. IAC drops itself and the byte
// after it when that is a two-byte command or unknown. A verb also takes its option byte, even an
// IAC, as in DO IAC. A sub-negotiation vanishes whole, including any IAC commands inside it, and
// one never closed by IAC SE swallows what follows, a bare SE too.
INSTANTIATE_TEST_SUITE_P(
    Telnet, DataPath,
    ::testing::Values(
        DataCase{"Plain", text("abc\r\n"), text("abc\r\n")},
        DataCase{"DoubledIac", {IAC, IAC, 'a', IAC, IAC, IAC, IAC}, {0xFF, 'a', 0xFF, 0xFF}},
        DataCase{"ZeroAndHighBytes",
                 {0, 0xFE, 0xFD, 0xFB, 0xF0, 0xFA},
                 {0, 0xFE, 0xFD, 0xFB, 0xF0, 0xFA}},
        DataCase{
            "TwoByteCommands", {'a', IAC, NOP, 'b', IAC, GA, IAC, AYT, IAC, DM, 'c'}, text("abc")},
        DataCase{"IacBeforeAnUnknownByte", {'a', IAC, 7, 'b', IAC, 0, 'c'}, text("abc")},
        DataCase{"Negotiation", {'a', IAC, WILL, ECHO, 'b', IAC, DO, IAC, 'c'}, text("abc")},
        DataCase{"SubNegotiation", join({text("a"), com_sb(107, {0x30}), text("b")}), text("ab")},
        DataCase{"IacIacInsideSubNegotiation",
                 {'a', IAC, SB, COM, 107, IAC, IAC, IAC, SE, 'b'},
                 text("ab")},
        DataCase{"IacCommandInsideSubNegotiation",
                 {IAC, SB, 24, IAC, NOP, 'x', IAC, SE, 'b'},
                 text("b")},
        DataCase{"SubNegotiationThatNeverEnds", join({{'a', IAC, SB, COM}, text("hello"), {SE}}),
                 text("a")}),
    case_name);

// What a stream does, fed in pieces.
struct Outcome {
    Bytes data;
    Bytes replies;
    Notes notes;
    bool modem_known;
    uint8_t modem;
    uint32_t baud;

    // The defaulted comparison checks a split run against the whole run in one EXPECT_EQ.
    bool operator==(const Outcome&) const = default;
};

// cuts are rising end offsets for every piece but the last: {3, 4} feeds bytes 0 to 2, then byte
// 3, then the rest. Replies and notes are read only at the end, so they cover the whole stream.
Outcome run_in_pieces(const Bytes& stream, const std::vector<size_t>& cuts) {
    Telnet t{};
    start(&t, true);
    Outcome o{};
    size_t from = 0;
    for (size_t i = 0; i <= cuts.size(); ++i) {
        const size_t to = i < cuts.size() ? cuts[i] : stream.size();
        const Bytes data = feed(&t, Bytes(stream.begin() + from, stream.begin() + to));
        o.data.insert(o.data.end(), data.begin(), data.end());
        from = to;
    }
    o.replies = take_pending(&t);
    o.notes = take_notes(&t);
    o.modem_known = telnet_modem_state_known(&t);
    o.modem = telnet_modem_state(&t);
    o.baud = telnet_line_settings(&t).baud;
    return o;
}

TEST(TelnetPieces, EverySplitGivesTheSameDataRepliesAndAnswers) {
    // The stream mixes verbs agreeing to our offers, a NOP, baud and modem-state answers, a
    // refused ECHO offer, IAC IAC in data and in values, and a foreign sub-negotiation. It ends in
    // a lone IAC, so some cut falls inside every command.
    const Bytes stream = join({{IAC, WILL, BINARY, 'a', IAC, IAC, IAC, DO, COM, 'b', IAC, NOP},
                               com_sb(101, {0x00, 0x01, 0xC2, 0x00}),
                               {IAC, WILL, ECHO, IAC, IAC},
                               com_sb(107, {IAC, IAC}),
                               {IAC, SB, TTYPE, 1, IAC, IAC, IAC, SE, 'c', IAC}});
    const Outcome whole = run_in_pieces(stream, {});
    EXPECT_EQ(whole.data, (Bytes{'a', 0xFF, 'b', 0xFF, 'c'}));
    // Only ECHO draws a reply; WILL BINARY and DO COM agree with what we offered.
    EXPECT_EQ(whole.replies, (Bytes{IAC, DONT, ECHO}));
    // The baud value 00 01 C2 00 is 0x1C200, which is 115200, and the modem-state value IAC IAC is
    // one 0xFF.
    EXPECT_EQ(whole.baud, 115200u);
    EXPECT_EQ(whole.modem, 0xFF);
    std::vector<size_t> every(stream.size() - 1);
    for (size_t i = 0; i < every.size(); ++i) every[i] = i + 1;
    EXPECT_EQ(run_in_pieces(stream, every), whole) << "byte by byte";
    for (size_t cut = 1; cut < stream.size(); ++cut)
        EXPECT_EQ(run_in_pieces(stream, {cut}), whole) << "cut at " << cut;
    // Two cuts one byte apart put byte cut in a piece of its own.
    for (size_t cut = 1; cut + 1 < stream.size(); ++cut)
        EXPECT_EQ(run_in_pieces(stream, {cut, cut + 1}), whole) << "byte " << cut << " alone";
}

struct RequestCase {
    const char* name;
    bool (*request)(Telnet*);
    Bytes bytes;
};

class Requests : public ::testing::TestWithParam<RequestCase> {};

TEST_P(Requests, ExactBytesOnceAgreed) {
    const RequestCase& c = GetParam();
    Telnet t{};
    start(&t, true);
    EXPECT_FALSE(c.request(&t)) << "before the server agreed";
    EXPECT_EQ(take_pending(&t), Bytes{});
    // The server's DO agrees to our WILL COM, which every request needs.
    feed(&t, {IAC, DO, COM});
    EXPECT_TRUE(c.request(&t));
    EXPECT_EQ(take_pending(&t), c.bytes);
}

// The four requests telnet_request_line_settings queues, in order: baud (code 1, value as given,
// so any IAC is already doubled), then data size (2), parity (3) and stop size (4).
Bytes ask_line_bytes(const Bytes& baud, uint8_t data_size, uint8_t parity, uint8_t stop_size) {
    return join(
        {com_sb(1, baud), com_sb(2, {data_size}), com_sb(3, {parity}), com_sb(4, {stop_size})});
}

// Zero settings ask for the server's current values. Baud goes out big-endian, so 115200 is 00 01
// C2 00, and any 0xFF in a value is doubled.
INSTANTIATE_TEST_SUITE_P(
    Telnet, Requests,
    ::testing::Values(
        RequestCase{"AskLineSettings",
                    [](Telnet* t) { return telnet_request_line_settings(t, {}); },
                    {0xFF, 0xFA, 0x2C, 0x01, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xF0,  // baud
                     0xFF, 0xFA, 0x2C, 0x02, 0x00, 0xFF, 0xF0,                    // data size
                     0xFF, 0xFA, 0x2C, 0x03, 0x00, 0xFF, 0xF0,                    // parity
                     0xFF, 0xFA, 0x2C, 0x04, 0x00, 0xFF, 0xF0}},                  // stop size
        RequestCase{"SetLineSettings",
                    [](Telnet* t) {
                        return telnet_request_line_settings(t, {115200, 8, 1, 1});
                    },
                    ask_line_bytes({0x00, 0x01, 0xC2, 0x00}, 8, 1, 1)},
        RequestCase{"BaudWithIacBytes",
                    [](Telnet* t) {
                        // 0xFF00FFFF is FF 00 FF FF big-endian, which becomes seven bytes once
                        // each FF is doubled.
                        return telnet_request_line_settings(t, {0xFF00FFFF, 0, 0, 0});
                    },
                    ask_line_bytes({IAC, IAC, 0, IAC, IAC, IAC, IAC}, 0, 0, 0)},
        RequestCase{"NoFlowControl", [](Telnet* t) { return telnet_set_control(t, 1); },
                    com_sb(5, {1})},
        RequestCase{"ModemStateMask", [](Telnet* t) { return telnet_set_modemstate_mask(t, 0xB0); },
                    com_sb(11, {0xB0})},
        RequestCase{"ModemStateMaskAllBits",
                    [](Telnet* t) { return telnet_set_modemstate_mask(t, 0xFF); },
                    Bytes{IAC, SB, COM, 11, IAC, IAC, IAC, SE}},
        RequestCase{"PurgeReceive", [](Telnet* t) { return telnet_purge_receive(t); },
                    com_sb(12, {1})}),
    case_name);

TEST_F(TelnetTest, NoRequestsWithoutTheOption) {
    agreed_session(false);
    // Without com_port at the start, the server's DO COM and WILL COM are both refused and COM
    // stays off, so requests fail too.
    feed(&t, {IAC, DO, COM, IAC, WILL, COM});
    EXPECT_FALSE(telnet_com_port_agreed(&t));
    EXPECT_FALSE(telnet_set_control(&t, 8));
    EXPECT_EQ(take_pending(&t), (Bytes{IAC, WONT, COM, IAC, DONT, COM}));
}

TEST_F(TelnetTest, RequestThatDoesNotFitQueuesNothing) {
    agreed_session(true);
    const uint8_t* bytes = nullptr;
    size_t before = 0;
    // Queues whole line-settings requests until one no longer fits in the pending queue; each that
    // fits must grow it.
    while (telnet_request_line_settings(&t, {})) {
        const size_t now = telnet_pending(&t, &bytes);
        ASSERT_GT(now, before);
        before = now;
    }
    EXPECT_EQ(telnet_pending(&t, &bytes), before);
    // One request is 31 bytes (10 for baud, 7 for each of the others), so any part of one would
    // leave a remainder.
    EXPECT_EQ(before % ask_line_bytes({0, 0, 0, 0}, 0, 0, 0).size(), 0u) << "whole requests only";
    telnet_sent(&t, before);
    EXPECT_TRUE(telnet_request_line_settings(&t, {}));
}

// What the server's COM-PORT-OPTION answers leave behind.
struct AnswerCase {
    const char* name;
    bool com_port;
    Bytes from_server;
    // The line settings expected afterwards (baud, data size, parity, stop size), zero where no
    // answer set them.
    TelnetLineSettings line;
    int modem;  // -1: not known
    bool suspended;
    Notes notes;
};

class Answers : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(Answers, AreReadBackOrIgnored) {
    const AnswerCase& c = GetParam();
    Telnet t{};
    start(&t, c.com_port);
    feed(&t, c.from_server);
    const TelnetLineSettings line = telnet_line_settings(&t);
    EXPECT_EQ(line.baud, c.line.baud);
    EXPECT_EQ(line.data_size, c.line.data_size);
    EXPECT_EQ(line.parity, c.line.parity);
    EXPECT_EQ(line.stop_size, c.line.stop_size);
    EXPECT_EQ(telnet_modem_state_known(&t), c.modem >= 0);
    EXPECT_EQ(telnet_modem_state(&t), c.modem >= 0 ? c.modem : 0);
    EXPECT_EQ(telnet_flow_suspended(&t), c.suspended);
    EXPECT_EQ(take_notes(&t), c.notes);
}

// Answers 101 to 104 set baud, data size, parity and stop size, 105 and 106 are only noted, 107
// sets the modem state, and 108 and 109 suspend and resume flow. The top four modem bits are CD,
// RI, DSR, CTS, so 0xB1 reads CD+ RI- DSR+ CTS+. Baud 00 FF 00 01 after undoubling is 16711681. A
// baud that is not four bytes, a modem state that is not one byte, a suspend with a value, a
// client code, an empty or foreign sub-negotiation, or COM not offered changes nothing and adds no
// note.
INSTANTIATE_TEST_SUITE_P(
    Telnet, Answers,
    ::testing::Values(
        AnswerCase{"Baud",
                   true,
                   {0xFF, 0xFA, 0x2C, 0x65, 0x00, 0x01, 0xC2, 0x00, 0xFF, 0xF0},
                   {115200, 0, 0, 0},
                   -1,
                   false,
                   {"baud 115200"}},
        AnswerCase{"DataParityStop",
                   true,
                   join({com_sb(102, {8}), com_sb(103, {1}), com_sb(104, {3})}),
                   {0, 8, 1, 3},
                   -1,
                   false,
                   {"data bits 8", "parity none", "stop bits 1.5"}},
        // In words as RFC 2217 names them; a value it names not as its number.
        AnswerCase{
            "ValuesInWords",
            true,
            join({com_sb(103, {3}), com_sb(104, {2}), com_sb(105, {8}), com_sb(105, {11}),
                  com_sb(103, {9}), com_sb(105, {42}), com_sb(106, {0}), com_sb(106, {IAC, IAC})}),
            {0, 0, 9, 2},
            -1,
            false,
            {"parity even", "stop bits 2", "control: DTR on", "control: RTS on", "parity 9",
             "control: 42", "line state clear",
             "line state timeout, transmitter empty, holding register empty, break, "
             "framing error, parity error, overrun error, data ready"}},
        AnswerCase{"BaudWithDoubledIac",
                   true,
                   com_sb(101, {0, IAC, IAC, 0, 1}),
                   {0x00FF0001, 0, 0, 0},
                   -1,
                   false,
                   {"baud 16711681"}},
        AnswerCase{"ModemState",
                   true,
                   com_sb(107, {0xB1}),
                   {},
                   0xB1,
                   false,
                   {"modem state CD+ RI- DSR+ CTS+"}},
        AnswerCase{"LastModemStateCounts",
                   true,
                   join({com_sb(107, {0x30}), com_sb(107, {0x81})}),
                   {},
                   0x81,
                   false,
                   {"modem state CD- RI- DSR+ CTS+", "modem state CD+ RI- DSR- CTS-"}},
        AnswerCase{"ModemStateAllBits",
                   true,
                   com_sb(107, {IAC, IAC}),
                   {},
                   0xFF,
                   false,
                   {"modem state CD+ RI+ DSR+ CTS+"}},
        AnswerCase{"Suspend", true, com_sb(108, {}), {}, -1, true, {"flow suspended"}},
        AnswerCase{"SuspendThenResume",
                   true,
                   join({com_sb(108, {}), com_sb(109, {})}),
                   {},
                   -1,
                   false,
                   {"flow suspended", "flow resumed"}},
        AnswerCase{
            "LineStateAndControlAreLogged",
            true,
            join({com_sb(106, {0x60}), com_sb(105, {1})}),
            {},
            -1,
            false,
            {"line state transmitter empty, holding register empty", "control: no flow control"}},
        AnswerCase{"ShortBaud", true, com_sb(101, {0x01, 0xC2, 0x00}), {}, -1, false, {}},
        AnswerCase{"LongBaud", true, com_sb(101, {0, 0, 0x01, 0xC2, 0x00}), {}, -1, false, {}},
        AnswerCase{"ModemStateWithoutValue", true, com_sb(107, {}), {}, -1, false, {}},
        AnswerCase{"ModemStateTooLong", true, com_sb(107, {0x30, 0x30}), {}, -1, false, {}},
        AnswerCase{"SuspendWithValue", true, com_sb(108, {1}), {}, -1, false, {}},
        AnswerCase{"ClientCommandCode", true, com_sb(7, {0x30}), {}, -1, false, {}},
        AnswerCase{"CodeOnly", true, {IAC, SB, COM, IAC, SE}, {}, -1, false, {}},
        AnswerCase{"EmptySubNegotiation", true, {IAC, SB, IAC, SE}, {}, -1, false, {}},
        AnswerCase{"OtherOption", true, {IAC, SB, TTYPE, 107, 0x30, IAC, SE}, {}, -1, false, {}},
        AnswerCase{"ComPortNotAskedFor", false, com_sb(107, {0x30}), {}, -1, false, {}}),
    case_name);

TEST_F(TelnetTest, StartForgetsTheServersAnswers) {
    agreed_session(true);
    // Baud 00 00 25 80 is 9600; with a modem state and a suspension, every kind of answer is there
    // to be forgotten.
    feed(&t, join({com_sb(101, {0, 0, 0x25, 0x80}), com_sb(107, {0x80}), com_sb(108, {})}));
    ASSERT_TRUE(telnet_modem_state_known(&t));
    telnet_start(&t, true);
    EXPECT_EQ(telnet_line_settings(&t).baud, 0u);
    EXPECT_FALSE(telnet_modem_state_known(&t));
    EXPECT_FALSE(telnet_flow_suspended(&t));
    EXPECT_FALSE(telnet_com_port_agreed(&t));
}

// A server that does not double 0xFF in its data sends IAC before bytes
// that are no command (0 to 239): each is counted, the first is noted.
// Commands (240 to 254), doubled IACs and bytes inside a sub-negotiation
// are no such mark.
TEST_F(TelnetTest, IacBeforeAByteThatIsNoCommandIsCountedAndNotedOnce) {
    agreed_session(true);
    // IAC 'b' (98), IAC 0 and IAC 239 are strays and drop both bytes. IAC NOP, IAC SE and IAC GA
    // are commands, and IAC IAC is the 0xFF in the data. IAC 'x' inside the modem-state answer is
    // dropped uncounted, leaving the value 0x30.
    const Bytes stream = join({{'a', IAC, 'b', 'c', IAC, 0, IAC, NOP, IAC, IAC, IAC, SE, IAC, GA},
                               com_sb(107, {0x30, IAC, 'x'}),
                               {IAC, 239, 'd'}});
    EXPECT_EQ(feed(&t, stream), join({text("ac"), {0xFF}, text("d")}));
    EXPECT_EQ(telnet_stray_iacs(&t), 3u);
    // Only the first stray is noted; the modem-state note follows because that answer comes after
    // it.
    EXPECT_EQ(take_notes(&t),
              (Notes{"IAC 98 from the server: 0xFF not doubled", "modem state CD- RI- DSR+ CTS+"}));
    telnet_start(&t, true);
    EXPECT_EQ(telnet_stray_iacs(&t), 0u);
}

TEST_F(TelnetTest, LongSubNegotiationIsReadToItsEndAndIgnored) {
    agreed_session(true);
    Bytes value(10000, 0x30);
    value[5000] = IAC;  // IAC IAC inside
    // The inserted IAC makes bytes 5000 and 5001 IAC IAC, a doubled value byte that must not end
    // the sub-negotiation; the value is then 10001 bytes long.
    value.insert(value.begin() + 5000, IAC);
    EXPECT_EQ(feed(&t, join({com_sb(107, value), text("ok")})), text("ok"));
    EXPECT_FALSE(telnet_modem_state_known(&t));
    EXPECT_EQ(take_notes(&t), Notes{"sub-negotiation over 64 bytes ignored"});
    // A short answer afterwards is read as usual, so the long one left no state behind.
    feed(&t, com_sb(107, {0x10}));
    EXPECT_EQ(telnet_modem_state(&t), 0x10) << "the next one is read";
}

TEST_F(TelnetTest, SubNegotiationThatNeverEndsSwallowsWhatFollows) {
    agreed_session(true);
    EXPECT_EQ(feed(&t, {IAC, SB, COM, 107, 0x30}), Bytes{});
    // After an unclosed sub-negotiation, plain text counts as its value, not as data, until IAC SE
    // comes.
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(feed(&t, text("data ")), Bytes{});
    EXPECT_EQ(feed(&t, {IAC, SE, 'x'}), text("x"));
    EXPECT_FALSE(telnet_modem_state_known(&t)) << "truncated, so ignored";
}

TEST_F(TelnetTest, DataRoomSmallerThanInput) {
    agreed_session(true);
    Bytes stream;
    for (int i = 0; i < 300; ++i) {
        // The stream holds the bytes 0 to 255 and then 0 to 43, each IAC doubled, with IAC NOP
        // after byte 0 and every fiftieth, so commands and doubled pairs fall across the edges of
        // each room.
        stream.push_back(uint8_t(i));
        if (uint8_t(i) == IAC) stream.push_back(IAC);
        if (i % 50 == 0) stream.insert(stream.end(), {IAC, NOP});
    }
    Bytes data;
    // One session serves all four rooms; the stream ends on plain data, so no command is left open
    // between passes.
    for (size_t room : {1u, 2u, 7u, 64u}) {
        data.clear();
        for (size_t at = 0; at < stream.size();) {
            uint8_t out[64 + 1];
            // out has one byte past the largest room, so the canary at out[room] shows any write
            // beyond room.
            out[room] = 0xEE;
            size_t used = 0;
            const size_t got =
                telnet_receive(&t, stream.data() + at, stream.size() - at, out, room, &used);
            ASSERT_LE(got, room);
            ASSERT_EQ(out[room], 0xEE) << "written past the room";
            // Each call must use some input, or this loop would never end.
            ASSERT_GT(used, 0u);
            data.insert(data.end(), out, out + got);
            at += used;
        }
        ASSERT_EQ(data.size(), 300u) << "room " << room;
        // The data is the 300 values in order, with the NOPs gone and each doubled IAC made one.
        for (size_t i = 0; i < data.size(); ++i) ASSERT_EQ(data[i], uint8_t(i));
    }
}

TEST_F(TelnetTest, NoDataRoomStillTakesCommands) {
    agreed_session(false);
    const Bytes in = {IAC, WILL, ECHO, 'a', 'b'};
    size_t used = 0;
    EXPECT_EQ(telnet_receive(&t, in.data(), in.size(), nullptr, 0, &used), 0u);
    // The verb is taken even with no room, and the data bytes 'a' and 'b' are left unused.
    EXPECT_EQ(used, 3u);
    EXPECT_EQ(take_pending(&t), (Bytes{IAC, DONT, ECHO}));
    // A doubled IAC is one data byte: its second half waits for room.
    const uint8_t iac = IAC;
    uint8_t out = 0;
    // The first IAC is used up as the start of a command, with nothing to write yet.
    EXPECT_EQ(telnet_receive(&t, &iac, 1, nullptr, 0, &used), 0u);
    EXPECT_EQ(used, 1u);
    EXPECT_EQ(telnet_receive(&t, &iac, 1, nullptr, 0, &used), 0u);
    EXPECT_EQ(used, 0u);
    EXPECT_EQ(telnet_receive(&t, &iac, 1, &out, 1, &used), 1u);
    EXPECT_EQ(out, 0xFF);
}

TEST_F(TelnetTest, FullPendingQueueHoldsTheInputBackAndLosesNoReply) {
    agreed_session(false);
    Bytes in, expected;
    for (int option = 100; option < 200; ++option) {
        // Each '.' is a data byte and each DO of an option from 100 to 199 draws a three-byte
        // refusal; the queue is drained after every call.
        in.insert(in.end(), {'.', IAC, DO, uint8_t(option)});
        expected.insert(expected.end(), {IAC, WONT, uint8_t(option)});
    }
    Bytes replies, data;
    for (size_t at = 0; at < in.size();) {
        uint8_t out[400];
        size_t used = 0;
        const size_t got =
            telnet_receive(&t, in.data() + at, in.size() - at, out, sizeof out, &used);
        data.insert(data.end(), out, out + got);
        at += used;
        const uint8_t* bytes = nullptr;
        ASSERT_LE(telnet_pending(&t, &bytes), TELNET_PENDING_SIZE);
        if (at < in.size()) {
            // The engine stops taking input only when another three-byte reply could not fit, that
            // is, when the queue holds more than TELNET_PENDING_SIZE - 3 bytes.
            ASSERT_GT(telnet_pending(&t, &bytes), TELNET_PENDING_SIZE - 3) << "stopped early";
        }
        const Bytes sent = take_pending(&t);
        replies.insert(replies.end(), sent.begin(), sent.end());
    }
    // Every refusal arrives in order and all the data arrives, so the input held back lost
    // nothing.
    EXPECT_EQ(replies, expected);
    EXPECT_EQ(data, Bytes(100, '.'));
}

TEST_F(TelnetTest, PartlySentControlBytesKeepTheirOrder) {
    agreed_session(false);
    feed(&t, {IAC, WILL, ECHO, IAC, DO, TTYPE});
    const uint8_t* bytes = nullptr;
    ASSERT_EQ(telnet_pending(&t, &bytes), 6u);
    // Of IAC DONT ECHO IAC WONT TTYPE, only IAC DONT is released; the rest stays at the front,
    // ahead of the new WONT ECHO, so no reply is cut or put out of order.
    telnet_sent(&t, 2);
    feed(&t, {IAC, DO, ECHO});
    EXPECT_EQ(take_pending(&t), (Bytes{ECHO, IAC, WONT, TTYPE, IAC, WONT, ECHO}));
}

struct EscapeCase {
    const char* name;
    Bytes in;
    // out_room is the room telnet_escape gets; out and consumed are what it should write and
    // report used.
    size_t out_room;
    Bytes out;
    size_t consumed;
};

class Escape : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(Escape, DoublesIacAndNeverSplitsAPair) {
    const EscapeCase& c = GetParam();
    Bytes out(c.out_room + 1, 0xEE);
    // Starts at 99, so a used value that is never set cannot pass for 0.
    size_t used = 99;
    // Keeps the written bytes plus the one after them, which must still hold 0xEE.
    out.resize(telnet_escape(c.in.data(), c.in.size(), out.data(), c.out_room, &used) + 1);
    EXPECT_EQ(out.back(), 0xEE) << "written past the room";
    out.pop_back();
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(used, c.consumed);
}

// A 0xFF needs two bytes of room and is never split. With {'a', IAC, 'b'} and room 2, only 'a'
// goes out and 1 byte is used. With one byte of room, an IAC writes nothing and uses nothing.
INSTANTIATE_TEST_SUITE_P(
    Telnet, Escape,
    ::testing::Values(EscapeCase{"Plain", text("ab\r\n"), 10, text("ab\r\n"), 4},
                      EscapeCase{"Iac", {IAC, 'a', IAC}, 10, {IAC, IAC, 'a', IAC, IAC}, 3},
                      EscapeCase{"RoomEndsInsideAPair", {'a', IAC, 'b'}, 2, {'a'}, 1},
                      EscapeCase{"RoomForOnePairExactly", {IAC, IAC}, 2, {IAC, IAC}, 1},
                      EscapeCase{"OneByteOfRoomForAPair", {IAC}, 1, {}, 0},
                      EscapeCase{"NoRoom", text("a"), 0, {}, 0},
                      EscapeCase{"NoInput", {}, 4, {}, 0}),
    case_name);

TEST(TelnetEscape, EveryByteComesBackThroughReceive) {
    Bytes all(512);
    for (size_t i = 0; i < all.size(); ++i) all[i] = uint8_t(i);
    // The 512 bytes hold each value twice, and twice the room lets every one be doubled, so all of
    // them are used.
    Bytes wire(2 * all.size());
    size_t used = 0;
    wire.resize(telnet_escape(all.data(), all.size(), wire.data(), wire.size(), &used));
    EXPECT_EQ(used, all.size());
    Telnet t{};
    telnet_start(&t, false);
    EXPECT_EQ(feed(&t, wire), all);
}

TEST_F(TelnetTest, NotesComeInOrderAndOverflowIsSaid) {
    agreed_session(false);
    // Twenty refused offers make more notes than the queue holds, and none is taken in between.
    for (int option = 100; option < 120; ++option) feed(&t, {IAC, WILL, uint8_t(option)});
    const Notes notes = take_notes(&t);
    ASSERT_EQ(notes.size(), TELNET_NOTES);
    EXPECT_EQ(notes.front(), "server WILL 100, refused");
    EXPECT_EQ(notes[TELNET_NOTES - 2], "server WILL 114, refused");
    // The last slot holds the overflow mark instead of a further note.
    EXPECT_EQ(notes.back(), "later notes lost");
    feed(&t, {IAC, WILL, 1});
    // Once the notes are taken there is room again, and this note names option 1 as ECHO.
    EXPECT_EQ(take_notes(&t), Notes{"server WILL ECHO, refused"}) << "room again once taken";
}

}  // namespace
