#include "screen/screen.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/video.h"
#include "screen/plain.h"
#include "screen/window.h"

const WindowRect window_rects[3] = {
    {5, 4, 13, 34},
    {9, 12, 14, 72},
    {12, 25, 20, 52},
};

const WindowColors window_colors[3] = {
    {0x2C00, 0x2F00},
    {0x1F00, 0x1E00},
    {0x3C00, 0x3E00},
};

uint16_t current_window;
uint16_t origin_row;
uint16_t origin_column;
uint16_t next_row;

namespace {

constexpr const char* TITLE_LINES[] = {"     K A R V E N", "File transfer protocol",
                                       "     Version 3.10"};
constexpr const char* STATUS_LABELS[] = {
    "   Block :", "  Length :", "   Bytes :", "Rate CPS :", "  Status :", "Synchronizing ..."};

constexpr uint16_t TITLE_COLUMN = 4;  // from origin_column
constexpr uint16_t MESSAGE_COLUMN = 3;
constexpr uint16_t FILE_SIZE_COLUMN = 38;
constexpr uint16_t LABEL_COLUMN = 4;
constexpr uint16_t VALUE_COLUMN = 15;
constexpr uint16_t CAPTION_ROW = 5;  // from next_row
constexpr uint16_t STATUS_TEXT_ROW = 4;
constexpr Cell BLINK = 0x8000;

// "File size = " (12), an unsigned 64-bit decimal (at most 20) and the end.
char scratch[40];

void open_window(uint16_t slot) {
    const WindowRect& rect = window_rects[slot];
    origin_row = rect.top;
    origin_column = rect.left;
    next_row = rect.top + 1;
    window_open(slot, window_colors[slot].frame_attribute, rect.top, rect.left, rect.bottom,
                rect.right);
}

void write_line(const char* text, Cell attribute, uint16_t column) {
    cursor_set(next_row, origin_column + column);
    ++next_row;
    text_write(text, attribute);
}

void write_optional(const char* text, Cell attribute) {
    if (text != nullptr) text_write(text, attribute);
}

// The digits padded with spaces to seven characters, so that a shorter
// number wipes out every digit of a longer one shown before.
const char* field7(uint16_t value) {
    std::memset(scratch, ' ', 7);
    scratch[7] = '\0';
    int length = std::snprintf(scratch, 8, "%d", static_cast<int16_t>(value));
    scratch[length] = ' ';
    return scratch;
}

void write_value(uint16_t row, const char* text, Cell attribute) {
    cursor_set(next_row + row, origin_column + VALUE_COLUMN);
    text_write(text, attribute);
}

// A terminal smaller than the windows is not drawn on: they would be
// clipped.
void need_room_for_the_windows() {
    uint16_t rows = 0;
    uint16_t columns = 0;
    for (const WindowRect& r : window_rects) {
        rows = std::max(rows, r.bottom);
        columns = std::max(columns, r.right);
    }
    video_need(rows, columns);
}

void open_title() {
    need_room_for_the_windows();
    cursor_hide();
    open_window(WINDOW_TITLE);
    for (const char* line : TITLE_LINES)
        write_line(line, window_colors[WINDOW_TITLE].text_attribute, TITLE_COLUMN);
    current_window = WINDOW_TITLE;
}

void open_status_window() {
    open_window(WINDOW_STATUS);
    for (uint16_t k = 0; k < 6; ++k) {
        cursor_set(next_row + k, origin_column + LABEL_COLUMN);
        text_write(STATUS_LABELS[k], window_colors[WINDOW_STATUS].text_attribute);
    }
    current_window = WINDOW_STATUS;
}

void open_message_window(const TransferStatus* status) {
    open_window(WINDOW_MESSAGE);
    Cell attribute = window_colors[WINDOW_MESSAGE].text_attribute;
    write_line("Opening file ", attribute, MESSAGE_COLUMN);
    write_optional(status != nullptr ? status->file_name : nullptr, attribute);
    current_window = WINDOW_MESSAGE;
}

void open_okay(const TransferStatus* status, Cell attribute) {
    write_line("Open okay", attribute, MESSAGE_COLUMN);
    if (status == nullptr) return;
    int length = std::snprintf(scratch, sizeof scratch, "File size = %llu",
                               static_cast<unsigned long long>(status->bytes));
    // A size too long for its place moves left rather than lose digits.
    const int room = window_rects[WINDOW_MESSAGE].right - 1 - origin_column;
    const int column = std::min<int>(FILE_SIZE_COLUMN, room - length);
    cursor_set(next_row - 1, uint16_t(origin_column + column));
    text_write(scratch, attribute);
}

void status_text(const TransferStatus* status, Cell attribute) {
    if (status == nullptr) return;
    write_value(STATUS_TEXT_ROW, status->status_text != nullptr ? status->status_text : "",
                attribute);
}

void update(const TransferStatus* status, Cell attribute) {
    if (status == nullptr) return;
    std::snprintf(scratch, sizeof scratch, "%d", static_cast<int16_t>(status->block));
    write_value(0, scratch, attribute);
    write_value(1, field7(status->length), attribute);
    std::snprintf(scratch, sizeof scratch, "%llu", static_cast<unsigned long long>(status->bytes));
    write_value(2, scratch, attribute);
    write_value(3, field7(status->rate), attribute);
    status_text(status, attribute);
}

void caption(const char* text, Cell attribute) {
    next_row = origin_row + 1;
    cursor_set(next_row + CAPTION_ROW, origin_column + LABEL_COLUMN);
    text_write(text, attribute | BLINK);
}

// The port is opened after the file, so the message window is the newest
// window here; the line goes below the file's messages but stays inside.
void port_failed(const TransferStatus* status) {
    const WindowRect& rect = window_rects[WINDOW_MESSAGE];
    Cell attribute = window_colors[WINDOW_MESSAGE].text_attribute;
    uint16_t row = std::min<uint16_t>(next_row, rect.bottom - 2);
    cursor_set(row, rect.left + MESSAGE_COLUMN);
    ++next_row;
    text_write("Can't open the port: ", attribute);
    write_optional(status != nullptr ? status->port_error : nullptr, attribute);
}

// Why a transfer ended, in the caption's row of the status window, steady
// (a caption blinks), padded to wipe out "Synchronizing ...".
void ending_caption(const char* text) {
    const WindowRect& rect = window_rects[WINDOW_STATUS];
    cursor_set(rect.top + 1 + CAPTION_ROW, rect.left + LABEL_COLUMN);
    text_write(text, window_colors[WINDOW_STATUS].text_attribute);
}

// Newest first, down to the title window. After a close current_window is
// no slot, and a second close finds nothing left to close.
void close_all() {
    for (; current_window < WINDOW_SLOT_COUNT; --current_window) {
        window_close(current_window);
        if (current_window == 0) {
            current_window = 0xFFFF;
            break;
        }
    }
    cursor_show();
    video_flush();
    video_end();
}

}  // namespace

