// Screen events: the only way the rest of the program shows anything.
//
// Callers say what happened; the layout, the colours and the texts belong to
// screen(). KARVTEST links an empty screen() that ignores every event.
#pragma once

#include <cstdint>

#include "common/status.h"

enum ScreenEvent : uint16_t {
    SCREEN_OPEN = 1,           // hide cursor, title window
    SCREEN_STATUS_WINDOW = 4,  // status window and its labels
    SCREEN_OPENING_FILE = 5,   // message window, "Opening file " + file_name
    SCREEN_OPEN_OKAY = 6,      // "Open okay" (+ size when status is given)
    SCREEN_CANT_OPEN = 7,
    SCREEN_CANT_CREATE = 8,
    SCREEN_RENAMING = 9,  // "File exists, renaming to " + file_name
    SCREEN_UPDATE = 10,   // block, length, bytes, rate, status_text
    SCREEN_TRANSMITTING = 11,
    SCREEN_RECEIVING = 12,
    SCREEN_STATUS_TEXT = 13,  // status_text only
    SCREEN_CLOSE = 14,        // close all windows, show cursor
    SCREEN_PORT_FAILED = 15,  // the port could not be opened: status->port_error
    SCREEN_PORT_GONE = 16,    // the device went away during the transfer
    SCREEN_NO_ANSWER = 17,    // the other side stopped answering
    SCREEN_WAITING = 18,      // waiting for the other side: status->port_note
    SCREEN_CONNECTED = 19,    // a network port's connection made: status->port_note
};

// status: the TransferStatus record for events 5, 6 (or null), 9, 10, 13, 15,
// 18, 19; not read by the others. Events 0, 2, 3 and 20 and above do nothing;
// 18 and 19 draw nothing (the windows say "Synchronizing ..."), at any time,
// and are said only by the plain lines. The
// terminal is brought up to date before it returns; after SCREEN_CLOSE it is
// given back (video_end).
//
// Calling order the layout relies on: SCREEN_OPEN first; events 6 to 9 only
// after SCREEN_OPENING_FILE and before SCREEN_STATUS_WINDOW; 10 to 13 only
// after SCREEN_STATUS_WINDOW; SCREEN_PORT_FAILED while the message window is
// the newest; 16 and 17 only after SCREEN_STATUS_WINDOW (they take the
// caption's row); SCREEN_CLOSE last.
void screen(uint16_t event, TransferStatus* status = nullptr);

// A line about the port for the user while the transfer runs (a server
// that breaks the rules): a plain line when the screen is not drawn, where
// the windows have no place for it. The log has it either way.
void screen_notice(const char* text);

// The window slots of the three windows, opened in this order.
constexpr uint16_t WINDOW_TITLE = 0;
constexpr uint16_t WINDOW_MESSAGE = 1;
constexpr uint16_t WINDOW_STATUS = 2;

// bottom and right exclusive, as window_open takes them.
struct WindowRect {
    uint16_t top;
    uint16_t left;
    uint16_t bottom;
    uint16_t right;
};

// Attributes as Cells with character 0 (0x2C00: light red on green).
struct WindowColors {
    uint16_t frame_attribute;  // the frame and the blank inside
    uint16_t text_attribute;   // the texts written into the window
};

extern const WindowRect window_rects[3];
extern const WindowColors window_colors[3];

// Kept between events. current_window is the slot opened last (0 at program
// start, 0xFFFF after SCREEN_CLOSE); origin_row and origin_column are the
// top-left corner of that window, and every text position is counted from
// them; next_row is the row of the next message or title line, and in the
// status window the row of the first value.
extern uint16_t current_window;
extern uint16_t origin_row;
extern uint16_t origin_column;
extern uint16_t next_row;
