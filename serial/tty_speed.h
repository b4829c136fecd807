// The speed of a tty's line in bits a second, read with termios2.
#pragma once

#include <cstdint>

// 0 when the device cannot tell.
uint32_t tty_speed_of(int fd);
