// The plain lines that stand for the screen when it is not drawn: each
// event's line with the names it concerns, events without their record, and
// what is said only once.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/status.h"
#include "platform/host.h"
#include "screen/plain.h"
#include "screen/screen.h"
#include "tests/support/fake_clock.h"

namespace {

// One call to plain_event: the event number and, only when with_record is set, a pointer to the
// record; otherwise plain_event gets nullptr.
struct Step {
    uint16_t event;
    // Keeps "no record" apart from a zeroed record, which the "no record" case below depends on.
    bool with_record;
    TransferStatus record;
};

Step bare(uint16_t event) { return {event, false, {}}; }

// The event with a record that holds value in field and zeros elsewhere.
template <typename T>
Step with(uint16_t event, T TransferStatus::*field, T value) {
    // T is deduced from both the member pointer and the value, so the value must have the field's
    // exact type; that is why the cases write uint64_t{...} for bytes.
    Step step{event, true, {}};
    step.record.*field = value;
    return step;
}

Step named(uint16_t event, const char* name) {
    return with(event, &TransferStatus::file_name, name);
}
Step status_text(const char* text) {
    return with(SCREEN_STATUS_TEXT, &TransferStatus::status_text, text);
}

// Feeds the steps to plain_event in order and returns all they wrote to standard error. State kept
// by the plain lines carries over from one call to the next, which the wait test relies on.
std::string said(const std::vector<Step>& steps) {
    testing::internal::CaptureStderr();
    // The record pointer refers to the caller's vector and is valid only for this call.
    for (const Step& s : steps) plain_event(s.event, s.with_record ? &s.record : nullptr);
    return testing::internal::GetCapturedStderr();
}

TEST(PlainLines, EachEventSaysItsLine) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::string expected;
    };
    const Case cases[] = {
        {"send",
         {named(SCREEN_OPENING_FILE, "DATA.BIN"),
          with(SCREEN_OPEN_OKAY, &TransferStatus::bytes, uint64_t{1234567}),
          bare(SCREEN_TRANSMITTING),
          // Within PLAIN_PROGRESS_SECONDS of the caption: no progress yet.
          with(SCREEN_UPDATE, &TransferStatus::bytes, uint64_t{8192})},
         "karven: Opening file DATA.BIN\n"
         "karven: Open okay, file size = 1,234,567\n"
         "karven: Transmitting file DATA.BIN, 1,234,567 bytes\n"},
        // The size of a file sent before is not the received file's.
        {"receive",
         {named(SCREEN_OPENING_FILE, "COPY.BIN"), bare(SCREEN_RECEIVING)},
         "karven: Opening file COPY.BIN\n"
         "karven: Receiving file COPY.BIN\n"},
        {"file missing",
         {named(SCREEN_OPENING_FILE, "MISSING.TXT"), bare(SCREEN_CANT_OPEN)},
         "karven: Opening file MISSING.TXT\n"
         "karven: Can't open the file! MISSING.TXT\n"},
        {"older copy cannot move",
         {named(SCREEN_OPENING_FILE, "REPORT.TXT"), named(SCREEN_CANT_CREATE, "REPORT.OLD")},
         "karven: Opening file REPORT.TXT\n"
         "karven: Can't create the file! REPORT.TXT (its older copy cannot become "
         "REPORT.OLD)\n"},
        {"file cannot be created",
         {named(SCREEN_OPENING_FILE, "NODIR/FILE.BIN"), bare(SCREEN_CANT_CREATE)},
         "karven: Opening file NODIR/FILE.BIN\n"
         "karven: Can't create the file! NODIR/FILE.BIN\n"},
        {"older copy moved",
         {named(SCREEN_RENAMING, "REPORT.OLD")},
         "karven: File exists, renaming to REPORT.OLD\n"},
        {"port",
         {with(SCREEN_PORT_FAILED, &TransferStatus::port_error,
               "/dev/ttyS0: No such file or directory")},
         "karven: Can't open the port: /dev/ttyS0: No such file or directory\n"},
        {"hold said when it begins",
         {status_text(STATUS_OKAY), status_text(STATUS_FLOW), status_text(STATUS_FLOW),
          status_text(STATUS_RETRY), status_text(STATUS_FLOW)},
         "karven: The other side holds the line (CTS or DSR)\n"
         "karven: The other side holds the line (CTS or DSR)\n"},
        {"endings",
         {bare(SCREEN_PORT_GONE), bare(SCREEN_NO_ANSWER)},
         "karven: The port went away\n"
         "karven: The other side stopped answering\n"},
        {"no record",
         {bare(SCREEN_OPENING_FILE), bare(SCREEN_OPEN_OKAY), bare(SCREEN_RENAMING),
          bare(SCREEN_PORT_FAILED), bare(SCREEN_UPDATE), bare(SCREEN_STATUS_TEXT)},
         "karven: Opening file \n"
         "karven: Open okay\n"
         "karven: File exists, renaming to \n"
         "karven: Can't open the port: \n"},
        {"what the windows alone show",
         {bare(SCREEN_OPEN), bare(SCREEN_STATUS_WINDOW), bare(SCREEN_CLOSE), bare(99)},
         ""},
        {"control bytes in a name",
         {named(SCREEN_OPENING_FILE, "A\x1b[2J\x07\x7f.TXT")},
         "karven: Opening file A?[2J??.TXT\n"},
    };
    // The case name is printed on failure to show which sequence went wrong.
    for (const Case& c : cases) EXPECT_EQ(said(c.steps), c.expected) << c.name;
}

