// Speeds people type, as the log shows them: a pseudo-terminal takes any
// speed termios2 gives it, the standard ones and a custom one alike.
#include <asm/termbits.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/log.h"
#include "serial/com.h"
#include "tests/support/pseudo_terminal.h"
#include "tests/support/recording_screen.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(LineSpeed, TheLogShowsAnySpeedAsStty) {
    TempDir dir("karven-speed");
    const std::string log = dir.path() + "/log";
    setenv("KARVEN_LOG", log.c_str(), 1);
    screen_calls().clear();
    std::vector<uint8_t> ring(RING_SIZE);
    // 123456 matches no standard rate, so it reaches the pseudo-terminal only as a custom speed
    // through termios2.
    for (unsigned speed : {921600u, 1000000u, 3000000u, 123456u}) {
        SCOPED_TRACE(speed);
        // A fresh pseudo-terminal each round, so no speed set in an earlier round carries over.
        const PseudoTerminal pty;
        ASSERT_TRUE(pty.ok()) << "no pseudo-terminal";
        const std::string& slave = pty.slave;
        const int fd = pty.open_slave();
        termios2 t{};
        ASSERT_EQ(ioctl(fd, TCGETS2, &t), 0);
        // Clearing CBAUD and setting BOTHER makes the kernel take c_ispeed and c_ospeed as plain
        // numbers, such as 123456, rather than a Bxxx code.
        t.c_cflag = (t.c_cflag & ~tcflag_t(CBAUD)) | BOTHER;
        t.c_ospeed = t.c_ispeed = speed;
        ASSERT_EQ(ioctl(fd, TCSETS2, &t), 0);
        setenv("KARVEN_COM1", slave.c_str(), 1);
        // The log is started before com_open, since the device and speed line is looked for among
        // what opening the port writes.
        log_start('S');
        ASSERT_EQ(com_open(1, ring.data()), 0) << com_error();
        com_close(1);
        log_stop();
        close(fd);
        const std::string logged = read_file(log);
        // For 123456 the log must hold "<slave>, 123456 cs": the exact number, not a nearby
        // standard rate.
        EXPECT_NE(logged.find(slave + ", " + std::to_string(speed) + " cs"), std::string::npos)
            << logged;
    }
    unsetenv("KARVEN_COM1");
    unsetenv("KARVEN_LOG");
}

}  // namespace
