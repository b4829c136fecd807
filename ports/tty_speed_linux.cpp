// The line's speed as the kernel holds it, any speed included (921600,
// 3000000, or a custom one set with termios2). Its own file because the
// kernel's termios2 header cannot stand beside the C library's termios.h.
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include "ports/tty_extras.h"

uint32_t tty_speed_of(int fd) {
    termios2 t{};
    if (ioctl(fd, TCGETS2, &t) != 0) return 0;
    return uint32_t(t.c_ospeed);
}