// The file service's reason stands in the line, with the name as typed.
TEST(PlainLines, FileFailuresSayTheReasonTheFileServiceGave) {
    const struct {
        uint16_t event;
        const char* reason;
        std::string line;
    } cases[] = {
        {SCREEN_CANT_OPEN, "nosuch.txt: No such file or directory",
         "karven: Can't open the file! nosuch.txt: No such file or directory\n"},
        {SCREEN_CANT_CREATE, "fw.bin: FW.OLD already exists: move or delete it, then receive again",
         "karven: Can't create the file! fw.bin: FW.OLD already exists: move or delete it, then "
         "receive again\n"},
    };
    for (const auto& c : cases) {
        // file_error is a global the plain lines read. It is set just before the event and cleared
        // right after, so no later event or test sees this reason.
        transfer_status.file_error = c.reason;
        // CANT_OPEN gets no record, and CANT_CREATE gets a zeroed one whose null file_name adds no
        // "older copy" part. The line then carries the reason in place of the remembered name.
        const std::string line = said({Step{c.event, c.event == SCREEN_CANT_CREATE, {}}});
        transfer_status.file_error = nullptr;
        EXPECT_EQ(line, c.line);
    }
}

// A wait is said when it begins, then every half minute however often the
// event comes; a new wait, a connection or the transfer's start ends it.
TEST(PlainLines, AWaitIsSaidOnceThenEveryHalfMinute) {
    // Starts the fake clock from a known point. The expected lines treat each at() argument as
    // seconds since the wait began: at 31 the line says "31 s".
    fake_clock_reset();
    auto waiting = [](const char* note) {
        return with(SCREEN_WAITING, &TransferStatus::port_note, note);
    };
    auto at = [&](int64_t seconds, const char* note) {
        fake_clock_advance(seconds * 1000000000);
        return said({waiting(note)});
    };
    const char* listen = "a connection on COM1 (tcp-listen://127.0.0.1:3001)";
    EXPECT_EQ(at(0, listen),
              "karven: Waiting for a connection on COM1 (tcp-listen://127.0.0.1:3001)\n");
    // Under half a minute since the first line, so nothing is said.
    EXPECT_EQ(at(29, listen), "");
    EXPECT_EQ(
        at(31, listen),
        "karven: Still waiting for a connection on COM1 (tcp-listen://127.0.0.1:3001), 31 s so "
        "far\n");
    // Still silent at 59 s, though the event keeps coming.
    EXPECT_EQ(at(59, listen), "");
    // 200 s is said through time_spent as 3 min 20 s (3 × 60 + 20).
    EXPECT_EQ(at(200, listen),
              "karven: Still waiting for a connection on COM1 (tcp-listen://127.0.0.1:3001), 3 min "
              "20 s so far\n");
    // 9 s after the last line, so silent again.
    EXPECT_EQ(at(209, listen), "");
    // A connection ends the wait and is said with its own note.
    EXPECT_EQ(said({with(SCREEN_CONNECTED, &TransferStatus::port_note,
                         "COM1 (tcp-listen://127.0.0.1:3001): the other end is 127.0.0.1:41234")}),
              "karven: Connected on COM1 (tcp-listen://127.0.0.1:3001): the other end is "
              "127.0.0.1:41234\n");
    const char* handshake = "the other side on COM1 (tcp-listen://127.0.0.1:3001)";
    // After the connection this is a new wait, so it begins with "Waiting", not "Still waiting".
    EXPECT_EQ(at(210, handshake),
              "karven: Waiting for the other side on COM1 (tcp-listen://127.0.0.1:3001)\n");
    // The transfer's start ends the wait and says nothing about waiting itself.
    EXPECT_EQ(said({bare(SCREEN_RECEIVING)}).find("Waiting"), std::string::npos);
    // Because the start ended the wait, the same note at 300 s is said as a wait beginning anew.
    EXPECT_EQ(at(300, handshake),
              "karven: Waiting for the other side on COM1 (tcp-listen://127.0.0.1:3001)\n");
}

