// Text windows and the text writer on the shadow screen.
#include <cstring>

#include "screen_fixture.h"

using WindowTest = ScreenTest;

TEST_F(WindowTest, TitleWindowSavesWhatItCoversAndDrawsTheFrame) {
    fill_pattern();
    cursor_set(3, 7);
    // Arguments are slot, attribute, top, left, bottom and right; a nonzero return means the
    // window opened.
    EXPECT_NE(window_open(0, 0x2C00, 5, 4, 13, 34), 0);

    const WindowSlot& slot = window_slots[0];
    EXPECT_EQ(slot.record.attribute, 0x2C00);
    EXPECT_EQ(slot.record.top, 5);
    EXPECT_EQ(slot.record.left, 4);
    EXPECT_EQ(slot.record.bottom, 13);
    EXPECT_EQ(slot.record.right, 34);
    // The record keeps the cursor as it was before the open, (3, 7), so that close can put it
    // back.
    EXPECT_EQ(slot.record.cursor_row, 3);
    EXPECT_EQ(slot.record.cursor_column, 7);
    ASSERT_NE(slot.saved, nullptr);
    // Bottom and right are exclusive, so the buffer holds 8 rows (5..12) × 30 columns (4..33) =
    // 240 cells in row-major order; for example i = 31 is (5 + 1, 4 + 1) = (6, 5).
    for (uint16_t i = 0; i < 240; ++i)
        ASSERT_EQ(slot.saved[i], pattern_cell(5 + i / 30, 4 + i % 30)) << i;

    for (uint16_t r = 5; r <= 12; ++r) {
        for (uint16_t c = 4; c <= 33; ++c) {
            // Inside cells are spaces; per the Cp437 table 0xCD is ═ and 0xBA is ║, and the
            // corners are ╔ ╗ ╚ ╝.
            uint8_t expected = 0x20;
            bool edge_row = r == 5 || r == 12;
            bool edge_column = c == 4 || c == 33;
            if (edge_row) expected = 0xCD;
            if (edge_column) expected = 0xBA;
            if (edge_row && edge_column)
                expected = r == 5 ? (c == 4 ? 0xC9 : 0xBB) : (c == 4 ? 0xC8 : 0xBC);
            ASSERT_EQ(video_cell(r, c), 0x2C00 | expected) << r << "," << c;
        }
    }
    // Nothing around the window is touched.
    for (uint16_t c = 3; c <= 34; ++c) {
        EXPECT_EQ(video_cell(4, c), pattern_cell(4, c));
        EXPECT_EQ(video_cell(13, c), pattern_cell(13, c));
    }
    for (uint16_t r = 5; r <= 12; ++r) {
        EXPECT_EQ(video_cell(r, 3), pattern_cell(r, 3));
        EXPECT_EQ(video_cell(r, 34), pattern_cell(r, 34));
    }
    // The open leaves the cursor on the frame's last cell, (bottom − 1, right − 1).
    EXPECT_EQ(cursor_now(), (Cursor{12, 33}));
}

