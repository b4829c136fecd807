// The two ends of a line simulator, each a process in a folder of its own
// (the pair's send/ and recv/): karven, or the peer that follows the
// handshake to the letter. karven keeps its log as S.log or R.log in the
// pair's folder. The pair ends both sides and the line, whatever the
// outcome.
#pragma once

#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/karven_pair.h"

enum Peer { KARVEN, LETTER };

// Who starts when.
struct Order {
    const char* name;
    Peer receiver, sender;
    std::chrono::milliseconds sender_after;  // below 0: the sender starts first
};

inline void PrintTo(const Order& o, std::ostream* os) { *os << o.name; }

struct TwoSides {
    explicit TwoSides(const std::string& prefix) : pair(prefix) {}

    Child start(Peer peer, char role, const std::string& port) const {
        const std::string& cwd = role == 'S' ? pair.send_dir : pair.recv_dir;
        SpawnOptions o;
        if (peer == LETTER) {
            o.cwd = cwd;
            return spawn({LETTER_PEER_PATH, std::string(1, role), port, "DATA.BIN"}, o);
        }
        o.env = {"KARVEN_LOG=" + pair.dir() + "/" + role + ".log"};
        return KarvenPair::start(std::string(1, role) + "1", cwd, port, "DATA.BIN", o);
    }

    // The receiver on the line's B end, the sender on its A end, the sender
    // sender_after later (below 0: that much earlier).
    void start_both(Peer receiver_peer, Peer sender_peer, std::chrono::milliseconds sender_after) {
        LineSim& line = pair.line();
        if (sender_after >= std::chrono::milliseconds(0)) {
            pair.receiver = start(receiver_peer, 'R', line.b());
            std::this_thread::sleep_for(sender_after);
            pair.sender = start(sender_peer, 'S', line.a());
        } else {
            pair.sender = start(sender_peer, 'S', line.a());
            std::this_thread::sleep_for(-sender_after);
            pair.receiver = start(receiver_peer, 'R', line.b());
        }
    }

    struct Outcome {
        int sent, received;  // exit statuses as wait_exit tells them
        bool same;           // the received file is the one sent
    };

    // data sent as DATA.BIN over a line simulator with line_options, each
    // side given deadline to end.
    Outcome transfer(const std::string& data, const std::vector<std::string>& line_options,
                     const Order& order, std::chrono::milliseconds deadline) {
        write_file(pair.send_dir + "/DATA.BIN", data);
        if (!pair.start_line(line_options)) return {-1, -1, false};
        start_both(order.receiver, order.sender, order.sender_after);
        Outcome o{};
        o.sent = wait_exit(pair.sender, deadline);
        o.received = wait_exit(pair.receiver, deadline);
        o.same = read_file(pair.recv_dir + "/DATA.BIN") == data;
        return o;
    }

    // Each karven's log, for a case that failed.
    std::string logs() const {
        return "sender's log:\n" + read_file(pair.dir() + "/S.log") + "receiver's log:\n" +
               read_file(pair.dir() + "/R.log");
    }

    KarvenPair pair;
};
