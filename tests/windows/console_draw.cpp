// Draws a known frame through the shadow screen on the console, then waits
// for a line on standard input and ends: the console test reads the frame
// back from tmux while the program waits, and the user's screen after it
// ended. Every cell's glyph and attribute follow from its place (see
// console_test.py), so both sides compute the same frame.
#include <cstdint>
#include <cstdio>

#include "platform/video.h"

namespace {

// Box lines, blocks, a smiling face and accented letters: the glyphs that
// travel as something other than ASCII.
constexpr uint8_t SPECIAL[] = {0xC9, 0xCD, 0xBB, 0xBA, 0xC8, 0xBC, 0x01, 0xDB, 0xB0, 0x82, 0x8E};

// Light grey text (7) stands only on black: Wine's console, drawing in a
// terminal, resets the background with it (its fault, not the frame's).
// The last row has the blink bit, which the console cannot show.
Cell cell_at(int row, int column) {
    const unsigned background = row % 8;
    const unsigned foreground = column % 16 == 7 && background != 0 ? 15 : column % 16;
    const unsigned attribute = (background << 4) | foreground | (row == 24 ? 0x80 : 0);
    const unsigned code =
        row == 0 ? SPECIAL[column % sizeof SPECIAL] : 'A' + unsigned(row + column) % 26;
    return Cell((attribute << 8) | code);
}

}  // namespace

int main() {
    for (uint16_t row = 0; row < VIDEO_ROWS; ++row) {
        for (uint16_t column = 0; column < VIDEO_COLUMNS; ++column) {
            cursor_set(row, column);
            cell_write(cell_at(row, column));
        }
    }
    cursor_set(12, 40);
    cursor_hide();
    video_flush();
    std::printf(video_drawn() ? "" : "not drawn\n");
    std::fflush(stdout);
    char line[16];
    if (std::fgets(line, sizeof line, stdin) == nullptr) return 1;
    video_end();
    return 0;
}
