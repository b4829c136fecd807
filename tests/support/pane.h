// Reading back what a tmux pane shows: running tmux itself, and turning the
// text of capture-pane -e into a grid of cells, each with its glyph and the
// PC attribute it is shown in, so that a test can compare it with the screen
// the program meant to draw.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace pane {

constexpr int ROWS = 25;
constexpr int COLUMNS = 80;

// One terminal cell: its character and the PC attribute it is shown in.
struct Cell {
    char32_t glyph = U' ';
    uint8_t attribute = 0x07;
    bool operator==(const Cell&) const = default;
};

using Grid = std::array<std::array<Cell, COLUMNS>, ROWS>;

// Runs a program (found on PATH) to its end and returns what it wrote to
// standard output; its exit status goes to *status (as wait_exit tells it).
std::string run(const std::vector<std::string>& args, int* status = nullptr);

bool have_tmux();

// Decodes the UTF-8 character at s[i] and moves i past it.
char32_t next_utf8(const std::string& s, std::size_t& i);
std::string utf8(char32_t c);

// Reads capture-pane -e output: UTF-8 text with SGR sequences, whose state
// carries from line to line. Bold or the bright colours 90-97 make a bright
// foreground, SGR 5 the blink bit; the default colours count as light grey
// on black.
Grid parse_capture(const std::string& text);

// "" when equal; otherwise the first cell that differs.
std::string difference(const Grid& shown, const Grid& expected);

// The glyphs of one row, trailing blanks dropped.
std::string row_text(const Grid& grid, int row);

}  // namespace pane
