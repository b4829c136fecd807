// The exchange log: with KARVEN_LOG=FILE in the environment, one line per
// event is appended to FILE, so a transfer that stalls or fails can be read
// back afterwards ("what went over the line?"). Without the variable
// nothing is written and every call costs a test of one flag.
#pragma once

// Opens the log named by KARVEN_LOG, if any, for the side ('S' or 'R'), and
// begins the run with a line of its own, so that runs appended to one file
// stand apart: the date and time, the version, the command line (as
// log_command_line kept it) and run, what the caller adds (the port and its
// device). A log that cannot be opened is reported once on standard error
// and the transfer goes on without it.
void log_start(char side, const char* run = "");

// Keeps the command line as typed, for the line that begins the run (the
// arguments are changed in place later: the name is upper-cased).
void log_command_line(int argc, char** argv);

// Whether a log is being written.
bool log_on();

// One line: seconds since log_start (millisecond resolution), the side and
// the text.
[[gnu::format(printf, 1, 2)]] void log_event(const char* format, ...);

// Closes the log (the lines are written as they come; this only lets go).
void log_stop();
