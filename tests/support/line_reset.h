// The line layer and the screen as at the start of a run, for tests that
// drive a real port through the line layer (the fake port's own reset,
// fake_port_reset, does the same on the virtual clock): nothing drawn on the
// terminal, no screen calls or notices recorded, no break, no countdown, and no break
// remembered from an earlier case.
#pragma once

#include "platform/video.h"
#include "serial/com.h"
#include "tests/support/recording_screen.h"

inline void line_reset() {
    video_use_terminal(false);
    screen_calls().clear();
    screen_notices().clear();
    abort_flag.store(0);
    timer_ticks.store(0);
    breaks_forget();
}
