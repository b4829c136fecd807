// The terminal behind the shadow text screen: ncursesw (terminal.cpp, the
// only file that includes curses), or on Windows the console's cell buffer
// (terminal_windows.cpp). video.cpp decides what to draw and when. What
// follows is said of the curses terminal; the console's differences are in
// terminal_windows.cpp.
#pragma once

#include <cstdint>

#include "platform/video.h"

// The glyph that code page 437 shows for a byte. Every byte has one, control
// bytes included (0x01 is a smiling face, 0x1B an arrow), so no byte ever
// reaches the terminal as a control character.
char32_t cp437_glyph(uint8_t code);

// Takes the terminal over when standard output is one: alternate screen,
// no echo of typed keys, colours. Saves the terminal modes first and arranges
// that SIGINT, SIGTERM, SIGHUP, SIGQUIT and the crash signals, while they
// keep their default action, give the terminal back before they end the
// program, and that a change of the terminal's size is noticed
// (terminal_resized). false (and nothing changed)
// when standard output is not a terminal or its type is unknown.
//
// Also false when the terminal cannot address the cursor (dumb, or a type
// terminfo does not know) or is smaller than rows x columns, the size the
// windows need: a screen drawn there would come out garbled or clipped.
bool terminal_start(uint16_t rows, uint16_t columns);
// Puts one cell into the next frame: its glyph, its colours (0x07, light grey
// on black, in the terminal's own default colours) and blink. Cells off the
// terminal's size are dropped.
void terminal_cell(uint16_t row, uint16_t column, Cell cell);
void terminal_cursor(uint16_t row, uint16_t column, bool visible);
// Sends the frame.
void terminal_refresh();
// True once after the terminal changed its size: curses has taken the new
// size, and every cell must be put again before the next refresh.
bool terminal_resized();
// Gives the terminal back as terminal_start found it.
void terminal_stop();
