// karven_linesim: a null-modem cable between two pseudo-terminals, with a
// line rate and reproducible faults. See options_usage() for the command line.
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "tools/linesim_line.h"
#include "tools/linesim_options.h"
#include "tools/linesim_pty.h"

namespace {

// Holds the number of the stop signal caught, or 0. Any nonzero value ends the loop in run(). It
// is volatile sig_atomic_t so that the handler's write is well defined.
volatile std::sig_atomic_t stop_signal = 0;

void on_stop_signal(int signal_number) { stop_signal = signal_number; }

// Nanoseconds on a clock that wall-clock changes do not move: 2 s and 5 ns give 2000000005.
int64_t monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Shared by every function below. Every time in it is in nanoseconds since start_ns. A deadline of
// INT64_MAX means none.
struct Simulator {
    PtyEnd a;
    PtyEnd b;
    Line ab;  // read from a.master, written to b.master
    // Read from b.master, written to a.master, as run() and wait_and_take() pair them.
    Line ba;
    int64_t start_ns = 0;
    int64_t grain_ns = 0;
    int64_t deadline_ns = INT64_MAX;
    FILE* trace = nullptr;
    std::string error;  // why the simulator ended with a failure
};

// The stop signals are blocked except inside ppoll, so one arriving between
// two checks of stop_signal still ends the wait at once. Returns the mask
// ppoll waits with.
sigset_t install_signals() {
    // The same handler serves all three stop signals; it only records which one came.
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    sigset_t stops;
    sigemptyset(&stops);
    for (int s : {SIGTERM, SIGINT, SIGHUP}) {
        sigaction(s, &action, nullptr);
        sigaddset(&stops, s);
    }
    // With SIGPIPE ignored, a write to a closed end fails with an error that deliver() reports
    // instead of killing the process.
    signal(SIGPIPE, SIG_IGN);
    sigset_t waiting;
    // Blocks the stops and saves the old mask in waiting. The stops are then taken out of that
    // saved mask, so that ppoll unblocks them only while it waits.
    sigprocmask(SIG_BLOCK, &stops, &waiting);
    for (int s : {SIGTERM, SIGINT, SIGHUP}) sigdelset(&waiting, s);
    return waiting;
}

int open_ends(Simulator& sim, const LineOptions& options) {
    // Stops at the first failure, with sim.error already set by the pty call.
    if (pty_open(sim.a, sim.error) != 0 || pty_open(sim.b, sim.error) != 0) return -1;
    if (!options.link_a.empty() && pty_link(sim.a, options.link_a, sim.error) != 0) return -1;
    if (!options.link_b.empty() && pty_link(sim.b, options.link_b, sim.error) != 0) return -1;
    // Prints "A <path>" and "B <path>" and flushes, so that a parent reading the pipe gets both
    // names before any byte moves.
    std::printf("A %s\nB %s\n", sim.a.path.c_str(), sim.b.path.c_str());
    std::fflush(stdout);
    return 0;
}

void trace_handover(const Simulator& sim, const Line& line, const uint8_t* bytes, size_t count,
                    int64_t now) {
    // The time is printed in milliseconds with three decimals: now = 1234567 ns prints 1.235. The
    // direction is told by which Line object this is.
    std::fprintf(sim.trace, "%12.3f %s", static_cast<double>(now) / 1e6,
                 &line == &sim.ab ? "A>B" : "B>A");
    for (size_t i = 0; i < count; ++i) std::fprintf(sim.trace, " %02x", bytes[i]);
    std::fputc('\n', sim.trace);
}

// Bytes the line dropped or changed, at the time they were taken from the
// sender: "<ms> A>B dropped <offset> <sent>" and "<ms> A>B damaged <offset>
// <sent> <delivered>", the offset in decimal, the bytes in hex.
void trace_faults(const Simulator& sim, Line& line, int64_t now) {
    for (const LineFault& fault : line.faults_seen) {
        std::fprintf(sim.trace, "%12.3f %s %s %llu %02x", static_cast<double>(now) / 1e6,
                     &line == &sim.ab ? "A>B" : "B>A", fault.dropped ? "dropped" : "damaged",
                     static_cast<unsigned long long>(fault.offset), fault.sent);
        if (!fault.dropped) std::fprintf(sim.trace, " %02x", fault.delivered);
        std::fputc('\n', sim.trace);
    }
    // Cleared so that each fault is written only once.
    line.faults_seen.clear();
}

// Hands every byte that has arrived to the receiving side. Returns -1 when
// the receiver's terminal fails.
int deliver(Simulator& sim, Line& line, int fd, int64_t now) {
    uint8_t buffer[65536];
    // Cleared on each call and set again only if the receiver refuses bytes this time.
    // wanted_events() then asks for POLLOUT on that end.
    line.receiver_full = false;
    for (;;) {
        size_t due = line_due(line, now, buffer, sizeof buffer);
        if (due == 0) return 0;
        // EINTR retries. EAGAIN and short writes mark the receiver full and stop. Only the count
        // actually written is passed to line_delivered().
        ssize_t written = write(fd, buffer, due);
        if (written < 0 && errno == EINTR) continue;
        if (written < 0 && errno == EAGAIN) {
            line.receiver_full = true;
            return 0;
        }
        if (written < 0) {
            sim.error = std::string("write to the line failed: ") + std::strerror(errno);
            return -1;
        }
        if (sim.trace != nullptr)
            trace_handover(sim, line, buffer, static_cast<size_t>(written), now);
        line_delivered(line, static_cast<size_t>(written), now);
        if (static_cast<size_t>(written) < due) {
            line.receiver_full = true;
            return 0;
        }
    }
}

// Takes what the sender wrote onto the line, as much as it has room for.
int take(Simulator& sim, Line& line, int fd, int64_t now) {
    uint8_t buffer[65536];
    // Capped by the buffer. With no room on the line nothing is read, so the bytes wait in the
    // sender's terminal.
    size_t room = std::min(line_room(line), sizeof buffer);
    if (room == 0) return 0;
    ssize_t got = read(fd, buffer, room);
    // EINTR and EAGAIN just mean nothing to take now. A read of 0 (end of file) counts as a
    // failure.
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) return 0;
    if (got <= 0) {
        sim.error = std::string("read from the line failed: ") +
                    (got == 0 ? "end of file" : std::strerror(errno));
        return -1;
    }
    line_take(line, buffer, static_cast<size_t>(got), now);
    // Faults are recorded as the bytes are taken, so they are traced right here.
    if (sim.trace != nullptr) trace_faults(sim, line, now);
    return 0;
}

