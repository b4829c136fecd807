// UTF-8 text of the shadow screen, for comparing with what a terminal shows.
#pragma once

#include <string>

#include "platform/terminal.h"
#include "platform/video.h"

inline void append_utf8(std::string& out, char32_t c) {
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
}

// The glyphs of one shadow row, trailing blanks dropped when trim is set.
inline std::string shadow_row_utf8(uint16_t row, bool trim = true) {
    std::string out;
    uint16_t end = VIDEO_COLUMNS;
    if (trim)
        while (end > 0 && cp437_glyph(static_cast<uint8_t>(video_cell(row, end - 1))) == U' ')
            --end;
    for (uint16_t c = 0; c < end; ++c)
        append_utf8(out, cp437_glyph(static_cast<uint8_t>(video_cell(row, c))));
    return out;
}
