// Shared set-up for the screen tests: a fresh shadow screen that is never
// drawn on the terminal, empty window slots and a fresh screen state.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/video.h"
#include "screen/screen.h"
#include "screen/window.h"

inline void reset_screen_state() {
    video_use_terminal(false);
    video_reset();
    for (WindowSlot& slot : window_slots) {
        std::free(slot.saved);
        slot = WindowSlot{};
    }
    window_allocate = std::malloc;
    current_window = 0;
    origin_row = origin_column = next_row = 0;
}

// A screen on which every cell differs from its neighbours in character and
// attribute, so that a cell put back in the wrong place shows.
inline Cell pattern_cell(uint16_t r, uint16_t c) {
    return static_cast<Cell>(((r * 7 + c * 3 + 1) & 0xFF) | (((r * 5 + c) & 0xFF) << 8));
}

inline void fill_pattern() {
    for (uint16_t r = 0; r < VIDEO_ROWS; ++r)
        for (uint16_t c = 0; c < VIDEO_COLUMNS; ++c) {
            cursor_set(r, c);
            cell_write(pattern_cell(r, c));
        }
}

inline std::vector<Cell> whole_screen() {
    std::vector<Cell> cells;
    for (uint16_t r = 0; r < VIDEO_ROWS; ++r)
        for (uint16_t c = 0; c < VIDEO_COLUMNS; ++c) cells.push_back(video_cell(r, c));
    return cells;
}

// A save-buffer allocator that always fails.
inline void* no_memory(std::size_t) { return nullptr; }

// The characters of n cells from (row, column).
inline std::string row_text(uint16_t row, uint16_t column, uint16_t n) {
    std::string text;
    for (uint16_t c = column; c < column + n; ++c)
        text += static_cast<char>(video_cell(row, c) & 0xFF);
    return text;
}

inline uint8_t attribute_at(uint16_t row, uint16_t column) {
    return static_cast<uint8_t>(video_cell(row, column) >> 8);
}

struct Cursor {
    uint16_t row;
    uint16_t column;
    bool operator==(const Cursor&) const = default;
};

inline Cursor cursor_now() {
    Cursor c{};
    cursor_get(&c.row, &c.column);
    return c;
}

inline std::ostream& operator<<(std::ostream& out, const Cursor& c) {
    return out << "(" << c.row << ", " << c.column << ")";
}

class ScreenTest : public ::testing::Test {
protected:
    void SetUp() override { reset_screen_state(); }
    void TearDown() override { reset_screen_state(); }
};
