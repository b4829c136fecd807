/*
 * Appends each screen() call's event and status_text (null without a record) to screen_calls.
 */
#include "tests/serial/recording_screen.h"

#include "screen/screen.h"

std::vector<ScreenCall> screen_calls;

void screen(uint16_t event, TransferStatus* status) {
    screen_calls.push_back(ScreenCall{event, status != nullptr ? status->status_text : nullptr});
}
