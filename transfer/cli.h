// The command line: KARVEN <mode><port> <file>, as in "karven R1 REPORT.TXT"
// or "karven s(3F8:4) report.txt". Two arguments follow the program name;
// any further ones are ignored. argc and argv are main's own.
#pragma once

#include <cstdint>

#include "common/status.h"

// Argument 2 with its letters a..z upper-cased in place (the same storage);
// null when there are fewer than two arguments. The name is not checked
// further: an unusable one fails in the file service.
char* parse_file_name(int argc, char** argv);

// 'S' or 'R' from the first character of argument 1, which is ANDed with 5Fh
// and stored back (so s and r are accepted); 0 for any other letter or when
// there are fewer than two arguments.
char parse_mode(int argc, char** argv);

// The PortSpec from the rest of argument 1; 0 when it is not valid or there
// are fewer than two arguments.
// - A digit 1..4 is COM1..COM4; what follows it is ignored (R12 is COM1).
// - "-" is the line on standard input and output (PORT_STANDARD_STREAMS).
// - "(" base ":" irq, both in hexadecimal as scanf's %x reads them, gives
//   (irq << 12) | base; the closing ")" is not looked for. A missing number,
//   any character other than ":" directly after the base, a base above FFFh
//   or an IRQ above Fh (which the PortSpec cannot hold; they would name
//   another port) and a base of 0 (no UART lives there) give 0. A result of
//   1..4, as from (2:0), selects that COM port.
PortSpec parse_port(int argc, char** argv);

// `karven --help` and `karven --version` (that one argument alone): the usage
// with the ports, the environment and the exit codes, or "karven VERSION",
// on standard output. true when it answered one of them (the program then
// ends with 0); false for every other command line, which is left alone.
bool answer_help_or_version(int argc, char** argv);

// The version line and the usage text, each through tty_line.
void usage();

// Checks the command line and, when it is good, fills in the file name (in
// argv's storage, upper-cased), the mode letter and the port. Returns 0, or
// the exit code for a bad command line after printing the usage text:
// 1 with fewer than two arguments, 8 for a bad mode letter or port (checked
// in that order).
ResultCode check_command_line(int argc, char** argv, char** file_name, char* mode, PortSpec* port);

// Writes text and then CR LF to standard error, as teletype output does; CR
// and LF inside text act the same way. Returns 0.
uint16_t tty_line(const char* text);
