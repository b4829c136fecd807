/*
 * Keeps the 80x25 screen in memory and mirrors it onto a terminal. Writes and cursor moves change
 * only the memory copy and mark it changed. `video_flush` takes the terminal on the first change,
 * then sends only the cells that differ from `shown`. The terminal state moves from untried to
 * shown or off, and `video_end` makes it ended for good.
 */
#include "platform/video.h"

#include <array>
#include <cstdlib>

#include "platform/terminal.h"

namespace {

// Only untried leads to an attempt to take the terminal, so off and ended stay as they are.
enum class Terminal { untried, shown, off, ended };

using Screen = std::array<std::array<Cell, VIDEO_COLUMNS>, VIDEO_ROWS>;

constexpr Screen blank_screen() {
    Screen screen{};
    for (auto& row : screen) row.fill(VIDEO_BLANK);
    return screen;
}

Screen cells = blank_screen();
// What the terminal shows, so that a flush sends only the cells that changed.
Screen shown;
uint8_t cursor_row;
uint8_t cursor_column;
uint16_t shape = CURSOR_UNDERLINE;
bool changed;
bool redraw_all;
bool use_terminal = true;
uint16_t needed_rows = VIDEO_ROWS;
uint16_t needed_columns = VIDEO_COLUMNS;
Terminal terminal = Terminal::untried;

bool on_screen() { return cursor_row < VIDEO_ROWS && cursor_column < VIDEO_COLUMNS; }

void at_exit() { video_end(); }

bool take_terminal() {
    if (!use_terminal || !terminal_start(needed_rows, needed_columns)) return false;
    static bool registered = false;
    // Registering only once keeps `video_end` from being queued twice; a failed registration is
    // tried again on the next take.
    if (!registered) registered = std::atexit(at_exit) == 0;
    // The terminal's contents before the take are unknown, so the first draw sends every cell.
    redraw_all = true;
    return true;
}

void draw_changes() {
    for (uint16_t r = 0; r < VIDEO_ROWS; ++r)
        for (uint16_t c = 0; c < VIDEO_COLUMNS; ++c)
            if (redraw_all || shown[r][c] != cells[r][c]) {
                terminal_cell(r, c, cells[r][c]);
                shown[r][c] = cells[r][c];
            }
    redraw_all = false;
    terminal_cursor(cursor_row, cursor_column, shape != CURSOR_HIDDEN);
    terminal_refresh();
}

}  // namespace

void cursor_set(uint16_t row, uint16_t column) {
    // Only the low 8 bits are kept: row 257 becomes 1.
    cursor_row = static_cast<uint8_t>(row);
    cursor_column = static_cast<uint8_t>(column);
    changed = true;
}

void cursor_get(uint16_t* row, uint16_t* column) {
    *row = cursor_row;
    *column = cursor_column;
}

void cursor_hide() {
    shape = CURSOR_HIDDEN;
    changed = true;
}

void cursor_show() {
    shape = CURSOR_UNDERLINE;
    changed = true;
}

void cell_write(Cell cell) {
    if (!on_screen()) return;
    cells[cursor_row][cursor_column] = cell;
    changed = true;
}

Cell cell_read() { return on_screen() ? cells[cursor_row][cursor_column] : 0; }

void video_flush() {
    // After a resize the terminal's contents are unknown; setting changed keeps the early return
    // below from skipping the full redraw.
    if (terminal == Terminal::shown && terminal_resized()) {
        redraw_all = true;
        changed = true;
    }
    if (!changed) return;
    changed = false;
    if (terminal == Terminal::untried) terminal = take_terminal() ? Terminal::shown : Terminal::off;
    if (terminal == Terminal::shown) draw_changes();
}

void video_end() {
    if (terminal == Terminal::shown) terminal_stop();
    terminal = Terminal::ended;
}

void video_need(uint16_t rows, uint16_t columns) {
    needed_rows = rows;
    needed_columns = columns;
}

bool video_drawn() {
    if (terminal == Terminal::untried) {
        terminal = take_terminal() ? Terminal::shown : Terminal::off;
        // The next flush then draws the screen even if nothing was written before it.
        changed = true;
    }
    return terminal == Terminal::shown;
}

uint16_t cursor_shape() { return shape; }

Cell video_cell(uint16_t row, uint16_t column) {
    return row < VIDEO_ROWS && column < VIDEO_COLUMNS ? cells[row][column] : 0;
}

void video_reset() {
    cells = blank_screen();
    cursor_row = 0;
    cursor_column = 0;
    shape = CURSOR_UNDERLINE;
    changed = true;
}

void video_use_terminal(bool use) {
    use_terminal = use;
    // Turning it back on does not retake a terminal that has ended.
    if (!use) video_end();
}
