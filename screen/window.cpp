/*
 * Opens and closes bordered windows by saving each covered cell into its slot's buffer while
 * drawing the frame and blank inside, and restores those cells on close. window_open and
 * window_close share window_slots and walk the same rectangle row by row, so the buffer's size and
 * the walking order must stay in step. text_write writes characters cell by cell, moving the
 * cursor right until column 70.
 */
#include "screen/window.h"

#include <cstdlib>

namespace {

constexpr uint16_t TEXT_LAST_COLUMN = 70;

// Later tests overwrite earlier ones: a column beats a row, and a corner beats both. For example,
// the top-left cell matches the row and column tests but ends as 0xC9.
uint8_t frame_character(int r, int c, const WindowRecord& w) {
    int last_row = w.bottom - 1;
    int last_column = w.right - 1;
    uint8_t ch = 0x20;
    if (r == w.top || r == last_row) ch = 0xCD;
    if (c == w.left || c == last_column) ch = 0xBA;
    if (r == w.top && c == w.left) ch = 0xC9;
    if (r == w.top && c == last_column) ch = 0xBB;
    if (r == last_row && c == w.left) ch = 0xC8;
    if (r == last_row && c == last_column) ch = 0xBC;
    return ch;
}

// A reversed or empty rectangle counts as zero cells, so a negative difference never wraps into a
// huge size_t.
std::size_t cell_count(const WindowRecord& w) {
    int rows = w.bottom > w.top ? w.bottom - w.top : 0;
    int columns = w.right > w.left ? w.right - w.left : 0;
    return static_cast<std::size_t>(rows) * static_cast<std::size_t>(columns);
}

}  // namespace

WindowSlot window_slots[WINDOW_SLOT_COUNT];

void* (*window_allocate)(std::size_t bytes) = std::malloc;

uint16_t window_open(uint16_t slot, Cell attribute, uint16_t top, uint16_t left, uint16_t bottom,
                     uint16_t right) {
    if (slot >= WINDOW_SLOT_COUNT) return 0;
    WindowRecord wanted{attribute, top, left, bottom, right, 0, 0};
    // A zero-sized window still gets a buffer of its own, so that null keeps
    // meaning "nothing was saved".
    std::size_t cells = cell_count(wanted);
    Cell* saved = static_cast<Cell*>(window_allocate((cells > 0 ? cells : 1) * sizeof(Cell)));
    WindowSlot& s = window_slots[slot];
    // The old buffer is freed before the new allocation is checked, so a failed open leaves saved
    // null and a later close restores nothing.
    std::free(s.saved);
    s.saved = saved;
    if (saved == nullptr) return 0;
    cursor_get(&wanted.cursor_row, &wanted.cursor_column);
    s.record = wanted;
    // Only the high attribute byte is kept; the low byte takes each frame character.
    Cell colour = attribute & 0xFF00;
    for (int r = top; r < bottom; ++r) {
        for (int c = left; c < right; ++c) {
            cursor_set(static_cast<uint16_t>(r), static_cast<uint16_t>(c));
            *saved++ = cell_read();
            cell_write(colour | frame_character(r, c, s.record));
        }
    }
    return 1;
}

void window_close(uint16_t slot) {
    if (slot >= WINDOW_SLOT_COUNT) return;
    WindowSlot& s = window_slots[slot];
    const WindowRecord& w = s.record;
    if (s.saved != nullptr) {
        const Cell* next = s.saved;
        for (int r = w.top; r < w.bottom; ++r) {
            for (int c = w.left; c < w.right; ++c) {
                cursor_set(static_cast<uint16_t>(r), static_cast<uint16_t>(c));
                cell_write(*next++);
            }
        }
        std::free(s.saved);
        s.saved = nullptr;
    }
    cursor_set(w.cursor_row, w.cursor_column);
}

void text_write(const char* text, Cell attribute) {
    Cell colour = attribute & 0xFF00;
    for (; *text != '\0'; ++text) {
        cell_write(colour | static_cast<uint8_t>(*text));
        uint16_t row;
        uint16_t column;
        cursor_get(&row, &column);
        // The column is read back after each write; once it reaches 70 the loop returns without
        // moving on, so the remaining characters are dropped.
        if (column >= TEXT_LAST_COLUMN) return;
        cursor_set(row, column + 1);
    }
}