void screen(uint16_t event, TransferStatus* status) {
    // Taken before the event can change current_window; after SCREEN_CLOSE
    // there is no window, and texts would come out light grey on black.
    Cell attribute = current_window < WINDOW_SLOT_COUNT
                         ? window_colors[current_window].text_attribute
                         : VIDEO_BLANK & 0xFF00;
    switch (event) {
    case SCREEN_OPEN: open_title(); break;
    case SCREEN_STATUS_WINDOW: open_status_window(); break;
    case SCREEN_OPENING_FILE: open_message_window(status); break;
    case SCREEN_OPEN_OKAY: open_okay(status, attribute); break;
    case SCREEN_CANT_OPEN: write_line("Can't open the file!", attribute, MESSAGE_COLUMN); break;
    case SCREEN_CANT_CREATE: write_line("Can't create the file!", attribute, MESSAGE_COLUMN); break;
    case SCREEN_RENAMING:
        write_line("File exists, renaming to ", attribute, MESSAGE_COLUMN);
        write_optional(status != nullptr ? status->file_name : nullptr, attribute);
        break;
    case SCREEN_UPDATE: update(status, attribute); break;
    case SCREEN_TRANSMITTING: caption("Transmitting file", attribute); break;
    case SCREEN_RECEIVING: caption("  Receiving file ", attribute); break;
    case SCREEN_STATUS_TEXT: status_text(status, attribute); break;
    case SCREEN_CLOSE: close_all(); break;
    case SCREEN_PORT_FAILED: port_failed(status); break;
    case SCREEN_PORT_GONE: ending_caption("Port went away!  "); break;
    case SCREEN_NO_ANSWER: ending_caption("Peer not replying"); break;
    default: break;
    }
    video_flush();
    if (event != SCREEN_CLOSE && !video_drawn()) plain_event(event, status);
}

void screen_notice(const char* text) {
    if (!video_drawn()) plain_line("%s", text);
}
