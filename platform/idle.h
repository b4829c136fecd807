// The idle wait and the clocks. Linked from the POSIX backend in the
// programs and from the fake port (virtual clock) in the tests.
#pragma once

#include <cstdint>

// Blocks until a byte arrives on the open port, the port can take output,
// the next timer tick is due or a signal arrives; then runs the receive
// handler for each byte read and the tick handler for each tick due. With no
// port open it waits for the next tick only. Every wait loop calls it when it
// has nothing to do.
void cpu_idle();

// Whole seconds since an arbitrary start, from a clock that never jumps.
uint32_t seconds_clock();
