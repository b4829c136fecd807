/*
 * Carries one direction of the simulated line in simulated time. line_take decides each written
 * byte's faults (burst replacement, bit flips, drop) and stamps its arrival from the character
 * time and latency. line_due and line_delivered then hand due bytes over in two steps, and
 * line_next_wake tells the caller when to look again. Each fault kind draws from its own seeded
 * generator, so the random draws for a byte follow from the seed and its offset, not from how
 * writes were split. clean_bits and free_ns carry state across calls, and line_init must run
 * first.
 */
#include "tools/linesim_line.h"

#include <algorithm>
#include <cmath>

namespace {

// Adds a fixed step to `state` and mixes the result into one output word; here it only spreads a
// seed over the four words of an Rng.
uint64_t splitmix64(uint64_t& state) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// k must be between 1 and 63, because a shift by 64 is undefined; the callers pass only 7 and 45.
uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

// Stream numbers within one direction; stream_count is how many each direction uses, so direction
// d takes streams 3d to 3d+2.
enum FaultStream { stream_ber, stream_drop, stream_burst, stream_count };

// Clean data bits before the next flip: geometric with parameter `rate`.
uint64_t draw_clean_bits(Rng& rng, double rate) {
    // UINT64_MAX stands for never: apply_bit_errors neither reaches it nor counts it down. A rate
    // of 1 leaves no clean bit between flips.
    if (rate <= 0) return UINT64_MAX;
    if (rate >= 1) return 0;
    double u = 1.0 - rng_unit(rng);  // (0, 1], so the logarithm is finite
    // Inverse transform of a uniform draw. Example: rate 0.5 and u 0.3 give log 0.3 / log 0.5 =
    // 1.74, floor 1, so one clean bit and then a flip.
    double gap = std::floor(std::log(u) / std::log1p(-rate));
    // Gaps too large for the cast, from very small rates, become the same never as a zero rate.
    return gap >= 9e18 ? UINT64_MAX : static_cast<uint64_t>(gap);
}

bool in_burst(const Line& line, uint64_t offset) {
    for (const Burst& burst : line.faults.bursts) {
        // Half-open range [at, at + length), tested as a difference so at + length is never
        // formed.
        if (offset >= burst.at && offset - burst.at < burst.length) return true;
    }
    return false;
}

// Flips the data bits the error process hits in `value` (bit 0 is the first
// on the wire); returns how many.
unsigned apply_bit_errors(Line& line, uint8_t& value) {
    unsigned flips = 0;
    unsigned bit = 0;
    // The gap crosses byte boundaries. While the next flip falls inside the 8 - bit bits left, the
    // loop skips the clean bits, flips one and draws a new gap. Example: clean_bits 3 at bit 0
    // flips bit 3. A new gap of 10 exceeds the 4 bits left, so 6 remain for the next byte.
    while (line.clean_bits < 8 - bit) {
        bit += static_cast<unsigned>(line.clean_bits);
        value = static_cast<uint8_t>(value ^ (1u << bit));
        ++flips;
        ++bit;
        line.clean_bits = draw_clean_bits(line.ber_rng, line.faults.bit_error_rate);
    }
    if (line.clean_bits != UINT64_MAX) line.clean_bits -= 8 - bit;
    return flips;
}

// Arrival time of the next byte put on the line at `now_ns`.
int64_t schedule(Line& line, int64_t now_ns) {
    // A byte starts once it is written and the previous byte is done. free_ns stays a double so
    // fractional character times do not round away over many bytes. Arrival is the end of the
    // character, rounded up, plus latency.
    double start = std::max(static_cast<double>(now_ns), line.free_ns);
    line.free_ns = start + line.byte_ns;
    return static_cast<int64_t>(std::ceil(line.free_ns)) + line.latency_ns;
}

}  // namespace

void rng_seed(Rng& rng, uint64_t seed, uint64_t stream) {
    // Without the + 1, stream 0 would leave the seed unchanged.
    uint64_t state = seed ^ (0xD1B54A32D192ED03ULL * (stream + 1));
    for (uint64_t& word : rng.s) word = splitmix64(state);
}

uint64_t rng_next(Rng& rng) {
    uint64_t* s = rng.s;
    // The output is taken from s[1] before the words are stepped.
    uint64_t result = rotl(s[1] * 5, 7) * 9;
    uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = rotl(s[3], 45);
    return result;
}

// Keeps the top 53 bits and scales by 2^-53, so every result is exact in a double and below 1.
double rng_unit(Rng& rng) { return static_cast<double>(rng_next(rng) >> 11) * 0x1.0p-53; }

