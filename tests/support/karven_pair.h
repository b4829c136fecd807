// Two real karven processes joined by the line simulator: a receiver in
// recv/ and a sender in send/ of a folder of their own. For tests built
// with PROGRAMS karven karven_linesim (the header uses both paths).
//
// Whatever the test's outcome, the pair ends the sides that still run
// (SIGKILL) and then the line when it goes.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

class KarvenPair {
public:
    explicit KarvenPair(const std::string& prefix) : temp_(prefix) {}
    ~KarvenPair() {
        end_now(receiver);
        end_now(sender);
        line_.reset();
    }
    KarvenPair(const KarvenPair&) = delete;
    KarvenPair& operator=(const KarvenPair&) = delete;

    // The simulator with these options (its standard error to stderr_file
    // when one is named); false when it named no terminals.
    bool start_line(const std::vector<std::string>& options, const std::string& stderr_file = "") {
        line_.emplace(KARVEN_LINESIM_PATH, options, stderr_file);
        return !line_->a().empty() && !line_->b().empty();
    }
    LineSim& line() { return *line_; }
    // Ends the simulator: it writes its trace and counts as it ends.
    void stop_line() { line_.reset(); }

    // karven MODE NAME in cwd with KARVEN_COM1 = port, and o's environment.
    static Child start(const std::string& mode, const std::string& cwd, const std::string& port,
                       const std::string& name, SpawnOptions o = {}) {
        o.cwd = cwd;
        o.env.push_back("KARVEN_COM1=" + port);
        return spawn({KARVEN_PATH, mode, name}, o);
    }

    // The receiver on the line's B end, then the sender on A, as a user
    // starts them.
    void start_both(const std::string& name, SpawnOptions receiving = {},
                    SpawnOptions sending = {}) {
        receiver = start("R1", recv_dir, line_->b(), name, std::move(receiving));
        sender = start("S1", send_dir, line_->a(), name, std::move(sending));
    }

    // The receiver first, and the sender once the receiver has spoken (its
    // first NAK, seen in its log): that NAK goes into a line nobody listens
    // on yet, and the sender's own NAK starts the transfer. false when the
    // receiver never said so (or ended first); the sender is then not
    // started.
    bool start_receiver_first(const std::string& name, SpawnOptions receiving = {},
                              SpawnOptions sending = {}) {
        const std::string log = dir() + "/receiver-first.log";
        receiving.env.push_back("KARVEN_LOG=" + log);
        receiver = start("R1", recv_dir, line_->b(), name, std::move(receiving));
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (read_file(log).find("handshake: NAK sent") == std::string::npos) {
            if (std::chrono::steady_clock::now() > until || has_ended(receiver)) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        sender = start("S1", send_dir, line_->a(), name, std::move(sending));
        return true;
    }

    // Both exit codes as wait_exit tells them: {receiver, sender}.
    std::pair<int, int> wait_both(std::chrono::milliseconds deadline) {
        const int s = wait_exit(sender, deadline);
        const int r = wait_exit(receiver, deadline);
        return {r, s};
    }

    const std::string& dir() const { return temp_.path(); }

private:
    TempDir temp_;

public:
    const std::string send_dir = temp_.folder("send");
    const std::string recv_dir = temp_.folder("recv");
    Child receiver, sender;

private:
    std::optional<LineSim> line_;
};

// A pair inside a test fixture, under the names the process tests use.
class WithKarvenPair {
protected:
    explicit WithKarvenPair(const std::string& prefix) : pair_(prefix) {}

    KarvenPair pair_;
    const std::string& dir_ = pair_.dir();
    const std::string& send_dir_ = pair_.send_dir;
    const std::string& recv_dir_ = pair_.recv_dir;
    Child& receiver_ = pair_.receiver;
    Child& sender_ = pair_.sender;
};
