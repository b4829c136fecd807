// The exchange log: with KARVEN_LOG=FILE in the environment, one line per
// event is appended to FILE, so a transfer that stalls or fails can be read
// back afterwards ("what went over the line?"). Without the variable
// nothing is written and every call costs a test of one flag.
#pragma once

// Opens the log named by KARVEN_LOG, if any, for the side ('S' or 'R').
// A log that cannot be opened is reported once on standard error and the
// transfer goes on without it.
void log_start(char side);

// Whether a log is being written.
bool log_on();

// One line: seconds since log_start (millisecond resolution), the side and
// the text.
[[gnu::format(printf, 1, 2)]] void log_event(const char* format, ...);

// Closes the log (the lines are written as they come; this only lets go).
void log_stop();
