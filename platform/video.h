// The text screen: an 80x25 shadow copy of a PC colour text screen, and the
// six video operations the windows draw with.
//
// Every operation works on the shadow copy in memory, so a cell can always be
// read back. When standard output is a terminal, video_flush() shows the
// shadow copy there (on the terminal's alternate screen, so the user's own
// screen comes back untouched at the end); otherwise nothing is drawn and the
// shadow copy alone stands for the screen.
#pragma once

#include <cstdint>

// Low byte: the character (code page 437); high byte: the PC attribute (bits
// 0-3 foreground, bits 4-6 background, bit 7 blink). An attribute alone
// travels as a Cell with character 0: 0x1E00 is yellow on blue.
using Cell = uint16_t;

constexpr uint16_t VIDEO_ROWS = 25;
constexpr uint16_t VIDEO_COLUMNS = 80;

constexpr uint16_t CURSOR_HIDDEN = 0xFFFF;     // start and end scan line 0xFF
constexpr uint16_t CURSOR_UNDERLINE = 0x0607;  // scan lines 6 to 7

// At program start every cell is a space in light grey on black (0x0720),
// the cursor stands at (0, 0) and has the underline shape.
constexpr Cell VIDEO_BLANK = 0x0720;

// Moves the cursor. Rows and columns are taken as 8-bit values (256 is 0
// again); a position off the 80x25 screen is kept (cursor_get reports it) but
// cells there neither take writes nor read back anything but 0.
void cursor_set(uint16_t row, uint16_t column);
void cursor_get(uint16_t* row, uint16_t* column);
// Fixed shapes: hide sets CURSOR_HIDDEN, show sets CURSOR_UNDERLINE; the
// shape before is never restored.
void cursor_hide();
void cursor_show();
// Writes one character with its attribute at the cursor; the cursor stays.
void cell_write(Cell cell);
// The character and attribute under the cursor.
Cell cell_read();

// Brings the terminal up to date with the shadow screen and the cursor.
// Cheap when nothing changed since the last call. The first call that finds
// a change takes the terminal over (alternate screen, cursor as set); the
// program calls it after every screen event and whenever it waits.
void video_flush();
// Gives the terminal back exactly as it was before video_flush took it:
// normal screen, cursor, colours and terminal modes. Safe to call any number
// of times and when the terminal was never taken; after it the terminal is
// not taken again. Registered with atexit when the terminal is taken; SIGINT,
// SIGTERM, SIGHUP, SIGQUIT and the crash signals give the terminal back the
// same way while they keep their default action.
void video_end();

// The part of the screen that is used: a terminal smaller than that is not
// drawn on (by default the whole 80x25). Set before the first video_flush.
void video_need(uint16_t rows, uint16_t columns);
// Whether the screen is drawn on the terminal; when not (standard output is
// not a terminal, a background job, no cursor addressing, too small), the
// caller says what happens in plain lines instead. Asked before the first
// video_flush, it decides then.
bool video_drawn();

// For tests.
// The cursor shape last set (CURSOR_HIDDEN or CURSOR_UNDERLINE).
uint16_t cursor_shape();
// Reads a cell without moving the cursor; 0 off the screen.
Cell video_cell(uint16_t row, uint16_t column);
// Back to the program-start state (blank screen, cursor (0, 0), underline).
void video_reset();
// false: never draw on the terminal, whatever standard output is.
void video_use_terminal(bool use);
