// The user break on Linux: SIGINT stands for Ctrl-C (DOS INT 23h), SIGTERM
// and SIGHUP for Ctrl-Break (INT 1Bh). Each runs break_handler, so a break
// stops the transfer in order instead of ending the program.
#pragma once

// SIGINT runs break_handler from now until the program ends; SIGTERM and
// SIGHUP until breaks_release(). No SA_RESTART: a break interrupts the idle
// wait's poll at once. A signal that is ignored when this runs (as nohup or
// a service manager leaves it) stays ignored.
void breaks_catch();
// SIGTERM and SIGHUP back to what they did before breaks_catch().
void breaks_release();

// Writing past the file size limit (RLIMIT_FSIZE) fails the write with EFBIG
// instead of ending the program with SIGXFSZ, so a receive that hits the
// limit ends in order and removes its partial file.
void file_limit_is_an_error();
