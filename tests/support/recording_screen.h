// A screen() that records every screen event instead of drawing it: the
// event code and, when a record was passed, a copy of the record as it was
// at the call, with the file name it pointed to copied as well (the name may
// be gone or changed by the time the test looks). screen_notice() records
// its text.
//
// Linked in by referring to screen_calls(); a test that links the real
// screen events (karven_screen) never does.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/status.h"

struct ScreenCall {
    uint16_t event;
    bool with_record;       // a TransferStatus was passed
    TransferStatus record;  // copy at the call (zero without a record)
    std::string file_name;  // the record's file_name at the call ("" without one)
};

// Every call since the last clear, in order. Tests clear it at the start.
std::vector<ScreenCall>& screen_calls();

// How many recorded calls have this event code.
int count_screen_calls(uint16_t event);

// When set, every event is also passed on to it once recorded (a test that
// wants the plain lines too hands them to plain_event). Tests that set it
// clear it at the end.
std::function<void(uint16_t, TransferStatus*)>& screen_also();

// Every screen_notice text since the last clear, in order.
std::vector<std::string>& screen_notices();
