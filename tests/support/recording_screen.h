// A screen() that keeps each event with a copy of the record as it was at
// the call, for the protocol and driver tests.
#pragma once

#include <cstdint>
#include <vector>

#include "common/status.h"

struct LoggedEvent {
    uint16_t event;
    bool with_record;
    TransferStatus record;  // copy at the call (zero without a record)
};

extern std::vector<LoggedEvent> event_log;

// How many logged events have this code.
int count_events(uint16_t event);