// Where the frame tests meet, the later one wins: a column over a row, a
// corner over both.
TEST_F(WindowTest, NarrowWindowsFrameCharacters) {
    // One row (top 3, bottom 4): that row is both the top and the bottom edge, and the bottom test
    // comes later, giving ╚═══╝; one column is both edges, so the right-hand glyphs win: ╗ ║ ╝.
    const struct {
        const char* name;
        uint16_t top, left, bottom, right;
        const char* rows[3];
    } cases[] = {
        {"one row", 3, 10, 4, 15, {"\xC8\xCD\xCD\xCD\xBC"}},
        {"one column", 3, 10, 6, 11, {"\xBB", "\xBA", "\xBC"}},
        {"one cell", 3, 10, 4, 11, {"\xBC"}},
        {"two by two", 3, 10, 5, 12, {"\xC9\xBB", "\xC8\xBC"}},
        {"three by three", 3, 10, 6, 13, {"\xC9\xCD\xBB", "\xBA \xBA", "\xC8\xCD\xBC"}},
    };
    for (const auto& c : cases) {
        // Each case starts from a cleared screen, so an earlier frame cannot show through.
        reset_screen_state();
        ASSERT_NE(window_open(1, 0x1F00, c.top, c.left, c.bottom, c.right), 0) << c.name;
        for (uint16_t r = c.top; r < c.bottom; ++r) {
            const char* expected = c.rows[r - c.top];
            // row_text reads right − left characters from column left; only rows below bottom are
            // checked, because bottom is exclusive.
            EXPECT_EQ(row_text(r, c.left, c.right - c.left), expected) << c.name << " row " << r;
            // The attribute is the high byte, 0x1F of 0x1F00, on every frame and inside cell.
            for (uint16_t col = c.left; col < c.right; ++col) EXPECT_EQ(attribute_at(r, col), 0x1F);
        }
        // Column right on the top row and row bottom at column left stay blank, which shows that
        // both bounds are exclusive.
        EXPECT_EQ(row_text(c.top, c.right, 1), " ") << c.name;
        EXPECT_EQ(row_text(c.bottom, c.left, 1), " ") << c.name;
    }
}

TEST_F(WindowTest, ThreeOverlappingWindowsClosedInReverseGiveEverythingBack) {
    fill_pattern();
    cursor_set(21, 66);
    // Snapshot taken before any window opens, against which the final restore is compared.
    std::vector<Cell> before = whole_screen();
    window_open(0, 0x2C00, 5, 4, 13, 34);
    window_open(1, 0x1F00, 9, 12, 14, 72);
    window_open(2, 0x3C00, 12, 25, 20, 52);
    // Each save buffer holds what was visible: the status window saved part
    // of the message window's frame.
    EXPECT_EQ(window_slots[2].saved[1 * 27 + 0], 0x1F00 | 0xCD);  // (13, 25)
    // Window 1 recorded the cursor where window 0's open left it, on window 0's last cell (12,
    // 33).
    EXPECT_EQ(window_slots[1].record.cursor_row, 12);
    EXPECT_EQ(window_slots[1].record.cursor_column, 33);

    window_close(2);
    // Closing window 2 gives back the cursor it recorded: window 1's last cell, (14 − 1, 72 − 1) =
    // (13, 71).
    EXPECT_EQ(cursor_now(), (Cursor{13, 71}));
    window_close(1);
    EXPECT_EQ(cursor_now(), (Cursor{12, 33}));
    window_close(0);
    EXPECT_EQ(cursor_now(), (Cursor{21, 66}));
    // Closing in reverse order lets each buffer put back exactly what lay beneath its window when
    // it opened.
    EXPECT_EQ(whole_screen(), before);
    // Each close frees its buffer and clears the pointer.
    for (const WindowSlot& slot : window_slots) EXPECT_EQ(slot.saved, nullptr);
}

TEST_F(WindowTest, FailedAllocationDrawsNothingAndCloseRestoresNothing) {
    fill_pattern();
    cursor_set(2, 3);
    std::vector<Cell> before = whole_screen();
    // The allocation hook is replaced so that the save buffer cannot be had.
    window_allocate = no_memory;
    EXPECT_EQ(window_open(1, 0x1F00, 9, 12, 14, 72), 0);
    EXPECT_EQ(whole_screen(), before);
    EXPECT_EQ(cursor_now(), (Cursor{2, 3}));
    WindowSlot empty{};
    // Compared bytewise with a value-initialised slot: a failed open leaves the whole slot, record
    // included, untouched.
    EXPECT_EQ(std::memcmp(&window_slots[1], &empty, sizeof empty), 0);

    // Something drawn meanwhile stays; the cursor goes to the record's
    // position, (0, 0) for a slot never opened.
    cursor_set(10, 20);
    cell_write(0x1E41);
    // With no save buffer, close restores no cells but still moves the cursor to the record's
    // position.
    window_close(1);
    EXPECT_EQ(video_cell(10, 20), 0x1E41);
    EXPECT_EQ(cursor_now(), (Cursor{0, 0}));
}

