/*
 * Replaces screen() with a recorder: each call appends a ScreenCall to a function-local static
 * list, copying the record and its file name string. The event is then handed to screen_also()
 * when one is set.
 */
#include "tests/support/recording_screen.h"

#include "screen/screen.h"

std::vector<ScreenCall>& screen_calls() {
    static std::vector<ScreenCall> events;
    return events;
}

void screen(uint16_t event, TransferStatus* status) {
    ScreenCall e{event, status != nullptr, status != nullptr ? *status : TransferStatus{}, {}};
    // The name is copied out now, since the record's pointer may be gone or changed when the test
    // looks.
    if (status != nullptr && status->file_name != nullptr) e.file_name = status->file_name;
    screen_calls().push_back(e);
    if (screen_also()) screen_also()(event, status);
}

std::function<void(uint16_t, TransferStatus*)>& screen_also() {
    static std::function<void(uint16_t, TransferStatus*)> also;
    return also;
}

std::vector<std::string>& screen_notices() {
    static std::vector<std::string> notices;
    return notices;
}

void screen_notice(const char* text) { screen_notices().emplace_back(text); }

int count_screen_calls(uint16_t event) {
    int n = 0;
    for (const ScreenCall& e : screen_calls()) n += e.event == event;
    return n;
}