// Under a minute only seconds show, and under an hour minutes and seconds. From an hour on only
// hours and minutes show: 90061 s is 25 h 1 min 1 s and reads "25 h 1 min", so hours never fold
// into days.
TEST(PlainLines, TimeSpentReadsAsAPersonSaysIt) {
    const struct {
        int64_t seconds;
        const char* text;
    } cases[] = {{0, "0 s"},          {59, "59 s"},
                 {60, "1 min 0 s"},   {3599, "59 min 59 s"},
                 {3600, "1 h 0 min"}, {90061, "25 h 1 min"}};
    for (const auto& c : cases) EXPECT_EQ(time_spent(c.seconds), c.text) << c.seconds;
}

// The start line names the line's speed where the port knows it; progress
// and the outcome give the rate with the share of the line it is, also
// where a block's own rate would not fit the status window's field, and
// the rate alone where it is more than the line carries.
TEST(PlainLines, TheLineSpeedAndTheShareOfTheLineWhereKnown) {
    struct Case {
        uint32_t speed;
        uint8_t bits;
        // Bytes counted by the update that comes 10 s after the start line, so the rate is this
        // divided by 10.
        uint64_t bytes_in_10_s;
        std::string caption, progress;
    };
    // Worked shares: at 115200 baud and 10 bits the line carries 11,520 CPS, so 11,520 is 100%.
    // 3000000/10 is 300,000, so 100,000 is 33%. 1000000/11 is 90,909, so 45,454 is 49%, truncated.
    // Done is bytes over 1,000,000, truncated: 115,200 is 11%. 11,521 CPS, or 11,520 against
    // 10,472 at 11 bits, exceeds the line, so only the rate shows. Speed 0 gives no caption and no
    // share.
    const Case cases[] = {
        {115200, 10, 115200, ", speed 115200 baud", "11,520 CPS (100% of the line), 11% done"},
        {3000000, 10, 1000000, ", speed 3000000 baud", "100,000 CPS (33% of the line), 100% done"},
        {1000000, 11, 454545, ", speed 1000000 baud", "45,454 CPS (49% of the line), 45% done"},
        {0, 10, 115200, "", "11,520 CPS, 11% done"},
        // More than the line carries: no line paced it.
        {115200, 10, 115210, ", speed 115200 baud", "11,521 CPS, 11% done"},
        {115200, 11, 115200, ", speed 115200 baud", "11,520 CPS, 11% done"},
        {9600, 10, 576000, ", speed 9600 baud", "57,600 CPS, 57% done"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.speed);
        // Each case restarts the clock so its update falls 10 s after its own start line.
        fake_clock_reset();
        // Set before the start line, whose caption names the speed.
        plain_line_speed(c.speed, c.bits);
        TransferStatus update{};
        // Gives the "10 blocks" at the head of the progress line.
        update.block = 10;
        update.bytes = c.bytes_in_10_s;
        const std::string start =
            said({named(SCREEN_OPENING_FILE, "DATA.BIN"),
                  with(SCREEN_OPEN_OKAY, &TransferStatus::bytes, uint64_t(1000000)),
                  bare(SCREEN_TRANSMITTING)});
        fake_clock_advance(host_now_ns() + 10000000000);
        const std::string later = said({Step{SCREEN_UPDATE, true, update}});
        EXPECT_NE(start.find("Transmitting file DATA.BIN, 1,000,000 bytes" + c.caption + "\n"),
                  std::string::npos)
            << start;
        // grouped writes the byte count with thousands separators, as in 1,000,000.
        EXPECT_EQ(later, "karven: 10 blocks, " + grouped(c.bytes_in_10_s) + " bytes, " +
                             c.progress + "\n");
    }
    // Puts the line speed back to unknown so that start lines said later carry no speed caption.
    plain_line_speed(0, 10);
}

}  // namespace
