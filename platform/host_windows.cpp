#include <windows.h>

#include <atomic>

#include "platform/host.h"

namespace {

std::atomic<void (*)()> break_routine{nullptr};
// Closing the console window, logging off and shutting down are caught
// until host_breaks_release; Ctrl-C and Ctrl-Break for good.
std::atomic<bool> ends_caught{false};
bool handler_installed = false;

// Set by the console handler and left set until a wait sees it, so a break
// that comes while the caller gets ready for its wait ends that wait at once.
HANDLE break_event() {
    static const HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return event;
}

int64_t counter_frequency() {
    static const int64_t frequency = [] {
        LARGE_INTEGER f{};
        QueryPerformanceFrequency(&f);
        return int64_t{f.QuadPart};
    }();
    return frequency;
}

// Runs in a thread of its own that the system starts for each event.
BOOL WINAPI on_console_event(DWORD event) {
    const bool end_request =
        event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && !end_request) return FALSE;
    if (end_request && !ends_caught.load()) return FALSE;
    void (*routine)() = break_routine.load();
    if (routine != nullptr) routine();
    SetEvent(break_event());
    // The system ends the process as soon as this returns from an end
    // request; waiting here leaves the program its grace time (5 s for a
    // closed window) to end the transfer in order and exit by itself.
    if (end_request) Sleep(INFINITE);
    return TRUE;
}

// Whole milliseconds, rounded up, so that a wait never ends before its
// deadline and spins; INFINITE is never asked for.
DWORD wait_ms(int64_t deadline_ns) {
    const int64_t left = deadline_ns - host_now_ns();
    if (left <= 0) return 0;
    const int64_t ms = (left + 999999) / 1000000;
    return ms >= int64_t{INFINITE} ? INFINITE - 1 : static_cast<DWORD>(ms);
}

// After a wait ended for one handle: every other one that is signalled too
// (a zero wait, which also consumes an auto-reset event, as the first wait
// did) or has gone bad.
int collect(HostWatch* watches, int count, int first) {
    int seen = 0;
    for (int i = first; i < count; ++i) {
        const DWORD state = WaitForSingleObject(reinterpret_cast<HANDLE>(watches[i].handle), 0);
        if (i == first || state == WAIT_OBJECT_0 || state == WAIT_ABANDONED)
            watches[i].seen = watches[i].want;
        else if (state == WAIT_FAILED)
            watches[i].seen = HOST_FAILED;
        if (watches[i].seen != 0) ++seen;
    }
    return seen;
}

}  // namespace

int64_t host_now_ns() {
    LARGE_INTEGER counter{};
    QueryPerformanceCounter(&counter);
    const int64_t frequency = counter_frequency();
    const int64_t ticks = counter.QuadPart;
    return ticks / frequency * 1000000000 + ticks % frequency * 1000000000 / frequency;
}

int host_wait(HostWatch* watches, int count, int64_t deadline_ns) {
    // The break event comes first: a break is reported even while a handle
    // is always ready. The system waits on at most 64 handles.
    HANDLE handles[MAXIMUM_WAIT_OBJECTS];
    if (count > MAXIMUM_WAIT_OBJECTS - 1) count = MAXIMUM_WAIT_OBJECTS - 1;
    handles[0] = break_event();
    for (int i = 0; i < count; ++i) {
        watches[i].seen = 0;
        handles[i + 1] = reinterpret_cast<HANDLE>(watches[i].handle);
    }
    for (;;) {
        const DWORD timeout = wait_ms(deadline_ns);
        const DWORD result = WaitForMultipleObjects(DWORD(count + 1), handles, FALSE, timeout);
        if (result == WAIT_OBJECT_0 || result == WAIT_ABANDONED_0) {
            ResetEvent(handles[0]);
            return -1;
        }
        if (result > WAIT_OBJECT_0 && result <= WAIT_OBJECT_0 + DWORD(count))
            return collect(watches, count, int(result - WAIT_OBJECT_0) - 1);
        if (result > WAIT_ABANDONED_0 && result <= WAIT_ABANDONED_0 + DWORD(count))
            return collect(watches, count, int(result - WAIT_ABANDONED_0) - 1);
        if (result == WAIT_FAILED) {
            // A handle that went bad fails the whole wait: find it.
            int bad = 0;
            for (int i = 0; i < count; ++i) {
                if (WaitForSingleObject(handles[i + 1], 0) != WAIT_FAILED) continue;
                watches[i].seen = HOST_FAILED;
                ++bad;
            }
            if (bad > 0) return bad;
            // None fails alone: the wait as a whole cannot be made, and
            // trying again would spin.
            for (int i = 0; i < count; ++i) watches[i].seen = HOST_FAILED;
            if (count > 0) return count;
        }
        // The system's timer may end a wait a little before its time.
        if (timeout == 0 || host_now_ns() >= deadline_ns) return 0;
    }
}

// The break event stays set from the break until a wait sees it, so a
// break that comes between hold and the wait is never lost and nothing
// need be held back: the console handler runs in a thread of its own and
// touches only lock-free words and the event.
void host_breaks_hold() {}
void host_breaks_let_in() {}

// Ctrl-C stays ignored when the program was started with it ignored (a new
// process group, `start /b`): the system then never calls the handler for it.
void host_breaks_catch(void (*on_break)()) {
    break_routine.store(on_break);
    ends_caught.store(true);
    if (!handler_installed) handler_installed = SetConsoleCtrlHandler(on_console_event, TRUE) != 0;
}

void host_breaks_release() { ends_caught.store(false); }
