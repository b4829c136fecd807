// A port case that runs the line layer in the test's own process against a
// server (or caller) in a thread: nothing drawn, nothing left over from the
// case before, and an alarm that ends the program where a case would hang.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include "platform/video.h"
#include "serial/com.h"
#include "tests/support/recording_screen.h"

inline void in_process_case_begin(unsigned alarm_seconds) {
    alarm(alarm_seconds);
    video_use_terminal(false);
    screen_calls().clear();
    screen_notices().clear();
    abort_flag.store(0);
    timer_ticks.store(0);
    breaks_forget();
}

// The port on COM1 closed and forgotten, the alarm off.
inline void in_process_case_end() {
    com_close(1);
    unsetenv("KARVEN_COM1");
    abort_flag.store(0);
    alarm(0);
}
