// Command line of karven_linesim, the null-modem line simulator.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A noise burst: `length` bytes starting at byte offset `at` of one
// direction's stream (counted from 0, over the bytes its sender wrote) are
// replaced with random bytes.
struct Burst {
    uint64_t at = 0;
    uint64_t length = 0;
};

// The faults of one direction of the line.
struct FaultSpec {
    double bit_error_rate = 0;  // probability that a data bit arrives flipped
    double drop_rate = 0;       // probability that a byte never arrives
    double latency_ms = 0;      // one-way delay added to every byte
    std::vector<Burst> bursts;
};

struct LineOptions {
    uint32_t baud = 115200;  // bits a second, 8N1; 0 = unthrottled
    uint64_t seed = 1;
    FaultSpec ab;        // A's output towards B's input
    FaultSpec ba;        // B's output towards A's input
    std::string link_a;  // symlink to side A's terminal, empty = none
    std::string link_b;
    std::string stats_file;    // key=value counts written at exit, empty = none
    std::string trace_file;    // every handover with its time, empty = none
    double max_seconds = 0;    // 0 = run until a signal
    uint32_t grain_us = 1000;  // coarsest group of bytes handed over at once
};

enum class ParseResult { run, help, error };

// Reads argv[1..argc-1] into `out` (which starts from its defaults). Options
// take their value as the next argument or after '='. On `error`, `error`
// says which argument is wrong and why.
ParseResult options_parse(int argc, char** argv, LineOptions& out, std::string& error);

// The --help text.
const char* options_usage();
