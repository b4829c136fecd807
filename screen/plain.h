// Plain lines on standard error: what the screen would have shown, when it
// is not drawn (standard output is not a terminal, a background job, a
// terminal without cursor addressing or too small), and the line that
// states the outcome of every run. "karven: " and the text, no control
// sequences.
#pragma once

#include <cstdint>
#include <string>

#include "common/status.h"

// The plain line for a screen event (the message window's texts whole,
// with the names they concern; the start of the transfer; progress at most
// every PLAIN_PROGRESS_SECONDS). screen() calls it for every event while
// the screen is not drawn.
void plain_event(uint16_t event, const TransferStatus* status);

constexpr int PLAIN_PROGRESS_SECONDS = 10;
// A wait (SCREEN_WAITING) is said when it begins, with what it waits for and
// where, and then once every PLAIN_WAITING_SECONDS with how long so far.
constexpr int PLAIN_WAITING_SECONDS = 30;

// A span of whole seconds as a person reads it: "45 s", "2 min 5 s",
// "1 h 3 min".
std::string time_spent(int64_t seconds);

// While held, plain lines are dropped: standard error is the line itself
// (a board's console), which must carry nothing but the protocol while the
// port is open. The outcome is said once the hold ends.
void plain_hold(bool held);

// One line, printf-style, as "karven: " + text. Control bytes in the text
// (from a file name) are shown as '?'.
[[gnu::format(printf, 1, 2)]] void plain_line(const char* format, ...);

// A count with its thousands grouped: 11100 as "11,100".
std::string grouped(uint64_t value);

// The line's speed for the start line and the share of the line a rate is
// (0: not known, and then neither is shown); bits_per_character is what one
// byte takes on the line (10 for 8N1).
void plain_line_speed(uint32_t bits_per_second, uint8_t bits_per_character);
// " (96% of the line)" for a rate of bytes a second, or "" when the line's
// speed is not known or the rate is more than the line carries.
std::string line_share(uint64_t bytes_per_second);
