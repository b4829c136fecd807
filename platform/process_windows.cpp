#include "platform/process.h"

// Windows has no file size limit of the process that ends it with a signal:
// a write past what the disk takes fails as a write, which the file service
// reports, so there is nothing to turn into an error.
void file_limit_is_an_error() {}

// A console has no job control: a program started in the background
// (start /b) writes to the console like any other and is never stopped for
// it, so there is nothing to ignore.
void keep_running_in_background() {}

// Files are handles of their own on Windows: none can take the number of a
// standard stream that was closed, so there is nothing to fill in.
void standard_streams_kept_open() {}
