// One direction of the simulated line: the faults it injects and the time at
// which each byte arrives at the far end. No system calls here; the caller
// supplies the clock (nanoseconds since any fixed start).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "tools/linesim_options.h"

// xoshiro256** seeded through splitmix64, written out here so that a seed
// gives the same faults with every compiler and standard library.
struct Rng {
    uint64_t s[4];
};

// Seeds `rng` from `seed` and a stream number, so that each kind of fault in
// each direction draws from a sequence of its own.
void rng_seed(Rng& rng, uint64_t seed, uint64_t stream);
uint64_t rng_next(Rng& rng);
// Uniform in [0, 1).
double rng_unit(Rng& rng);

struct LineCounts {
    uint64_t bytes_in = 0;         // taken from the sender
    uint64_t bytes_out = 0;        // handed to the receiver
    uint64_t bit_flips = 0;        // in bytes that were delivered
    uint64_t bytes_corrupted = 0;  // delivered bytes with at least one flip
    uint64_t bytes_dropped = 0;
    uint64_t burst_bytes = 0;  // bytes replaced by a noise burst
};

// A byte the line lost or changed on the way, for the trace: the reader
// can then tell what the sender put on the line, not only what arrived.
struct LineFault {
    uint64_t offset;  // in the sender's stream, from 0
    uint8_t sent;
    uint8_t delivered;  // what arrives instead (unused when dropped)
    bool dropped;
};

struct PendingByte {
    int64_t arrival_ns;
    uint8_t value;
};

struct Line {
    FaultSpec faults;
    double byte_ns = 0;  // time of one 10-bit character; 0 = unthrottled
    int64_t latency_ns = 0;
    size_t capacity = 0;  // bytes held at most (on the line or in flight)
    Rng ber_rng{};
    Rng drop_rng{};
    Rng burst_rng{};
    uint64_t clean_bits = 0;  // data bits before the next flipped one
    double free_ns = 0;       // when the line has finished the last byte
    int64_t last_delivery_ns = INT64_MIN / 2;
    bool receiver_full = false;  // the receiver would not take due bytes
    std::deque<PendingByte> queue;
    LineCounts counts;
    bool record_faults = false;          // fill `faults_seen` (only when tracing)
    std::vector<LineFault> faults_seen;  // emptied by whoever writes them out
};

// Prepares a direction: `direction` is 0 for A to B and 1 for B to A, so that
// the two directions draw different faults from one seed.
void line_init(Line& line, const FaultSpec& faults, uint32_t baud, uint64_t seed, int direction);

// How many more bytes the line will take from its sender now. The caller
// reads from the sender only while this is worth a read, so that a sender
// feels back-pressure as from a UART's transmit buffer.
size_t line_room(const Line& line);

// Puts `count` bytes the sender wrote, read at `now_ns`, on the line: each
// starts when the line is free, takes its character time, then the latency.
// Faults are decided by each byte's offset in the stream alone. With
// record_faults set, each byte dropped or changed is added to faults_seen.
void line_take(Line& line, const uint8_t* data, size_t count, int64_t now_ns);

// Copies up to `max` bytes whose arrival time has come to `out`; returns how
// many. They stay on the line until line_delivered.
size_t line_due(const Line& line, int64_t now_ns, uint8_t* out, size_t max);

// The receiver took the first `count` due bytes at `now_ns`.
void line_delivered(Line& line, size_t count, int64_t now_ns);

// When the next group of bytes is to be handed over: the first byte's arrival,
// but no sooner than `grain_ns` after the last handover, so that a fast line
// is served in groups rather than a wake-up per byte. INT64_MAX when nothing
// waits on time (empty, or waiting for the receiver to take bytes).
int64_t line_next_wake(const Line& line, int64_t grain_ns);