TEST_F(WindowTest, FailedAllocationKeepsTheRecordOfAnEarlierOpen) {
    window_open(2, 0x3C00, 12, 25, 20, 52);
    window_close(2);
    WindowRecord earlier = window_slots[2].record;
    window_allocate = no_memory;
    EXPECT_EQ(window_open(2, 0x2C00, 1, 1, 3, 3), 0);
    // The failed open does not write its new bounds into the record left by the earlier open.
    EXPECT_EQ(std::memcmp(&window_slots[2].record, &earlier, sizeof earlier), 0);
    EXPECT_EQ(window_slots[2].saved, nullptr);
}

TEST_F(WindowTest, ClosingTwiceRestoresOnceAndMovesTheCursorAgain) {
    fill_pattern();
    cursor_set(1, 1);
    window_open(0, 0x2C00, 5, 4, 13, 34);
    window_close(0);
    std::vector<Cell> after = whole_screen();
    cursor_set(20, 20);
    // The first close freed the buffer, so this one restores nothing, yet it still moves the
    // cursor from (20, 20) back to the recorded (1, 1).
    window_close(0);
    EXPECT_EQ(whole_screen(), after);
    EXPECT_EQ(cursor_now(), (Cursor{1, 1}));
}

TEST_F(WindowTest, SlotsBeyondTheThreeAreRefused) {
    fill_pattern();
    std::vector<Cell> before = whole_screen();
    // Only slots 0 to 2 exist; slot 3 is refused with 0, and closing 3 or 0xFFFF changes nothing.
    EXPECT_EQ(window_open(3, 0x2C00, 5, 4, 13, 34), 0);
    window_close(3);
    window_close(0xFFFF);
    EXPECT_EQ(whole_screen(), before);
}

TEST_F(WindowTest, TextWriteStopsAtColumnSeventy) {
    // A character is written at each column; the cursor advances only while it stays below 70, and
    // once a character lands at column 70 or beyond, writing stops there: from 50, 21 characters
    // fill columns 50..70; from 75, one character is written and the cursor stays at 75.
    const struct {
        uint16_t column;
        const char* text;
        uint16_t written;
        uint16_t cursor_after;
    } cases[] = {
        {50, "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123", 21, 70},
        {69, "AB", 2, 70},
        {75, "AB", 1, 75},
        {70, "XYZ", 1, 70},
        {10, "Hello", 5, 15},
        {33, "", 0, 33},
    };
    for (const auto& c : cases) {
        reset_screen_state();
        cursor_set(7, c.column);
        text_write(c.text, 0x3E00);
        EXPECT_EQ(row_text(7, c.column, c.written), std::string(c.text, c.written)) << c.column;
        for (uint16_t i = 0; i < c.written; ++i) EXPECT_EQ(attribute_at(7, c.column + i), 0x3E);
        // The cell after the last one written stays blank, and so does the start of the next row.
        EXPECT_EQ(video_cell(7, c.column + c.written), VIDEO_BLANK) << c.column;
        EXPECT_EQ(video_cell(8, 0), VIDEO_BLANK) << "nothing wraps";
        EXPECT_EQ(cursor_now(), (Cursor{7, c.cursor_after})) << c.column;
    }
}

TEST_F(WindowTest, TextWriteKeepsTheAttributeForUpperHalfCodes) {
    cursor_set(4, 2);
    // Bytes of 0x80 and up must leave the attribute byte 0x1E whole, which holds only while the
    // character is taken as unsigned and not sign-extended into the high byte.
    text_write("\x82\xFF\x80", 0x1E00);
    EXPECT_EQ(video_cell(4, 2), 0x1E82);
    EXPECT_EQ(video_cell(4, 3), 0x1EFF);
    EXPECT_EQ(video_cell(4, 4), 0x1E80);
}