// POLLIN only while the line has room, POLLOUT only after a receiver refused bytes. With neither,
// poll still reports a hangup or an error on that end.
short wanted_events(const Line& sent, const Line& received) {
    short events = 0;
    if (line_room(sent) > 0) events |= POLLIN;
    if (received.receiver_full) events |= POLLOUT;
    return events;
}

// Waits for the next event: bytes to take, a receiver that can take bytes
// again, the next arrival, the deadline or a stop signal.
int wait_and_take(Simulator& sim, const sigset_t& wait_mask, int64_t now) {
    // Each end is read for the line leaving it and written for the line arriving at it: A takes
    // into ab and receives ba.
    pollfd fds[2] = {{sim.a.master, wanted_events(sim.ab, sim.ba), 0},
                     {sim.b.master, wanted_events(sim.ba, sim.ab), 0}};
    // Wakes at the earliest arrival on either line or at the deadline. INT64_MAX from all three
    // means a wait with no timeout.
    int64_t wake = std::min({line_next_wake(sim.ab, sim.grain_ns),
                             line_next_wake(sim.ba, sim.grain_ns), sim.deadline_ns});
    timespec timeout{};
    if (wake != INT64_MAX) {
        // A wake already past gives a zero timeout. Wake 1.5 s with now 1.0 s gives 0 s and
        // 500000000 ns.
        int64_t wait_ns = std::max<int64_t>(0, wake - now);
        timeout = {static_cast<time_t>(wait_ns / 1000000000),
                   static_cast<long>(wait_ns % 1000000000)};
    }
    int ready = ppoll(fds, 2, wake == INT64_MAX ? nullptr : &timeout, &wait_mask);
    // A stop signal lands here. Returning 0 lets run() check stop_signal at once.
    if (ready < 0 && errno == EINTR) return 0;
    if (ready < 0) {
        sim.error = std::string("poll failed: ") + std::strerror(errno);
        return -1;
    }
    // Time has passed in ppoll, so taken bytes are stamped with a fresh time.
    now = monotonic_ns() - sim.start_ns;
    Line* sent_by[2] = {&sim.ab, &sim.ba};
    for (int side = 0; side < 2; ++side) {
        // Holding each slave open keeps hangups away; one anyway would make
        // every poll return at once.
        if ((fds[side].revents & (POLLIN | POLLHUP | POLLERR)) == POLLHUP ||
            (fds[side].revents & POLLERR) != 0) {
            sim.error = std::string("terminal ") + (side == 0 ? "A" : "B") + " hung up";
            return -1;
        }
        // POLLOUT needs nothing here: the next round of run() calls deliver() again.
        if ((fds[side].revents & POLLIN) != 0 &&
            take(sim, *sent_by[side], fds[side].fd, now) != 0) {
            return -1;
        }
    }
    return 0;
}

