// The shadow text screen and the code page 437 glyphs.
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "platform/terminal.h"
#include "screen_fixture.h"

using VideoTest = ScreenTest;

// Checked in a child process, whatever other cases ran before in this one.
TEST(VideoStart, BlankScreenGreyOnBlackCursorHomeUnderline) {
    // The child's own EXPECT results would never reach this process, so it folds every check into
    // one flag and reports it only through its exit status, which the parent reads with waitpid.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Stays true only while each of the 25 × 80 cells holds 0x0720, the blank grey-on-black
        // cell that the test name describes.
        bool blank = true;
        for (uint16_t r = 0; r < VIDEO_ROWS; ++r)
            for (uint16_t c = 0; c < VIDEO_COLUMNS; ++c)
                blank = blank && video_cell(r, c) == 0x0720;
        // Both start at 1, so a cursor_get that wrote nothing cannot pass the (0, 0) check.
        uint16_t row = 1, column = 1;
        cursor_get(&row, &column);
        // _exit skips the atexit handlers and static destructors that the test binary shares with
        // the parent; status 0 means all four conditions held.
        _exit(blank && row == 0 && column == 0 && cursor_shape() == CURSOR_UNDERLINE ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(VideoTest, WriteAndReadEveryCornerWithoutMovingTheCursor) {
    const Cursor corners[] = {{0, 0}, {0, 79}, {24, 0}, {24, 79}, {12, 40}};
    // The value goes up by one at each position (0x1E41, 0x1E42, …), so a cell written at the
    // wrong place shows the wrong value.
    Cell value = 0x1E41;
    for (Cursor at : corners) {
        cursor_set(at.row, at.column);
        cell_write(value);
        // cell_write leaves the cursor where it was, so cell_read reads back the same cell.
        EXPECT_EQ(cursor_now(), at);
        EXPECT_EQ(cell_read(), value);
        EXPECT_EQ(video_cell(at.row, at.column), value);
        ++value;
    }
    // The neighbours of (0, 0) and (24, 79) are still blank, so no write spilled into the next
    // cell.
    EXPECT_EQ(video_cell(0, 1), VIDEO_BLANK);
    EXPECT_EQ(video_cell(23, 79), VIDEO_BLANK);
}

TEST_F(VideoTest, PositionsAreTakenAsEightBitValues) {
    // Only the low 8 bits are kept: 0x105 becomes row 5 and 0x203 becomes column 3.
    cursor_set(0x105, 0x203);
    EXPECT_EQ(cursor_now(), (Cursor{5, 3}));
}

// Off the screen the position is kept but no cell is touched, and no cell
// of the next row takes the write.
TEST_F(VideoTest, OffScreenWritesGoNowhereAndReadZero) {
    // A filled screen makes any stray write show as a difference from pattern_cell.
    fill_pattern();
    // (24, 80) lies just past the last cell, and (255, 255) is the largest position that 8 bits
    // can hold.
    const Cursor outside[] = {{25, 0}, {0, 80}, {24, 80}, {255, 255}};
    for (Cursor at : outside) {
        cursor_set(at.row, at.column);
        cell_write(0x4F58);
        // A read off the screen gives 0, not the contents of some other cell.
        EXPECT_EQ(cell_read(), 0) << at;
        EXPECT_EQ(cursor_now(), at);
    }
    for (uint16_t r = 0; r < VIDEO_ROWS; ++r)
        for (uint16_t c = 0; c < VIDEO_COLUMNS; ++c)
            ASSERT_EQ(video_cell(r, c), pattern_cell(r, c)) << r << "," << c;
}

TEST_F(VideoTest, CursorShapesAreFixed) {
    cursor_hide();
    EXPECT_EQ(cursor_shape(), 0xFFFF);
    cursor_show();
    EXPECT_EQ(cursor_shape(), 0x0607);
    // A second show leaves the shape unchanged.
    cursor_show();
    EXPECT_EQ(cursor_shape(), 0x0607);
}

TEST_F(VideoTest, FlushAndEndWithoutTerminalLeaveTheShadowAlone) {
    cursor_set(3, 4);
    cell_write(0x2F41);
    video_flush();
    video_end();
    // A second video_end must not disturb the shadow screen or the cursor either.
    video_end();
    EXPECT_EQ(video_cell(3, 4), 0x2F41);
    EXPECT_EQ(cursor_now(), (Cursor{3, 4}));
}

TEST(Cp437, GlyphsOfKnownBytes) {
    const struct {
        uint8_t code;
        char32_t glyph;
    } cases[] = {
        {0x00, U' '}, {0x01, U'☺'}, {0x07, U'•'}, {0x0A, U'◙'}, {0x0D, U'♪'}, {0x1B, U'←'},
        {0x1F, U'▼'}, {0x20, U' '}, {0x41, U'A'}, {0x7E, U'~'}, {0x7F, U'⌂'}, {0x80, U'Ç'},
        {0x82, U'é'}, {0x9B, U'¢'}, {0xB0, U'░'}, {0xB3, U'│'}, {0xBA, U'║'}, {0xBB, U'╗'},
        {0xBC, U'╝'}, {0xC4, U'─'}, {0xC8, U'╚'}, {0xC9, U'╔'}, {0xCD, U'═'}, {0xDB, U'█'},
        {0xE1, U'ß'}, {0xE3, U'π'}, {0xF9, U'∙'}, {0xFA, U'·'}, {0xFE, U'■'}, {0xFF, U'\u00A0'},
    };
    // The byte is printed in hex, so the failing case can be found in the table.
    for (const auto& c : cases) EXPECT_EQ(cp437_glyph(c.code), c.glyph) << std::hex << int(c.code);
}

// No byte reaches the terminal as a control character, and no two bytes
// but the two blanks (0x00 and the space) look alike.
TEST(Cp437, EveryByteIsAPrintableGlyphOfItsOwn) {
    std::set<char32_t> seen;
    // The loop starts at 1 because byte 0x00 shows as a space, the same glyph as 0x20, and would
    // count as a duplicate.
    for (int code = 1; code < 256; ++code) {
        char32_t glyph = cp437_glyph(static_cast<uint8_t>(code));
        // Code points below 0x20, and 0x7F through 0x9F, are the C0 controls, DEL and the C1
        // controls.
        EXPECT_FALSE(glyph < 0x20 || (glyph >= 0x7F && glyph < 0xA0)) << std::hex << code;
        // The set's insert returns false in .second when the glyph was already given to an earlier
        // byte.
        EXPECT_TRUE(seen.insert(glyph).second) << std::hex << code;
    }
}
