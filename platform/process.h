// Settings of the process itself.
#pragma once

// Writing past the file size limit (RLIMIT_FSIZE) fails the write with EFBIG
// instead of ending the program with SIGXFSZ, so a receive that hits the
// limit ends in order and removes its partial file.
void file_limit_is_an_error();

// Started as a background job of a terminal (standard error is a terminal
// whose foreground job is another), the plain lines on standard error must
// not stop the program (SIGTTOU, with the terminal's TOSTOP set): the
// signal is ignored from here on. The screen is never drawn then.
void keep_running_in_background();

// Standard input, output and error that were closed when the program
// started are opened on the null device, so that no file the program opens
// takes their numbers: a plain line written to a closed standard error
// would otherwise land in the received file.
void standard_streams_kept_open();
