/*
 * Turns the simulator's command line into LineOptions. options_parse walks argv, checks each
 * --name against a fixed list and takes its value from after '=' or from the next argument.
 * apply_option then parses that value with range checks and stores it. Fault options without a
 * suffix set both directions, and -ab or -ba set one. Parsing stops at the first bad argument with
 * a message in `error`, and options_usage supplies the help text.
 */
#include "tools/linesim_options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

// Lists the same option names that known_option accepts, plus --help.
const char usage_text[] =
    "Usage: karven_linesim [OPTION]...\n"
    "Stands in for a null-modem cable between two pseudo-terminals, A and B.\n"
    "Prints \"A <path>\" and \"B <path>\" on standard output, then moves bytes\n"
    "both ways until SIGTERM, SIGINT or SIGHUP, and prints the counts on\n"
    "standard error.\n"
    "\n"
    "Line:\n"
    "  --baud N          line rate in bits a second, 8N1: N/10 bytes a second\n"
    "                    (default 115200); 0 = as fast as possible\n"
    "  --link-a PATH     make PATH a symlink to side A's terminal (removed at exit)\n"
    "  --link-b PATH     the same for side B\n"
    "  --grain-us N      hand bytes over in groups of at most N microseconds of\n"
    "                    line time (default 1000, 50 to 1000)\n"
    "\n"
    "Faults (-ab: from A to B, -ba: from B to A, no suffix: both ways):\n"
    "  --seed S          seed of every fault (default 1); the same seed gives\n"
    "                    the same faults at the same byte offsets\n"
    "  --ber-ab X        bit error rate: each data bit flips with probability X\n"
    "  --ber-ba X, --ber X\n"
    "  --drop-ab P       each byte is lost with probability P (it still takes\n"
    "  --drop-ba P, --drop P   its time on the line)\n"
    "  --burst-ab AT:LEN noise burst: LEN bytes from byte offset AT of that\n"
    "  --burst-ba AT:LEN direction's stream are replaced with random bytes\n"
    "                    (may be given more than once)\n"
    "  --latency-ab MS   one-way latency in milliseconds (may be fractional)\n"
    "  --latency-ba MS, --latency MS\n"
    "\n"
    "Ending and reporting:\n"
    "  --max-seconds N   end by itself after N seconds (safety stop)\n"
    "  --stats FILE      at exit, write the counts to FILE as key=value lines\n"
    "  --trace FILE      write every group of bytes handed over to FILE: the\n"
    "                    time in milliseconds, the direction and the bytes in hex;\n"
    "                    and every byte lost or changed on the line: the time,\n"
    "                    the direction, \"dropped\" or \"damaged\", its offset in\n"
    "                    that direction's stream, the byte sent and (damaged)\n"
    "                    the byte delivered\n"
    "  --help            show this text\n"
    "\n"
    "Exit status: 0 after a signal or --max-seconds, 1 if the terminals cannot\n"
    "be made or fail, 2 for a wrong command line.\n";

// The whole text must be read. Empty text, trailing characters, range errors, infinities and NaN
// all fail before the closed range [low, high] is checked.
bool parse_double(const char* text, double low, double high, double& out) {
    char* end = nullptr;
    errno = 0;
    double value = std::strtod(text, &end);
    if (end == text || *end != '\0' || errno != 0 || !std::isfinite(value)) return false;
    if (value < low || value > high) return false;
    out = value;
    return true;
}

bool parse_u64(const char* text, uint64_t high, uint64_t& out) {
    // strtoull would also skip leading blanks and take a '+', so ' 5' and '+5' are refused here as
    // well.
    if (*text < '0' || *text > '9') return false;  // strtoull accepts "-1"
    char* end = nullptr;
    errno = 0;
    unsigned long long value = std::strtoull(text, &end, 10);
    // Values beyond unsigned long long set ERANGE, and `high` bounds the rest.
    if (*end != '\0' || errno != 0 || value > high) return false;
    out = value;
    return true;
}

// Splits at the first colon; both halves must be plain decimal numbers up to UINT64_MAX / 2, and
// the length must be nonzero. Example: '1000:64' gives at 1000, length 64; '1000:0' fails.
bool parse_burst(const char* text, Burst& out) {
    const char* colon = std::strchr(text, ':');
    if (colon == nullptr) return false;
    // Copied so the start number ends in a NUL for parse_u64, while the length is read in place.
    std::string at(text, colon);
    uint64_t start = 0;
    uint64_t length = 0;
    if (!parse_u64(at.c_str(), UINT64_MAX / 2, start)) return false;
    if (!parse_u64(colon + 1, UINT64_MAX / 2, length) || length == 0) return false;
    out = {start, length};
    return true;
}

// Which directions a fault option names: "-ab", "-ba" or neither (both).
struct Target {
    bool ab;
    bool ba;
};

