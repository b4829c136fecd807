// The two ends of a line simulator, each a process in a folder of its own
// (send/ and recv/ under dir): karven, or the peer that follows the
// handshake to the letter. karven keeps its log as S.log or R.log in dir.
#pragma once

#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

enum Peer { KARVEN, LETTER };

// Who starts when.
struct Order {
    const char* name;
    Peer receiver, sender;
    std::chrono::milliseconds sender_after;  // below 0: the sender starts first
};

inline void PrintTo(const Order& o, std::ostream* os) { *os << o.name; }

struct TwoSides {
    explicit TwoSides(const std::string& dir) : dir(dir) {
        std::filesystem::create_directory(dir + "/send");
        std::filesystem::create_directory(dir + "/recv");
    }

    Child start(Peer peer, char role, const std::string& port) const {
        SpawnOptions o;
        o.cwd = dir + (role == 'S' ? "/send" : "/recv");
        if (peer == LETTER)
            return spawn({LETTER_PEER_PATH, std::string(1, role), port, "DATA.BIN"}, o);
        o.env = {"KARVEN_COM1=" + port, "KARVEN_LOG=" + dir + "/" + role + ".log"};
        return spawn({KARVEN_PATH, std::string(1, role) + "1", "DATA.BIN"}, o);
    }

    // The receiver on the line's B end, the sender on its A end, the sender
    // sender_after later (below 0: that much earlier).
    void start_both(Peer receiver_peer, Peer sender_peer, std::chrono::milliseconds sender_after,
                    const LineSim& line) {
        if (sender_after >= std::chrono::milliseconds(0)) {
            receiver = start(receiver_peer, 'R', line.b());
            std::this_thread::sleep_for(sender_after);
            sender = start(sender_peer, 'S', line.a());
        } else {
            sender = start(sender_peer, 'S', line.a());
            std::this_thread::sleep_for(-sender_after);
            receiver = start(receiver_peer, 'R', line.b());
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
        write_file(dir + "/send/DATA.BIN", data);
        LineSim line(KARVEN_LINESIM_PATH, line_options);
        if (line.a().empty() || line.b().empty()) return {-1, -1, false};
        start_both(order.receiver, order.sender, order.sender_after, line);
        Outcome o{};
        o.sent = wait_exit(sender, deadline);
        o.received = wait_exit(receiver, deadline);
        o.same = read_file(dir + "/recv/DATA.BIN") == data;
        return o;
    }

    // Each karven's log, for a case that failed.
    std::string logs() const {
        return "sender's log:\n" + read_file(dir + "/S.log") + "receiver's log:\n" +
               read_file(dir + "/R.log");
    }

    const std::string dir;
    Child receiver, sender;
};
