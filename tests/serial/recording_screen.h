// A screen() that records the events it is given, for the serial tests.
#pragma once

#include <cstdint>
#include <vector>

struct ScreenCall {
    uint16_t event;
    const char* status_text;  // the record's status_text at the call; null without a record
};

extern std::vector<ScreenCall> screen_calls;
