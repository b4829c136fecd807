// The Windows host: its waits on event handles and on the clock, and the
// user break through a console of the test's own.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "platform/host.h"

namespace {

constexpr int64_t MS = 1000000;
constexpr int64_t FAR_OFF = 60000 * MS;

struct Event {
    HANDLE handle = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ~Event() { CloseHandle(handle); }
    HostWatch watch(unsigned want) const {
        return HostWatch{reinterpret_cast<intptr_t>(handle), want, 0xFF};
    }
};

TEST(WindowsHost, ClockNeverGoesBack) {
    int64_t last = host_now_ns();
    for (int i = 0; i < 100000; ++i) {
        const int64_t now = host_now_ns();
        ASSERT_GE(now, last);
        last = now;
    }
}

// The system's timer counts in whole milliseconds, coarser still on a busy
// machine: deadlines between its steps must not end a wait early.
TEST(WindowsHost, WaitWithoutHandlesEndsAtItsDeadlineNotBefore) {
    for (int64_t after :
         {int64_t{0}, int64_t{1}, MS / 2, MS, MS + 1, 3 * MS / 2, 16 * MS, 31 * MS}) {
        const int64_t deadline = host_now_ns() + after;
        EXPECT_EQ(host_wait(nullptr, 0, deadline), 0) << after << " ns";
        EXPECT_GE(host_now_ns(), deadline) << after << " ns";
    }
}

TEST(WindowsHost, DeadlineInThePastReturnsAtOnceWithNothingSeen) {
    Event quiet;
    HostWatch watch = quiet.watch(HOST_READABLE);
    EXPECT_EQ(host_wait(&watch, 1, host_now_ns() - MS), 0);
    EXPECT_EQ(watch.seen, 0u);
}

TEST(WindowsHost, EventSetByAnotherThreadEndsTheWaitWithWhatWasWanted) {
    Event quiet, set;
    HostWatch watches[] = {quiet.watch(HOST_READABLE), set.watch(HOST_READABLE | HOST_WRITABLE)};
    std::thread setter([&] { SetEvent(set.handle); });
    const int seen = host_wait(watches, 2, host_now_ns() + FAR_OFF);
    setter.join();
    EXPECT_EQ(seen, 1);
    EXPECT_EQ(watches[0].seen, 0u);
    EXPECT_EQ(watches[1].seen, HOST_READABLE | HOST_WRITABLE);
}

TEST(WindowsHost, EveryHandleThatIsSignalledIsReported) {
    Event first, second, quiet;
    SetEvent(first.handle);
    SetEvent(second.handle);
    HostWatch watches[] = {first.watch(HOST_READABLE), quiet.watch(HOST_READABLE),
                           second.watch(HOST_WRITABLE)};
    EXPECT_EQ(host_wait(watches, 3, host_now_ns() + FAR_OFF), 2);
    EXPECT_EQ(watches[0].seen, HOST_READABLE);
    EXPECT_EQ(watches[1].seen, 0u);
    EXPECT_EQ(watches[2].seen, HOST_WRITABLE);
}

// A closed handle's value is given to the next one made (the host's own
// break event among them), so the handle that is none is one never made.
TEST(WindowsHost, HandleThatIsNoHandleIsSeenAsFailed) {
    Event quiet;
    HostWatch watches[] = {quiet.watch(HOST_READABLE),
                           HostWatch{intptr_t{0x7FFFFFF0}, HOST_READABLE, 0xFF}};
    EXPECT_EQ(host_wait(watches, 2, host_now_ns() + FAR_OFF), 1);
    EXPECT_EQ(watches[0].seen, 0u);
    EXPECT_EQ(watches[1].seen, HOST_FAILED);
}

std::atomic<int> breaks{0};
void count_break() { ++breaks; }

// A console of the test's own, so that the Ctrl-C it makes reaches no other
// program: the console handler's thread runs the break routine and ends
// the wait.
class WindowsBreak : public testing::Test {
protected:
    static void SetUpTestSuite() {
        FreeConsole();
        ASSERT_NE(AllocConsole(), 0) << GetLastError();
        host_breaks_catch(count_break);
    }
    static void TearDownTestSuite() { host_breaks_release(); }
    void SetUp() override { breaks = 0; }

    // Ctrl-C, once the handler has seen it.
    static void press() {
        ASSERT_NE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0), 0) << GetLastError();
        while (breaks.load() == 0) Sleep(1);
    }
};

// Wine makes no Ctrl-Break (GenerateConsoleCtrlEvent refuses it); it takes
// the handler's path of Ctrl-C.
TEST_F(WindowsBreak, CtrlCEndsAWaitOnce) {
    Event quiet;
    HostWatch watch = quiet.watch(HOST_READABLE);
    std::thread presser([] { press(); });
    EXPECT_EQ(host_wait(&watch, 1, host_now_ns() + FAR_OFF), -1);
    presser.join();
    EXPECT_EQ(breaks.load(), 1);
    // Seen once: the next wait runs to its deadline.
    EXPECT_EQ(host_wait(&watch, 1, host_now_ns() + MS), 0);
}

TEST_F(WindowsBreak, BreakWhileHeldEndsTheNextWaitAtOnce) {
    host_breaks_hold();
    press();
    EXPECT_EQ(host_wait(nullptr, 0, host_now_ns() + FAR_OFF), -1);
    host_breaks_let_in();
    EXPECT_EQ(breaks.load(), 1);
}

}  // namespace