// Matches `base` exactly (both directions), or `base` followed by a three-character suffix that
// must be -ab or -ba. Example: '--ber-ba' with base '--ber' sets {false, true}. '--berxab' has the
// right length but fails on its suffix, and '--drop' does not match '--ber'.
bool split_direction(std::string_view name, std::string_view base, Target& target) {
    if (name == base) {
        target = {true, true};
    } else if (name.size() == base.size() + 3 && name.substr(0, base.size()) == base) {
        std::string_view suffix = name.substr(base.size());
        if (suffix == "-ab") {
            target = {true, false};
        } else if (suffix == "-ba") {
            target = {false, true};
        } else {
            return false;
        }
    } else {
        return false;
    }
    return true;
}

// Checked before a value is taken, so a misspelt option is reported as unknown rather than as
// lacking a value.
bool known_option(std::string_view name) {
    static const char* const names[] = {
        "--baud",        "--seed",     "--link-a",   "--link-b",  "--stats",
        "--max-seconds", "--grain-us", "--ber",      "--ber-ab",  "--ber-ba",
        "--drop",        "--drop-ab",  "--drop-ba",  "--latency", "--latency-ab",
        "--latency-ba",  "--burst-ab", "--burst-ba", "--trace"};
    for (const char* known : names) {
        if (name == known) return true;
    }
    return false;
}

// One option with its value; false with `error` set when either is wrong.
bool apply_option(std::string_view name, const char* value, LineOptions& o, std::string& error) {
    // Each branch sets `ok`; names that reach no branch stay ok, but known_option lets only names
    // with a branch get here.
    Target t{};
    uint64_t whole = 0;
    double real = 0;
    bool ok = true;
    if (name == "--baud") {
        // 0 is accepted and means unthrottled; the ceiling is ten million bits a second.
        ok = parse_u64(value, 10000000, whole);
        o.baud = static_cast<uint32_t>(whole);
    } else if (name == "--seed") {
        ok = parse_u64(value, UINT64_MAX, o.seed);
    } else if (name == "--link-a" || name == "--link-b" || name == "--stats" || name == "--trace") {
        ok = *value != '\0';
        std::string& path = name == "--link-a"   ? o.link_a
                            : name == "--link-b" ? o.link_b
                            : name == "--stats"  ? o.stats_file
                                                 : o.trace_file;
        path = value;
    } else if (name == "--max-seconds") {
        // Zero is refused because it already means run until a signal.
        ok = parse_double(value, 0, 1e9, o.max_seconds) && o.max_seconds > 0;
    } else if (name == "--grain-us") {
        // Accepted range 50 to 1000 microseconds, as the usage text says.
        ok = parse_u64(value, 1000, whole) && whole >= 50;
        o.grain_us = static_cast<uint32_t>(whole);
    } else if (split_direction(name, "--ber", t) || split_direction(name, "--drop", t)) {
        ok = parse_double(value, 0, 1, real);
        // A pointer to member chooses the field, so one pair of assignments serves both options.
        double FaultSpec::*field =
            name.starts_with("--ber") ? &FaultSpec::bit_error_rate : &FaultSpec::drop_rate;
        if (t.ab) o.ab.*field = real;
        if (t.ba) o.ba.*field = real;
    } else if (split_direction(name, "--latency", t)) {
        // Up to 600,000 ms, ten minutes, and fractions allowed.
        ok = parse_double(value, 0, 600000, real);
        if (t.ab) o.ab.latency_ms = real;
        if (t.ba) o.ba.latency_ms = real;
    } else if (name == "--burst-ab" || name == "--burst-ba") {
        Burst burst;
        ok = parse_burst(value, burst);
        (name == "--burst-ab" ? o.ab : o.ba).bursts.push_back(burst);
    }
    // Example: '--baud x' gives "bad value 'x' for --baud".
    if (!ok) error = "bad value '" + std::string(value) + "' for " + std::string(name);
    return ok;
}

}  // namespace

// Starts at 1 to skip the program name; `out` keeps its defaults for every option not given.
ParseResult options_parse(int argc, char** argv, LineOptions& out, std::string& error) {
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        // Help wins at once, whatever came before it or follows it.
        if (arg == "--help" || arg == "-h") return ParseResult::help;
        // Any argument not starting with "--" ends parsing, including single-dash forms other than
        // -h.
        if (!arg.starts_with("--")) {
            error = "unexpected argument '" + std::string(arg) + "'";
            return ParseResult::error;
        }
        size_t equals = arg.find('=');
        // With no '=', substr up to npos takes the whole argument as the name.
        std::string name(arg.substr(0, equals));
        const char* value = nullptr;
        if (!known_option(name)) {
            error = "unknown option '" + name + "'";
            return ParseResult::error;
        }
        if (equals != std::string_view::npos) {
            // The value points into argv just after '=', so '--seed=' gives an empty value, which
            // the parsers refuse.
            value = argv[i] + equals + 1;
        } else if (i + 1 < argc) {
            // The next argument is taken even if it starts with "--". Example: '--seed --baud'
            // uses '--baud' as the seed, which then fails to parse.
            value = argv[++i];
        } else {
            error = "option '" + name + "' needs a value";
            return ParseResult::error;
        }
        if (!apply_option(name, value, out, error)) return ParseResult::error;
    }
    return ParseResult::run;
}

// Returns a static string, valid for the whole run.
const char* options_usage() { return usage_text; }
