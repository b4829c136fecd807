// The Windows console behind the shadow screen: its own cell buffer, written
// a whole frame at a time. The console takes no terminal sequences for
// this, and a second screen buffer does not give the user's screen back
// everywhere, so the cells the frame covers are read first and written back
// at the end.
#include <windows.h>

#include <vector>

#include "platform/terminal.h"

namespace {

HANDLE output = INVALID_HANDLE_VALUE;
bool taken = false;
SHORT frame_rows;
SHORT frame_columns;
// Where the frame goes in the screen buffer: the top left cell of the
// console's window when the program took it.
COORD origin;
std::vector<CHAR_INFO> frame;
std::vector<CHAR_INFO> saved_cells;
CONSOLE_SCREEN_BUFFER_INFO saved_info;
CONSOLE_CURSOR_INFO saved_cursor;
COORD cursor_at;
bool cursor_visible;

SMALL_RECT frame_rect() {
    return SMALL_RECT{origin.X, origin.Y, SHORT(origin.X + frame_columns - 1),
                      SHORT(origin.Y + frame_rows - 1)};
}

// The PC attribute byte is the console's, but for bit 7: the console cannot
// blink and would show a bright background in its place, so the cell keeps
// its colours and does not blink.
WORD console_attribute(Cell cell) { return WORD((cell >> 8) & 0x7F); }

}  // namespace

bool terminal_start(uint16_t rows, uint16_t columns) {
    const HANDLE handle = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (handle == INVALID_HANDLE_VALUE || handle == nullptr || GetConsoleMode(handle, &mode) == 0)
        return false;
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (GetConsoleScreenBufferInfo(handle, &info) == 0 ||
        GetConsoleCursorInfo(handle, &saved_cursor) == 0)
        return false;
    const SMALL_RECT window = info.srWindow;
    if (window.Bottom - window.Top + 1 < rows || window.Right - window.Left + 1 < columns)
        return false;
    output = handle;
    saved_info = info;
    frame_rows = SHORT(rows);
    frame_columns = SHORT(columns);
    origin = COORD{window.Left, window.Top};
    const COORD size{frame_columns, frame_rows};
    saved_cells.assign(size_t(rows) * columns, CHAR_INFO{});
    SMALL_RECT read = frame_rect();
    if (ReadConsoleOutputW(output, saved_cells.data(), size, COORD{0, 0}, &read) == 0) return false;
    CHAR_INFO blank{};
    blank.Char.UnicodeChar = L' ';
    blank.Attributes = 0x07;
    frame.assign(saved_cells.size(), blank);
    cursor_at = COORD{0, 0};
    cursor_visible = true;
    taken = true;
    return true;
}

void terminal_cell(uint16_t row, uint16_t column, Cell cell) {
    if (!taken || row >= frame_rows || column >= frame_columns) return;
    CHAR_INFO& to = frame[size_t(row) * frame_columns + column];
    // Every code page 437 glyph lies in the Basic Multilingual Plane: one
    // UTF-16 unit.
    to.Char.UnicodeChar = WCHAR(cp437_glyph(uint8_t(cell)));
    to.Attributes = console_attribute(cell);
}

void terminal_cursor(uint16_t row, uint16_t column, bool visible) {
    if (row < frame_rows && column < frame_columns) cursor_at = COORD{SHORT(column), SHORT(row)};
    cursor_visible = visible;
}

void terminal_refresh() {
    if (!taken) return;
    SMALL_RECT write = frame_rect();
    WriteConsoleOutputW(output, frame.data(), COORD{frame_columns, frame_rows}, COORD{0, 0},
                        &write);
    SetConsoleCursorPosition(output,
                             COORD{SHORT(origin.X + cursor_at.X), SHORT(origin.Y + cursor_at.Y)});
    CONSOLE_CURSOR_INFO cursor = saved_cursor;
    cursor.bVisible = cursor_visible ? TRUE : FALSE;
    SetConsoleCursorInfo(output, &cursor);
}

// The frame stays where it was put in the screen buffer whatever the
// window's size does later; the console keeps the buffer's cells, so there
// is never anything to draw again.
bool terminal_resized() { return false; }

void terminal_stop() {
    if (!taken) return;
    taken = false;
    SMALL_RECT write = frame_rect();
    WriteConsoleOutputW(output, saved_cells.data(), COORD{frame_columns, frame_rows}, COORD{0, 0},
                        &write);
    SetConsoleCursorPosition(output, saved_info.dwCursorPosition);
    SetConsoleCursorInfo(output, &saved_cursor);
    SetConsoleTextAttribute(output, saved_info.wAttributes);
}