// Each round first delivers what is due both ways, then waits. A stop or the deadline ends it with
// 0; a failure ends it with -1 and sim.error set.
int run(Simulator& sim, const sigset_t& wait_mask) {
    while (stop_signal == 0) {
        int64_t now = monotonic_ns() - sim.start_ns;
        if (now >= sim.deadline_ns) break;
        if (deliver(sim, sim.ab, sim.b.master, now) != 0) return -1;
        if (deliver(sim, sim.ba, sim.a.master, now) != 0) return -1;
        if (wait_and_take(sim, wait_mask, now) != 0) return -1;
    }
    return 0;
}

void report_direction(const char* name, const Line& line) {
    const LineCounts& c = line.counts;
    std::fprintf(stderr,
                 "karven_linesim: %s %llu bytes in, %llu out, %zu pending; %llu bit flips in %llu "
                 "bytes, %llu dropped, %llu burst\n",
                 name, static_cast<unsigned long long>(c.bytes_in),
                 static_cast<unsigned long long>(c.bytes_out), line.queue.size(),
                 static_cast<unsigned long long>(c.bit_flips),
                 static_cast<unsigned long long>(c.bytes_corrupted),
                 static_cast<unsigned long long>(c.bytes_dropped),
                 static_cast<unsigned long long>(c.burst_bytes));
}

// One key=value line per count, such as "ab_bytes_in=300000".
void write_stats_direction(FILE* file, const char* prefix, const Line& line) {
    const LineCounts& c = line.counts;
    const std::pair<const char*, unsigned long long> fields[] = {
        {"bytes_in", c.bytes_in},
        {"bytes_out", c.bytes_out},
        {"bytes_pending", line.queue.size()},
        {"bit_flips", c.bit_flips},
        {"bytes_corrupted", c.bytes_corrupted},
        {"bytes_dropped", c.bytes_dropped},
        {"burst_bytes", c.burst_bytes}};
    for (const auto& [key, value] : fields) std::fprintf(file, "%s_%s=%llu\n", prefix, key, value);
}

