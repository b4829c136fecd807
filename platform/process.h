// Settings of the process itself.
#pragma once

// Writing past the file size limit (RLIMIT_FSIZE) fails the write with EFBIG
// instead of ending the program with SIGXFSZ, so a receive that hits the
// limit ends in order and removes its partial file.
void file_limit_is_an_error();
