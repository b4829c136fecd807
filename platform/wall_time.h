// The wall clock, for the one place that says when something happened in the
// calendar (the line that begins a run in the log); every duration comes
// from the host's monotonic clock instead (platform/host.h).
#pragma once

#include <cstddef>

// The local date, time and offset from UTC, "2026-12-13 21:12:07 +0100",
// into text (size bytes, the terminating zero included; 32 are enough).
// "?" when the system cannot tell.
void wall_time_text(char* text, std::size_t size);
