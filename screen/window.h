// Bordered text windows that give back what they cover.
//
// Three slots; each window saves the cells it covers and the cursor position
// when it opens, draws a double-line frame over a blank inside in one
// attribute, and puts both back when it closes. Windows may overlap; the
// screen comes back exactly when they close in the reverse order of opening.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/video.h"

constexpr uint16_t WINDOW_SLOT_COUNT = 3;

// bottom and right are exclusive: the window covers rows top to bottom-1 and
// columns left to right-1; its outermost rows and columns are the frame.
struct WindowRecord {
    Cell attribute;  // of the frame and the blank inside, character 0
    uint16_t top;
    uint16_t left;
    uint16_t bottom;
    uint16_t right;
    uint16_t cursor_row;  // the cursor when the window was opened
    uint16_t cursor_column;
};

struct WindowSlot {
    WindowRecord record;
    Cell* saved;  // the covered cells, row by row; null while closed
};

// All zero at program start.
extern WindowSlot window_slots[WINDOW_SLOT_COUNT];

// Where save buffers come from (std::malloc unless a test replaces it to make
// the allocation fail); they are released with std::free.
extern void* (*window_allocate)(std::size_t bytes);

// Saves the cells of the rectangle and the cursor position into the slot,
// then draws the frame (0xC9 0xBB 0xC8 0xBC corners, 0xCD rows, 0xBA columns;
// a corner wins over a side, a column over a row) and blanks the inside.
// The cursor is left on the last cell. Returns nonzero; 0 when the slot does
// not exist, or when the save buffer cannot be allocated: then nothing is
// drawn, the slot's record stays as it was and its buffer is null, so that
// closing it puts nothing back.
uint16_t window_open(uint16_t slot, Cell attribute, uint16_t top, uint16_t left, uint16_t bottom,
                     uint16_t right);

// Puts back the cells the slot's window covered (each with its own
// attribute), releases the save buffer and moves the cursor to where it was
// when the window opened. A slot without a buffer puts back nothing but still
// moves the cursor to its record's position.
void window_close(uint16_t slot);

// Writes a zero-terminated text rightwards from the cursor on the cursor's
// row, every character in the attribute, and stops after column 70: a text
// from column c (c <= 70) shows at most 71 - c characters, one from right of
// column 70 only its first. The cursor ends one column right of the last
// character, or on the column where the text was cut.
void text_write(const char* text, Cell attribute);