void line_init(Line& line, const FaultSpec& faults, uint32_t baud, uint64_t seed, int direction) {
    // Starting from a fresh Line drops the queue, counts and timing of any earlier use.
    line = Line{};
    line.faults = faults;
    // Ten bits per 8N1 character. At 115200 baud that is about 86,806 ns a byte.
    line.byte_ns = baud == 0 ? 0.0 : 1e10 / baud;
    line.latency_ns = static_cast<int64_t>(std::llround(faults.latency_ms * 1e6));
    // Enough for a UART-sized transmit buffer plus every byte in flight
    // during the latency, so that latency does not lower the throughput
    // (up to 8 MiB in flight).
    double bytes_per_s = baud == 0 ? 0.0 : baud / 10.0;
    // Example: 115200 baud with 50 ms latency adds 11520 × 0.05 × 2 = 1152 bytes, for a capacity
    // of 5248.
    line.capacity = 4096 + static_cast<size_t>(2 * bytes_per_s * faults.latency_ms / 1000);
    if (baud == 0) line.capacity = faults.latency_ms > 0 ? (1u << 20) : (1u << 16);
    line.capacity = std::min<size_t>(line.capacity, 8u << 20);
    // Each direction gets its own block of three streams, so the same seed gives the two
    // directions different faults.
    uint64_t first = static_cast<uint64_t>(direction) * stream_count;
    rng_seed(line.ber_rng, seed, first + stream_ber);
    rng_seed(line.drop_rng, seed, first + stream_drop);
    rng_seed(line.burst_rng, seed, first + stream_burst);
    // The first gap is drawn before any byte, so the first flip can land on bit 0 of byte 0.
    line.clean_bits = draw_clean_bits(line.ber_rng, faults.bit_error_rate);
}

// Example: capacity 5248 sets the threshold at 1024, because 5248 / 4 = 1312 is larger, so room
// below 1024 reports 0.
size_t line_room(const Line& line) {
    size_t held = line.queue.size();
    size_t room = held >= line.capacity ? 0 : line.capacity - held;
    // Reading a few bytes at a time would only cost system calls.
    return room >= std::min<size_t>(line.capacity / 4, 1024) ? room : 0;
}

// Each byte goes through the same order: burst, then bit errors on the result, then the drop draw.
// Every stream therefore advances the same way whatever befalls earlier bytes.
void line_take(Line& line, const uint8_t* data, size_t count, int64_t now_ns) {
    for (size_t i = 0; i < count; ++i) {
        uint64_t offset = line.counts.bytes_in++;
        uint8_t value = data[i];
        if (!line.faults.bursts.empty() && in_burst(line, offset)) {
            value = static_cast<uint8_t>(rng_next(line.burst_rng));
            ++line.counts.burst_bytes;
        }
        unsigned flips = apply_bit_errors(line, value);
        // Drawn for every byte while drop_rate is positive, dropped or not, so later draws stay
        // tied to their offsets.
        bool dropped = line.faults.drop_rate > 0 && rng_unit(line.drop_rng) < line.faults.drop_rate;
        // Scheduled even when dropped: a lost byte still takes its character time on the line.
        int64_t arrival = schedule(line, now_ns);
        // Compared with the sent byte, so a burst that happens to reproduce it is not recorded.
        if (line.record_faults && (dropped || value != data[i])) {
            line.faults_seen.push_back({offset, data[i], value, dropped});
        }
        if (dropped) {
            ++line.counts.bytes_dropped;
            continue;
        }
        // Flips in dropped bytes are left out of the counts, as LineCounts says.
        line.counts.bit_flips += flips;
        if (flips != 0) ++line.counts.bytes_corrupted;
        line.queue.push_back({arrival, value});
    }
}

// Arrival times never decrease, because free_ns only grows and latency is fixed, so the first byte
// not yet due ends the scan.
size_t line_due(const Line& line, int64_t now_ns, uint8_t* out, size_t max) {
    size_t count = 0;
    for (auto it = line.queue.begin(); it != line.queue.end() && count < max; ++it) {
        if (it->arrival_ns > now_ns) break;
        out[count++] = it->value;
    }
    return count;
}

void line_delivered(Line& line, size_t count, int64_t now_ns) {
    // count must be at most what line_due last returned for this queue; erase past the end is
    // undefined.
    line.queue.erase(line.queue.begin(), line.queue.begin() + static_cast<std::ptrdiff_t>(count));
    line.counts.bytes_out += count;
    // Recorded for line_next_wake, which spaces handovers at least grain_ns apart.
    line.last_delivery_ns = now_ns;
}

int64_t line_next_wake(const Line& line, int64_t grain_ns) {
    // While the receiver is full, only a delivery can help, so no time-based wake is asked for.
    if (line.queue.empty() || line.receiver_full) return INT64_MAX;
    // last_delivery_ns starts at INT64_MIN / 2, so adding grain_ns cannot overflow. Example: grain
    // 1 ms, last handover at 10 ms, first byte due at 10.1 ms: the wake is at 11 ms.
    return std::max(line.queue.front().arrival_ns, line.last_delivery_ns + grain_ns);
}
