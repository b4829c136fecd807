/*
 * Runs tmux and reads back what its pane shows. run spawns a program through run_to_end and
 * returns its standard output. parse_capture walks capture-pane -e text, keeping the SGR state
 * across lines, and turns each glyph into a cell with a PC attribute byte. difference and row_text
 * report on grids for test messages, converting glyphs to UTF-8 with utf8.
 */
#include "tests/support/pane.h"

#include <chrono>
#include <cstdio>
#include <sstream>

#include "tests/support/process.h"

namespace pane {

// A 60 s deadline; a tmux that hangs is killed and status becomes -1000.
std::string run(const std::vector<std::string>& args, int* status) {
    SpawnOptions options;
    options.keep_stderr = true;  // what tmux complains about shows in the test log
    Finished finished = run_to_end(args, options, std::chrono::seconds(60));
    if (status != nullptr) *status = finished.status;
    return finished.out;
}

// Exits 0 only when tmux is found and runs. spawn's child ends with 127 when it cannot be run.
bool have_tmux() {
    int status = 0;
    run({"tmux", "-V"}, &status);
    return status == 0;
}

// The lead byte sets the count of continuation bytes (from 0xF0 three, from 0xE0 two, else one),
// and 0x3F >> more keeps its payload bits. For example, C3 A9 gives 0xC3 & 0x1F = 3, then (3 << 6)
// | 0x29 = 0xE9. The loop stops at the string's end.
char32_t next_utf8(const std::string& s, std::size_t& i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b = byte(i++);
    if (b < 0x80) return b;
    int more = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : 1;
    char32_t c = b & (0x3F >> more);
    for (int k = 0; k < more && i < s.size(); ++k) c = (c << 6) | (byte(i++) & 0x3F);
    return c;
}

// The terminal's colour numbers are red-green-blue, the PC's blue-green-red.
constexpr uint8_t PC_COLOUR[8] = {0, 4, 2, 6, 1, 5, 3, 7};

// Rows past ROWS end the scan. Glyphs past COLUMNS are dropped, though the column still advances.
Grid parse_capture(const std::string& text) {
    Grid grid{};
    int fg = -1, bg = -1;
    bool bold = false, blink = false;
    int row = 0, column = 0;
    for (std::size_t i = 0; i < text.size() && row < ROWS;) {
        if (text[i] == '\n') {
            ++row;
            column = 0;
            ++i;
        } else if (text.compare(i, 2, "\x1b[") == 0) {
            // The parameters lie between "\x1b[" and 'm'. An empty parameter reads as 0, and no
            // parameters at all means a reset.
            std::size_t end = text.find('m', i);
            std::vector<int> codes;
            std::stringstream params(text.substr(i + 2, end - i - 2));
            for (std::string p; std::getline(params, p, ';');)
                codes.push_back(p.empty() ? 0 : std::stoi(p));
            if (codes.empty()) codes.push_back(0);
            for (std::size_t k = 0; k < codes.size(); ++k) {
                int code = codes[k];
                if (code == 0)
                    fg = bg = -1, bold = blink = false;
                else if (code == 1)
                    bold = true;
                else if (code == 22)
                    bold = false;
                else if (code == 5)
                    blink = true;
                else if (code == 25)
                    blink = false;
                else if (code >= 30 && code <= 37)
                    fg = code - 30;
                else if (code >= 90 && code <= 97)
                    fg = code - 90 + 8;
                else if (code == 39)
                    fg = -1;
                else if (code >= 40 && code <= 47)
                    bg = code - 40;
                else if (code == 49)
                    bg = -1;
                else if ((code == 38 || code == 48) && k + 2 < codes.size() && codes[k + 1] == 5) {
                    (code == 38 ? fg : bg) = codes[k + 2];
                    // Skips the 5 and the 256-colour index just used.
                    k += 2;
                }
            }
            i = end + 1;
        } else {
            char32_t glyph = next_utf8(text, i);
            if (column < COLUMNS) {
                // The foreground goes in the low nibble, the background in bits 4-6 and blink in
                // bit 7. For example, SGR 31;44 gives foreground PC 4 and background PC 1, so
                // 0x14. SGR 91 gives PC_COLOUR[1] | 8 = 0x0C. Only bg & 7 is used, so a background
                // never becomes bright.
                int f = fg < 0 ? 7 : PC_COLOUR[fg & 7] | (fg & 8);
                if (bold) f |= 8;
                int b = bg < 0 ? 0 : PC_COLOUR[bg & 7];
                grid[row][column] = {glyph, static_cast<uint8_t>(f | b << 4 | (blink ? 0x80 : 0))};
            }
            ++column;
        }
    }
    return grid;
}

// Below 0x80 one byte, below 0x800 two, otherwise three.
std::string utf8(char32_t c) {
    std::string out;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

// Compares row by row, so the report names the top-most, then left-most, differing cell, with
// attributes in hex.
std::string difference(const Grid& shown, const Grid& expected) {
    for (int r = 0; r < ROWS; ++r)
        for (int c = 0; c < COLUMNS; ++c)
            if (!(shown[r][c] == expected[r][c])) {
                char where[128];
                std::snprintf(where, sizeof where,
                              "row %d column %d: shows '%s' in %02X, expected '%s' in %02X", r, c,
                              utf8(shown[r][c].glyph).c_str(), shown[r][c].attribute,
                              utf8(expected[r][c].glyph).c_str(), expected[r][c].attribute);
                return where;
            }
    return "";
}

// A row where nothing was drawn gives "".
std::string row_text(const Grid& grid, int row) {
    std::string text;
    for (const Cell& cell : grid[row]) text += utf8(cell.glyph);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

}  // namespace pane
