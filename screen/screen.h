// Screen events: the only way the rest of the program shows anything.
//
// Callers say what happened; the layout, the colours and the texts belong to
// screen(). KARVTEST links an empty screen() that ignores every event.
#pragma once

#include <cstdint>

#include "transfer/status.h"

enum ScreenEvent : uint16_t {
    SCREEN_OPEN = 1,           // hide cursor, title window
    SCREEN_STATUS_WINDOW = 4,  // status window and its labels
    SCREEN_OPENING_FILE = 5,   // message window, "Opening file " + file_name
    SCREEN_OPEN_OKAY = 6,      // "Open okay" (+ size when status is given)
    SCREEN_CANT_OPEN = 7,
    SCREEN_CANT_CREATE = 8,
    SCREEN_RENAMING = 9,       // "File exists, renaming to " + file_name
    SCREEN_UPDATE = 10,        // block, length, bytes, rate, status_text
    SCREEN_TRANSMITTING = 11,
    SCREEN_RECEIVING = 12,
    SCREEN_STATUS_TEXT = 13,   // status_text only
    SCREEN_CLOSE = 14,         // close all windows, show cursor
    SCREEN_PORT_FAILED = 15,   // the port could not be opened: status->port_error
};

// status: the TransferStatus record for events 5, 6 (or null), 9, 10, 13, 15;
// not read by the others.
void screen(uint16_t event, TransferStatus* status = nullptr);