// Written under a temporary name and renamed, so that a script never reads
// half a file.
int write_stats(const Simulator& sim, const std::string& path, int64_t elapsed_ns) {
    std::string temporary = path + ".tmp";
    FILE* file = std::fopen(temporary.c_str(), "w");
    if (file == nullptr) return -1;
    std::fprintf(file, "seconds=%.3f\n", static_cast<double>(elapsed_ns) / 1e9);
    write_stats_direction(file, "ab", sim.ab);
    write_stats_direction(file, "ba", sim.ba);
    // fclose can fail while flushing buffered data, so it counts as a write failure. The temporary
    // file is then removed and the stats file is left as it was.
    if (std::fclose(file) != 0 || std::rename(temporary.c_str(), path.c_str()) != 0) {
        std::remove(temporary.c_str());
        return -1;
    }
    return 0;
}

// A stats file that cannot be written is found out before the run, not
// after it.
int check_stats_file(const std::string& path) {
    // Creates and removes the temporary name only, so the stats file itself is left as it was
    // until the run ends.
    std::string temporary = path + ".tmp";
    FILE* file = std::fopen(temporary.c_str(), "w");
    if (file == nullptr) {
        std::fprintf(stderr, "karven_linesim: cannot write %s: %s\n", path.c_str(),
                     std::strerror(errno));
        return -1;
    }
    std::fclose(file);
    std::remove(temporary.c_str());
    return 0;
}

// The counts always go to standard error; the stats file is written only when one was asked for.
int report(const Simulator& sim, const LineOptions& options) {
    int64_t elapsed = monotonic_ns() - sim.start_ns;
    report_direction("A->B", sim.ab);
    report_direction("B->A", sim.ba);
    if (!options.stats_file.empty() && write_stats(sim, options.stats_file, elapsed) != 0) {
        std::fprintf(stderr, "karven_linesim: cannot write %s: %s\n", options.stats_file.c_str(),
                     std::strerror(errno));
        return -1;
    }
    return 0;
}

}  // namespace

// Exit status: 0 for help or a run that ended well, 2 for a bad command line, 1 for any other
// failure.
int main(int argc, char** argv) {
    LineOptions options;
    std::string error;
    ParseResult parsed = options_parse(argc, argv, options, error);
    if (parsed == ParseResult::help) {
        std::fputs(options_usage(), stdout);
        return 0;
    }
    if (parsed == ParseResult::error) {
        std::fprintf(stderr, "karven_linesim: %s (see --help)\n", error.c_str());
        return 2;
    }
    if (!options.stats_file.empty() && check_stats_file(options.stats_file) != 0) return 1;
    // Set up before the terminals open, so that a stop signal from here on ends the run and the
    // report is still written.
    sigset_t wait_mask = install_signals();
    Simulator sim;
    if (!options.trace_file.empty()) {
        sim.trace = std::fopen(options.trace_file.c_str(), "w");
        if (sim.trace == nullptr) {
            std::fprintf(stderr, "karven_linesim: cannot write %s: %s\n",
                         options.trace_file.c_str(), std::strerror(errno));
            return 1;
        }
    }
    sim.start_ns = monotonic_ns();
    sim.grain_ns = static_cast<int64_t>(options.grain_us) * 1000;
    // A limit in seconds becomes a deadline relative to start_ns: 2.5 gives 2500000000.
    if (options.max_seconds > 0) sim.deadline_ns = static_cast<int64_t>(options.max_seconds * 1e9);
    // Both directions get the same seed, told apart by the last argument.
    line_init(sim.ab, options.ab, options.baud, options.seed, 0);
    line_init(sim.ba, options.ba, options.baud, options.seed, 1);
    // Faults are recorded only when there is a trace to write them to.
    sim.ab.record_faults = sim.ba.record_faults = sim.trace != nullptr;
    int status = open_ends(sim, options) == 0 && run(sim, wait_mask) == 0 ? 0 : 1;
    if (status != 0) std::fprintf(stderr, "karven_linesim: %s\n", sim.error.c_str());
    // The report runs after a failure as well, and a stats file that cannot be written makes the
    // status 1.
    if (report(sim, options) != 0) status = 1;
    pty_close(sim.a);
    pty_close(sim.b);
    if (sim.trace != nullptr && std::fclose(sim.trace) != 0) status = 1;
    return status;
}
