// The screen events, read back from the shadow screen.
#include "screen_fixture.h"
#include "tests/support/send_screen.h"
#include "utf8.h"

namespace {

// The four screen variables that state_now reads, bundled so one comparison checks them all; the
// defaulted == compares them member by member.
struct State {
    uint16_t current_window, origin_row, origin_column, next_row;
    bool operator==(const State&) const = default;
};

// Copies the values at the moment of the call, so comparing two snapshots shows whether an event
// moved the current window, the window origin or the row for the next message.
State state_now() { return {current_window, origin_row, origin_column, next_row}; }

// One TransferStatus is reused across events, so a field set for one event is still there for the
// next unless overwritten. MessageWindowSequences relies on this when it swaps file_name after the
// opening line.
class EventTest : public ScreenTest {
protected:
    // Value-initialised, so pointers start null and numbers zero; each helper writes only the
    // fields its event needs.
    TransferStatus status{};

    // The text of n cells from (row, column) and that all of them carry the
    // attribute.
    void expect_text(uint16_t row, uint16_t column, const std::string& text, uint8_t attribute) {
        // Checks exactly text.size() cells, so cells right of the text are not looked at here;
        // callers that care check them with video_cell.
        EXPECT_EQ(row_text(row, column, static_cast<uint16_t>(text.size())), text)
            << "row " << row << " column " << column;
        for (uint16_t i = 0; i < text.size(); ++i)
            EXPECT_EQ(attribute_at(row, column + i), attribute)
                << "row " << row << " column " << column + i;
    }

    // The name pointer is kept in status, so it must stay alive for later events that read
    // file_name, such as SCREEN_RENAMING.
    void open_message(const char* name) {
        screen(SCREEN_OPEN);
        status.file_name = name;
        screen(SCREEN_OPENING_FILE, &status);
    }

    // Brings a send to the point where all three windows are up; afterwards the state is {2, 12,
    // 25, 13}, as StatusWindowLabels checks.
    void open_for_sending(uint32_t size) {
        open_message("REPORT.TXT");
        status.bytes = size;
        screen(SCREEN_OPEN_OKAY, &status);
        screen(SCREEN_STATUS_WINDOW);
    }

    // Sets all five shown fields and sends a single update event. bytes is 64-bit, so sizes past
    // 32 bits reach the handler whole.
    void update(uint16_t block, uint16_t length, uint64_t bytes, uint16_t rate, const char* text) {
        status.block = block;
        status.length = length;
        status.bytes = bytes;
        status.rate = rate;
        status.status_text = text;
        screen(SCREEN_UPDATE, &status);
    }
};

}  // namespace

