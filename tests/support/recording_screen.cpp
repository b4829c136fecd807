#include "tests/support/recording_screen.h"

#include "screen/screen.h"

std::vector<LoggedEvent> event_log;

void screen(uint16_t event, TransferStatus* status) {
    LoggedEvent e{event, status != nullptr, status ? *status : TransferStatus{}};
    event_log.push_back(e);
}

int count_events(uint16_t event) {
    int n = 0;
    for (const auto& e : event_log) n += e.event == event;
    return n;
}