// Rows 4 onward must match the reference rows built by send_screen_rows from the same values given
// to update. Rows 0 to 3 and 21 to 24 must be empty, so nothing is drawn outside the windows.
TEST_F(EventTest, WholeSendScreenCellForCell) {
    open_for_sending(123456);
    screen(SCREEN_TRANSMITTING);
    update(12, 8192, 1048576, 11520, STATUS_OKAY);
    const std::vector<std::string> expected =
        send_screen_rows("12", "8192", "1048576", "11520", "Okay");
    for (uint16_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(shadow_row_utf8(4 + i), expected[i]) << "row " << 4 + i;
    for (uint16_t r : {0, 1, 2, 3, 21, 22, 23, 24}) EXPECT_EQ(shadow_row_utf8(r), "") << r;
}

// Which cells carry which attribute in the same screen: the frames and
// blanks in the frame colour, the texts in the text colour, the caption
// blinking.
TEST_F(EventTest, WholeSendScreenAttributes) {
    open_for_sending(123456);
    screen(SCREEN_TRANSMITTING);
    update(12, 8192, 1048576, 11520, STATUS_OKAY);
    // Frame cells are sampled at corners and edges of each window, texts over their whole width;
    // the cell at (0, 0), outside every window, must hold 0x07.
    EXPECT_EQ(attribute_at(5, 4), 0x2C);
    EXPECT_EQ(attribute_at(6, 5), 0x2C);
    expect_text(7, 8, "File transfer protocol", 0x2F);
    EXPECT_EQ(attribute_at(12, 11), 0x2C);
    EXPECT_EQ(attribute_at(9, 12), 0x1F);
    EXPECT_EQ(attribute_at(10, 14), 0x1F);
    expect_text(10, 15, "Opening file REPORT.TXT", 0x1E);
    expect_text(11, 50, "File size = 123456", 0x1E);
    EXPECT_EQ(attribute_at(11, 68), 0x1F);
    EXPECT_EQ(attribute_at(13, 24), 0x1F);
    EXPECT_EQ(attribute_at(12, 25), 0x3C);
    EXPECT_EQ(attribute_at(13, 39), 0x3C);
    expect_text(15, 29, "   Bytes :", 0x3E);
    expect_text(15, 40, "1048576", 0x3E);
    expect_text(18, 29, "Transmitting file", 0xBE);
    EXPECT_EQ(attribute_at(18, 46), 0x3C);
    EXPECT_EQ(attribute_at(19, 51), 0x3C);
    EXPECT_EQ(attribute_at(0, 0), 0x07);
    EXPECT_EQ(cursor_shape(), CURSOR_HIDDEN);
}

// SCREEN_OPEN makes window 0 current with origin (5, 4) and the next message row 9; the title
// lines sit at rows 6 and 8 from column 8.
TEST_F(EventTest, OpenSetsTheStateAndWritesTheTitle) {
    screen(SCREEN_OPEN);
    EXPECT_EQ(state_now(), (State{0, 5, 4, 9}));
    expect_text(6, 8, "     K A R V E N", 0x2F);
    expect_text(8, 8, "     Version 3.10", 0x2F);
    EXPECT_EQ(cursor_shape(), CURSOR_HIDDEN);
}

// Each case starts from a reset screen. file_name is switched to REPORT.OLD after the opening
// line, so SCREEN_RENAMING shows that name. SCREEN_OPEN_OKAY is sent with nullptr, so that event
// has to work without a status.
TEST_F(EventTest, MessageWindowSequences) {
    const struct {
        const char* name;
        std::vector<uint16_t> events;   // after SCREEN_OPEN and SCREEN_OPENING_FILE
        std::vector<const char*> rows;  // rows 10, 11, 12 from column 15
    } cases[] = {
        {"send", {SCREEN_OPEN_OKAY}, {"Opening file REPORT.TXT", "Open okay", ""}},
        {"send fails", {SCREEN_CANT_OPEN}, {"Opening file REPORT.TXT", "Can't open the file!", ""}},
        {"receive fails",
         {SCREEN_CANT_CREATE},
         {"Opening file REPORT.TXT", "Can't create the file!", ""}},
        {"receive over a file",
         {SCREEN_RENAMING, SCREEN_OPEN_OKAY},
         {"Opening file REPORT.TXT", "File exists, renaming to REPORT.OLD", "Open okay"}},
        {"rename fails",
         {SCREEN_CANT_CREATE},
         {"Opening file REPORT.TXT", "Can't create the file!", ""}},
        {"create fails after the rename",
         {SCREEN_RENAMING, SCREEN_CANT_CREATE},
         {"Opening file REPORT.TXT", "File exists, renaming to REPORT.OLD",
          "Can't create the file!"}},
    };
    for (const auto& c : cases) {
        reset_screen_state();
        open_message("REPORT.TXT");
        status.file_name = "REPORT.OLD";
        for (uint16_t event : c.events)
            screen(event, event == SCREEN_OPEN_OKAY ? nullptr : &status);
        // Each of rows 10 to 12 must hold its text from column 15 and then blank 0x1F20 cells up
        // to column 70. For example, "Open okay" is nine cells long, so the blanks run from column
        // 24 to 70.
        for (uint16_t i = 0; i < 3; ++i) {
            std::string text = c.rows[i];
            expect_text(10 + i, 15, text, 0x1E);
            for (uint16_t col = 15 + text.size(); col < 71; ++col)
                EXPECT_EQ(video_cell(10 + i, col), 0x1F20) << c.name << " row " << 10 + i;
        }
        // The opening message leaves next_row at 11, and each following event adds one. A rename
        // plus open okay ends at 13; a single failure ends at 12.
        EXPECT_EQ(state_now(), (State{1, 9, 12, static_cast<uint16_t>(11 + c.events.size())}))
            << c.name;
    }
}

// The size goes from column 50 of the "Open okay" row, in unsigned decimal;
// a size too long to end before the frame moves left, whole.
TEST_F(EventTest, FileSizes) {
    // "File size = " takes 12 cells, and the text may end no later than column 70. With nine
    // digits, 50 + 21 - 1 = 70 fits. With ten digits, starting at 50 would reach column 71, so the
    // text starts at 49. With the twenty digits of UINT64_MAX, the 32 cells start at 39 and end at
    // 70. 5368709120 shows that sizes past 32 bits print in full.
    const struct {
        uint64_t bytes;
        uint16_t column;
        const char* shown;
    } cases[] = {
        {0, 50, "File size = 0"},
        {123456, 50, "File size = 123456"},
        {123456789, 50, "File size = 123456789"},
        {1234567890, 49, "File size = 1234567890"},
        {0xFFFFFFFE, 49, "File size = 4294967294"},
        {5368709120, 49, "File size = 5368709120"},
        {UINT64_MAX, 39, "File size = 18446744073709551615"},
    };
    for (const auto& c : cases) {
        reset_screen_state();
        open_message("F");
        status.bytes = c.bytes;
        screen(SCREEN_OPEN_OKAY, &status);
        expect_text(11, 15, "Open okay", 0x1E);
        std::string shown = c.shown;
        expect_text(11, c.column, shown, 0x1E);
        // Even the longest size leaves the frame cell at column 71 as drawn.
        EXPECT_EQ(video_cell(11, 71), 0x1FBA) << c.bytes;
    }
}

// "Opening file " puts the name at column 28, and 43 cells fill columns 28 to 70. "File exists,
// renaming to " puts it at 40, leaving 31 cells. The rename line uses the same 60-character name,
// because file_name was not changed.
TEST_F(EventTest, LongNamesAreCutAtColumnSeventy) {
    std::string name(60, 'N');
    open_message(name.c_str());
    screen(SCREEN_RENAMING, &status);
    expect_text(10, 28, std::string(43, 'N'), 0x1E);
    expect_text(11, 40, std::string(31, 'N'), 0x1E);
    EXPECT_EQ(video_cell(10, 71), 0x1FBA);
    EXPECT_EQ(video_cell(11, 71), 0x1FBA);
}

// The status window is window 2 with origin (12, 25), and the next row is 13. The six labels fill
// rows 13 to 18 at column 29, the last being the placeholder that captions later cover.
TEST_F(EventTest, StatusWindowLabels) {
    open_for_sending(1);
    EXPECT_EQ(state_now(), (State{2, 12, 25, 13}));
    const char* labels[] = {
        "   Block :", "  Length :", "   Bytes :", "Rate CPS :", "  Status :", "Synchronizing ..."};
    for (uint16_t k = 0; k < 6; ++k) expect_text(13 + k, 29, labels[k], 0x3E);
    EXPECT_EQ(attribute_at(18, 46), 0x3C);
}

// Block and length print as signed 16-bit values: 0xFFFF shows -1 and 0x8000 shows -32768. Bytes
// prints unsigned, so 0x80000000 shows 2147483648. The cell right after "-1" is still blank.
TEST_F(EventTest, UpdateWritesTheFiveValues) {
    open_for_sending(1);
    update(0xFFFF, 0x8000, 0x80000000, 0, STATUS_RETRY);
    expect_text(13, 40, "-1", 0x3E);
    expect_text(14, 40, "-32768 ", 0x3E);
    expect_text(15, 40, "2147483648", 0x3E);
    expect_text(16, 40, "0      ", 0x3E);
    expect_text(17, 40, "Retry", 0x3E);
    EXPECT_EQ(video_cell(13, 42), 0x3C20);
}

// length and rate get a seven-character field that wipes a longer number;
// block and bytes are bare digits and touch nothing right of them.
TEST_F(EventTest, NumberFieldsWhenValuesShrinkAndGrow) {
    // First update with wider values, then narrower ones. The padded fields must clear the old
    // digits, while the bare fields are checked only across their new width.
    open_for_sending(1);
    update(9, 8192, 999, 11520, STATUS_OKAY);
    update(10, 64, 1000, 0, STATUS_OKAY);
    expect_text(14, 40, "64     ", 0x3E);
    expect_text(16, 40, "0      ", 0x3E);
    expect_text(13, 40, "10", 0x3E);
    expect_text(15, 40, "1000", 0x3E);
    EXPECT_EQ(video_cell(13, 42), 0x3C20);
    EXPECT_EQ(video_cell(15, 44), 0x3C20);

    // A shorter bare number leaves the old digits standing.
    update(7, 64, 5, 0, STATUS_OKAY);
    // "70" is the new 7 over the 0 left from "10", and "5000" is 5 over the "000" left from
    // "1000".
    expect_text(13, 40, "70", 0x3E);
    expect_text(15, 40, "5000", 0x3E);
}

// Each status text is written over the previous one; each check covers only the new text's width.
TEST_F(EventTest, StatusTextsCoverOneAnother) {
    open_for_sending(1);
    const char* texts[] = {STATUS_OKAY, STATUS_RETRY, STATUS_FLOW, STATUS_DONE, STATUS_OKAY};
    for (const char* text : texts) {
        status.status_text = text;
        screen(SCREEN_STATUS_TEXT, &status);
        expect_text(17, 40, text, 0x3E);
    }
    status.status_text = STATUS_ABORTED;
    screen(SCREEN_STATUS_TEXT, &status);
    expect_text(17, 40, "Aborted!", 0x3E);
    // Only the status text: the other value rows stay blank.
    for (uint16_t r = 13; r <= 16; ++r) EXPECT_EQ(row_text(r, 40, 11), std::string(11, ' '));
}

// The test sets next_row to 3 by hand, and the caption must set it back to 13. The caption sits on
// row 18 at column 29, with blank frame-coloured cells at 28 and 46 on either side.
TEST_F(EventTest, CaptionsBlinkAndCoverSynchronizing) {
    const struct {
        uint16_t event;
        const char* caption;
    } cases[] = {{SCREEN_TRANSMITTING, "Transmitting file"},
                 {SCREEN_RECEIVING, "  Receiving file "}};
    for (const auto& c : cases) {
        reset_screen_state();
        open_for_sending(1);
        next_row = 3;  // the captions put it back to the first inside row
        screen(c.event);
        EXPECT_EQ(next_row, 13);
        expect_text(18, 29, c.caption, 0xBE);
        EXPECT_EQ(video_cell(18, 46), 0x3C20);
        EXPECT_EQ(video_cell(18, 28), 0x3C20);
    }
}

// Why a transfer ended takes the caption's row, steady, and covers a caption
// or "Synchronizing ..." whole.
TEST_F(EventTest, EndingCaptionsCoverTheCaption) {
    const struct {
        uint16_t before;
        uint16_t event;
        const char* text;
    } cases[] = {{0, SCREEN_PORT_GONE, "Port went away!  "},
                 {SCREEN_TRANSMITTING, SCREEN_NO_ANSWER, "Peer not replying"},
                 {SCREEN_RECEIVING, SCREEN_PORT_GONE, "Port went away!  "}};
    for (const auto& c : cases) {
        reset_screen_state();
        open_for_sending(1);
        if (c.before != 0) screen(c.before);
        const State state = state_now();
        screen(c.event);
        expect_text(18, 29, c.text, 0x3E);
        EXPECT_EQ(video_cell(18, 46), 0x3C20);
        EXPECT_EQ(state_now(), state);
    }
}

// Each listed number must leave the cells, the state, the cursor position and its hidden shape
// exactly as they were.
TEST_F(EventTest, EventsWithoutEffectChangeNothing) {
    open_for_sending(77);
    std::vector<Cell> before = whole_screen();
    State state = state_now();
    Cursor cursor = cursor_now();
    for (uint16_t event : {0, 2, 3, 18, 100, 0x8000, 0xFFFF}) {
        screen(event, &status);
        EXPECT_EQ(whole_screen(), before) << event;
        EXPECT_EQ(state_now(), state) << event;
        EXPECT_EQ(cursor_now(), cursor) << event;
        EXPECT_EQ(cursor_shape(), CURSOR_HIDDEN) << event;
    }
}

// Close must restore the cells saved before the first window, the cursor at (22, 3) and its
// underline shape. It must also set current_window to 0xFFFF and leave every slot's saved pointer
// null, whether three windows were open or only the message window.
TEST_F(EventTest, CloseGivesBackTheScreenAndTheCursor) {
    const struct {
        const char* name;
        bool status_window;
    } cases[] = {{"after the transfer", true}, {"file not opened", false}};
    for (const auto& c : cases) {
        reset_screen_state();
        fill_pattern();
        cursor_set(22, 3);
        std::vector<Cell> before = whole_screen();
        open_message("REPORT.TXT");
        if (c.status_window) {
            screen(SCREEN_OPEN_OKAY);
            screen(SCREEN_STATUS_WINDOW);
            screen(SCREEN_RECEIVING);
            update(3, 1024, 3000, 900, STATUS_DONE);
        } else {
            screen(SCREEN_CANT_OPEN);
        }
        screen(SCREEN_CLOSE);
        EXPECT_EQ(whole_screen(), before) << c.name;
        EXPECT_EQ(cursor_now(), (Cursor{22, 3})) << c.name;
        EXPECT_EQ(cursor_shape(), CURSOR_UNDERLINE) << c.name;
        EXPECT_EQ(current_window, 0xFFFF) << c.name;
        for (const WindowSlot& slot : window_slots) EXPECT_EQ(slot.saved, nullptr) << c.name;
    }
}

// A second close finds no window: nothing is put back twice, and no slot
// beyond the three is touched.
TEST_F(EventTest, SecondCloseOnlyShowsTheCursor) {
    fill_pattern();
    cursor_set(2, 2);
    open_for_sending(5);
    screen(SCREEN_CLOSE);
    std::vector<Cell> after = whole_screen();
    cursor_hide();
    screen(SCREEN_CLOSE);
    EXPECT_EQ(whole_screen(), after);
    EXPECT_EQ(cursor_now(), (Cursor{2, 2}));
    EXPECT_EQ(cursor_shape(), CURSOR_UNDERLINE);
    EXPECT_EQ(current_window, 0xFFFF);
}

// Without memory for the save buffers nothing is framed, but the texts land
// at their places on the bare screen, and the close puts nothing back.
TEST_F(EventTest, WithoutSaveBuffersTextsLandOnTheBareScreen) {
    // With no_memory the state still advances to window 2, yet the frame corners stay VIDEO_BLANK.
    // Texts are written at their places, and since nothing was saved, close leaves them standing
    // and puts the cursor at (0, 0).
    window_allocate = no_memory;
    open_message("A");
    screen(SCREEN_OPEN_OKAY);
    screen(SCREEN_STATUS_WINDOW);
    EXPECT_EQ(state_now(), (State{2, 12, 25, 13}));
    EXPECT_EQ(video_cell(5, 4), VIDEO_BLANK);
    EXPECT_EQ(video_cell(12, 25), VIDEO_BLANK);
    expect_text(6, 8, "     K A R V E N", 0x2F);
    expect_text(10, 15, "Opening file A", 0x1E);
    expect_text(13, 29, "   Block :", 0x3E);
    screen(SCREEN_CLOSE);
    expect_text(6, 8, "     K A R V E N", 0x2F);
    expect_text(13, 29, "   Block :", 0x3E);
    EXPECT_EQ(cursor_now(), (Cursor{0, 0}));
    EXPECT_EQ(cursor_shape(), CURSOR_UNDERLINE);
}

// The port error goes on next_row, but never below row 12, the last row inside the frame. After
// opening alone it lands on 11, and after one event on 12. After a rename plus open okay, next_row
// is 13, yet the error still lands on 12. The reason is cut so the line ends at column 70, and row
// 13 keeps its bottom frame.
TEST_F(EventTest, PortFailureGoesBelowTheMessagesButStaysInside) {
    const struct {
        const char* name;
        std::vector<uint16_t> events;  // after SCREEN_OPENING_FILE
        uint16_t row;
    } cases[] = {
        {"after open okay", {SCREEN_OPEN_OKAY}, 11 + 1},
        {"after a rename and open okay", {SCREEN_RENAMING, SCREEN_OPEN_OKAY}, 12},
        {"right after opening", {}, 11},
    };
    for (const auto& c : cases) {
        reset_screen_state();
        open_message("REPORT.TXT");
        for (uint16_t event : c.events)
            screen(event, event == SCREEN_OPEN_OKAY ? nullptr : &status);
        status.port_error = "/dev/ttyS0: No such file or directory";
        screen(SCREEN_PORT_FAILED, &status);
        expect_text(c.row, 15, "Can't open the port: /dev/ttyS0: No such file or direct", 0x1E);
        EXPECT_EQ(video_cell(c.row, 71), 0x1FBA) << c.name;
        EXPECT_EQ(row_text(13, 12, 3), "\xC8\xCD\xCD") << c.name;
    }
}

// With a null reason, only the 21-cell prefix is written; column 15 + 21 = 36 stays blank.
TEST_F(EventTest, PortFailureWithoutAReason) {
    open_message("F");
    status.port_error = nullptr;
    screen(SCREEN_PORT_FAILED, &status);
    expect_text(11, 15, "Can't open the port: ", 0x1E);
    EXPECT_EQ(video_cell(11, 36), 0x1F20);
}
