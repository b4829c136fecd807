// KARVTEST driven as a user drives it: answers on standard input, the
// dialogue read back from standard output, the exit status and the scratch
// files checked.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/selftest/karvtest_process.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Each prompt starts with a newline and ends with a space, with no newline after it.
const std::string SIZE_PROMPT = "\nBuffer size? (8192) ";
const std::string CHOICE_PROMPT = "\nTest CRC and compressor or File I/O? (C/F) ";
const std::string AFTER_PROMPT = "\nWant to check CRC / comp. after the file test? (Y/N) ";
const std::string CODEC_START = "\nFilling the input buffer with consecutive bytes.";

// Printed right after the size answer; n is the size the program took, which is not always the
// text typed.
std::string will_write(int n) { return "Will write " + std::to_string(n) + " records."; }

// One pass per record size, from n bytes down to 1; each pass writes 100 records and then reads
// them back. For example, n = 2 gives a 2-byte pass and then a 1-byte pass.
std::string file_test_text(int n) {
    std::string text;
    for (int r = n; r > 0; --r) {
        std::string bytes = " " + std::to_string(r) + " bytes okay";
        text += "\nOpening file KARVEN.$$$ for write.\nWriting file KARVEN.$$$";
        for (int k = 0; k < 100; ++k) text += "\nRecord " + std::to_string(k) + "," + bytes + ".";
        text += "\nClosing file\nOpening file KARVEN.$$$ for read.\nReading file KARVEN.$$$";
        for (int k = 0; k < 100; ++k) {
            text += "\nRecord " + std::to_string(k) + "," + bytes + ", comparing, okay.";
        }
        text += "\nClosing file";
    }
    return text;
}

// Walks the codec test's output, which holds tick data whose code lengths
// and check values cannot be known beforehand.
class CodecText {
public:
    // Only a reference is kept, so the text must outlive the CodecText object.
    explicit CodecText(const std::string& text) : text_(text) {}

    // "" when the text from CODEC_START to its end is the codec test of size
    // n to its last pass; else what was found where.
    std::string check(unsigned n, unsigned encoder_result) {
        // pos_ moves forward only through successful matches, so where() shows the spot the walk
        // reached.
        pos_ = text_.find(CODEC_START);
        if (pos_ == std::string::npos) return "no codec test";
        if (!literal(CODEC_START + "\nAttempting to compress.\nEncoder returned " +
                     std::to_string(encoder_result) + ".")) {
            return where();
        }
        // r runs from n − 1 down to 0 (n = 2 gives 1, then 0), and each size has a tick pass and
        // then a null pass.
        for (unsigned r = n; r-- > 0;) {
            if (!tick_pass(r) || !null_pass(r))
                return "pass of " + std::to_string(r) + ": " + where();
        }
        // Nothing may follow the last pass.
        return pos_ == text_.size() ? "" : "after the last pass: " + where();
    }

private:
    bool literal(const std::string& s) {
        if (text_.compare(pos_, s.size(), s) != 0) return false;
        pos_ += s.size();
        return true;
    }
    bool number(unsigned* value) {
        size_t used = 0;
        // A digit must come first, because stoul would also skip leading spaces and take a sign;
        // substr caps the number at 8 digits.
        if (pos_ >= text_.size() || !std::isdigit(static_cast<unsigned char>(text_[pos_])))
            return false;
        *value = static_cast<unsigned>(std::stoul(text_.substr(pos_, 8), &used));
        pos_ += used;
        return true;
    }
    bool hex4() {
        // Exactly four hex digits, all upper case; a lower-case digit fails the check.
        for (int i = 0; i < 4; ++i, ++pos_) {
            if (pos_ >= text_.size() || !std::isxdigit(static_cast<unsigned char>(text_[pos_])) ||
                std::islower(static_cast<unsigned char>(text_[pos_]))) {
                return false;
            }
        }
        return true;
    }
    // Expanding and comparing, after a compress that gave code_length.
    bool back(unsigned r, unsigned code_length) {
        // 65535 is the no-gain result; the expansion is then skipped, and any other code length
        // must not exceed r.
        if (code_length == 65535)
            return literal("\nExpanding, skipped: no gain.\nComparing, okay.");
        return code_length <= r &&
               literal("\nExpanding, returned " + std::to_string(r) + ".\nComparing, okay.");
    }
    bool tick_pass(unsigned r) {
        unsigned code_length = 0;
        if (!literal("\nFilling the buffer with " + std::to_string(r) +
                     " bytes.\nCompressing, returned ") ||
            !number(&code_length) || !literal(".") || !back(r, code_length)) {
            return false;
        }
        // Sizes below 3 get no CRC, so no check value follows.
        if (r < 3) return literal("\nNo CRC for fewer than 3 bytes.\n");
        return literal("\nCalculating CRC.\nChecking CRC of ") && hex4() && literal(", okay.\n");
    }
    // r zeros code to themselves up to 1 byte, to nothing shorter for 2 or 3,
    // and to one 4-byte run record from 4 on.
    bool null_pass(unsigned r) {
        unsigned code_length = r <= 1 ? r : r <= 3 ? 65535 : 4;
        return literal("\nFilling buffer with " + std::to_string(r) +
                       " nulls.\nCompressing, returned " + std::to_string(code_length) + ".") &&
               back(r, code_length) && literal("\n");
    }
    // Up to 80 characters from pos_ go into the failure message.
    std::string where() const { return "at \"" + text_.substr(pos_, 80) + "\""; }

    const std::string& text_;
    size_t pos_ = 0;
};

class Karvtest : public ::testing::Test {
protected:
    // Each test runs the program in its own fresh temporary directory.
    void SetUp() override { setup_.dir = dir_.path(); }

    KarvtestRun run(const std::string& input) { return run_karvtest(setup_, input); }
    bool dir_empty() const { return fs::is_empty(setup_.dir); }
    void put_file(const std::string& name, const std::string& content) const {
        // The temporary stream writes the content and closes the file before the statement ends.
        std::ofstream(setup_.dir + "/" + name, std::ios::binary) << content;
    }

    TempDir dir_{"karvtest"};
    KarvtestSetup setup_;
};

TEST_F(Karvtest, FileTestRunsOnePassPerRecordSizeAndLeavesNothing) {
    // Size 3, then the file test, then no codec test; each answer ends with a newline.
    KarvtestRun r = run("3\nF\nN\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, SIZE_PROMPT + will_write(3) + CHOICE_PROMPT + AFTER_PROMPT +
                            file_test_text(3) + "\n");
    EXPECT_TRUE(dir_empty());
}

TEST_F(Karvtest, ScratchFilesLeftByAnEarlierRunAreMovedAsideAndRemoved) {
    // Left-overs under both names must be gone afterwards, and the output is the same as in a
    // clean directory.
    put_file("KARVEN.$$$", "left over");
    put_file("karven.old", "older still");
    KarvtestRun r = run("2\nF\nN\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, SIZE_PROMPT + will_write(2) + CHOICE_PROMPT + AFTER_PROMPT +
                            file_test_text(2) + "\n");
    EXPECT_TRUE(dir_empty());
}

TEST_F(Karvtest, ChoicesCountByTheirFirstLetterInEitherCase) {
    struct Case {
        std::string answers;  // after the size
        int choice_prompts;
        bool file_test;
        bool codec_test;
    };
    // A choice counts by its first letter in either case, and an unrecognised answer repeats the
    // choice prompt; in the seven-prompt case six answers are refused before f. After the file
    // test only an answer starting with y or Y runs the codec test.
    const Case cases[] = {
        {"c\n", 1, false, true},
        {"C\n", 1, false, true},
        {"codec please\n", 1, false, true},
        {"f\nn\n", 1, true, false},
        {"F\n\n", 1, true, false},
        {"F\nx\n", 1, true, false},
        {"F\nY\n", 1, true, true},
        {"f\ny\n", 1, true, true},
        {"F\nyes\n", 1, true, true},
        {"\nx\n \n\xc3\xa9\n\xc3\n1\nf\nn\n", 7, true, false},
        {"\n\nC\n", 3, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answers);
        KarvtestRun r = run("2\n" + c.answers);
        EXPECT_EQ(r.status, 0);
        std::string dialogue = SIZE_PROMPT + will_write(2);
        for (int i = 0; i < c.choice_prompts; ++i) dialogue += CHOICE_PROMPT;
        if (c.file_test) dialogue += AFTER_PROMPT;
        EXPECT_EQ(r.output.substr(0, dialogue.size()), dialogue);
        // The file test text starts right after the dialogue when the test ran; otherwise find
        // returns npos, which never equals the dialogue length.
        EXPECT_EQ(r.output.find(file_test_text(2)) == dialogue.size(), c.file_test);
        // A size of 2 gives an encoder result of 2.
        EXPECT_EQ(CodecText(r.output).check(2, 2), c.codec_test ? "" : "no codec test");
        EXPECT_TRUE(dir_empty());
    }
}

TEST_F(Karvtest, CodecTestRunsEveryPassDownToNothing) {
    struct Case {
        std::string size_answer;
        unsigned size;
        unsigned encoder_result;  // consecutive bytes shrink no more from 188 on
    };
    const Case cases[] = {
        {"100", 100, 100},   {"187", 187, 187}, {"188", 188, 65535},
        {"512", 512, 65535}, {"", 8192, 65535},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size_answer);
        KarvtestRun r = run(c.size_answer + "\nC\n");
        EXPECT_EQ(r.status, 0);
        std::string dialogue = SIZE_PROMPT + will_write(static_cast<int>(c.size)) + CHOICE_PROMPT;
        // Only the opening is compared directly; CodecText walks the rest.
        EXPECT_EQ(r.output.substr(0, dialogue.size() + CODEC_START.size()), dialogue + CODEC_START);
        EXPECT_EQ(CodecText(r.output).check(c.size, c.encoder_result), "");
    }
}

// The code of the largest sizes needs room beyond the 9,216 bytes the code
// buffer would otherwise have.
TEST_F(Karvtest, CodecTestOfALargeSizeHasRoomForItsCode) {
    // 9300 is larger than the 8192 default.
    KarvtestRun r = run("9300\nC\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(CodecText(r.output).check(9300, 65535), "");
}

TEST_F(Karvtest, SizeZeroRunsNoPassesAndSucceeds) {
    KarvtestRun r = run("0\nF\nY\n");
    EXPECT_EQ(r.status, 0);
    // Size 0 runs no file passes, so CODEC_START follows straight after the after-test prompt, and
    // the encoder result of 0 is followed by no pass.
    EXPECT_EQ(r.output, SIZE_PROMPT + will_write(0) + CHOICE_PROMPT + AFTER_PROMPT + CODEC_START +
                            "\nAttempting to compress.\nEncoder returned 0.\n");
    EXPECT_TRUE(dir_empty());
}

TEST_F(Karvtest, SizeAnswersAreScannedForANumber) {
    struct Case {
        std::string answer;
        int size;
    };
    const Case cases[] = {
        {"", 8192},
        {"abc", 8192},
        {"  512 ", 512},
        {"+7", 7},
        {"64x", 64},
        {"65535", 65535},
        {std::string(63, ' ') + "5", 8192},  // the digit lies beyond the 63 characters kept
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        // Input ends at the choice: status 1 at once, never a loop.
        KarvtestRun r = run(c.answer + "\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.output, SIZE_PROMPT + will_write(c.size) + CHOICE_PROMPT + "\n");
    }
}

TEST_F(Karvtest, SizesThatAre16BitCountsNoMoreGiveAMemoryError) {
    // Negative values, values above 65535 and values too large for the conversion all stop at the
    // memory error before "Will write".
    for (const char* answer : {"-5", "-1", "65536", "70000", "99999999999999999999999"}) {
        SCOPED_TRACE(answer);
        KarvtestRun r = run(std::string(answer) + "\nC\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.output, SIZE_PROMPT + "\nMemory error!\n");
    }
}

TEST_F(Karvtest, EndOfInputEndsWithStatusOne) {
    struct Case {
        std::string input;
        std::string output;
    };
    const Case cases[] = {
        {"", SIZE_PROMPT + "\n"},
        {"2\n\nx\n",
         SIZE_PROMPT + will_write(2) + CHOICE_PROMPT + CHOICE_PROMPT + CHOICE_PROMPT + "\n"},
        {"2\nF\n", SIZE_PROMPT + will_write(2) + CHOICE_PROMPT + AFTER_PROMPT + "\n"},
        {"2\nF", SIZE_PROMPT + will_write(2) + CHOICE_PROMPT + AFTER_PROMPT + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        KarvtestRun r = run(c.input);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.output, c.output);
        EXPECT_TRUE(dir_empty());
    }
}

TEST_F(Karvtest, TheRestOfALongAnswerLineIsDropped) {
    // Were the characters after the 63rd read as the next answer, the F
    // would start the file test.
    KarvtestRun r = run("2\n" + std::string(63, 'x') + "F\nC\n");
    EXPECT_EQ(r.status, 0);
    std::string dialogue = SIZE_PROMPT + will_write(2) + CHOICE_PROMPT + CHOICE_PROMPT;
    EXPECT_EQ(r.output.substr(0, dialogue.size()), dialogue);
    EXPECT_EQ(CodecText(r.output).check(2, 2), "");
    EXPECT_EQ(r.output.find("Opening file"), std::string::npos);
}

TEST_F(Karvtest, APromptIsShownBeforeItsAnswerIsRead) {
    // Each expect must see the prompt before the answer is sent, so the program has to flush its
    // output before it blocks on a read.
    KarvtestProcess karvtest(setup_);
    ASSERT_TRUE(karvtest.expect(SIZE_PROMPT));
    karvtest.send("2\n");
    ASSERT_TRUE(karvtest.expect(will_write(2) + CHOICE_PROMPT));
    karvtest.send("F\n");
    ASSERT_TRUE(karvtest.expect(AFTER_PROMPT));
    karvtest.send("N\n");
    EXPECT_EQ(karvtest.finish(), 0);
}

TEST_F(Karvtest, OpenFailedWhereNoFileCanBeCreated) {
    // The directory is removed once the program is in it, so the scratch file cannot be created.
    setup_.remove_dir = true;
    KarvtestRun r = run("2\nF\nN\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, SIZE_PROMPT + will_write(2) + CHOICE_PROMPT + AFTER_PROMPT +
                            "\nOpening file KARVEN.$$$ for write.\nOpen failed~!\n");
}

TEST_F(Karvtest, AShortWriteStopsTheTestAndKeepsTheScratchFile) {
    // 83 records × 3 bytes = 249 bytes, so record 83, the 84th counting from 0, gets only 1 byte
    // under the 250-byte limit.
    setup_.file_size_limit = 250;  // the 84th record of 3 bytes gets 1 byte in
    KarvtestRun r = run("3\nF\nN\n");
    EXPECT_EQ(r.status, 1);
    std::string end = "\nRecord 83, only wrote 1 bytes!\n";
    ASSERT_GE(r.output.size(), end.size());
    EXPECT_EQ(r.output.substr(r.output.size() - end.size()), end);
    // Kept where it was written: under its staged name, never as a whole
    // KARVEN.$$$.
    EXPECT_EQ(received_size(setup_.dir, "KARVEN.$$$"), 250);
    EXPECT_FALSE(file_exists(setup_.dir + "/KARVEN.$$$"));
}

TEST_F(Karvtest, ABrokenCodecFailsTheTest) {
    struct Case {
        const char* fault;
        std::string end;  // of the output; any end when empty
    };
    const Case cases[] = {
        {"compress-damages-code", ""},
        {"compress-overlong", "\nCompressing, returned 8.\n"},
        {"expand-short", "\nExpanding, returned 6.\n"},
        {"expand-damages-data", "\nComparing, did not compare!\n"},
        {"crc-stores-wrong", " bad CRC!\n"},
    };
    // The test binary linked with the fault-injecting codec; KARVTEST_FAULT picks the fault.
    setup_.program = KARVTEST_FAULTY_CODEC_PATH;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        setup_.fault = c.fault;
        KarvtestRun r = run("8\nC\n");
        EXPECT_EQ(r.status, 1);
        ASSERT_GE(r.output.size(), c.end.size());
        EXPECT_EQ(r.output.substr(r.output.size() - c.end.size()), c.end);
    }
    setup_.fault = "";
    // The same binary passes with no fault, so each failure above comes from its fault.
    EXPECT_EQ(run("8\nC\n").status, 0);  // the same build without a fault
}

// --help and --version alone answer on standard output with 0; any other
// arguments are ignored, as ever, and the dialogue starts.
TEST(KarvtestCommandLine, HelpAndVersionAloneAnswerOtherArgumentsAreIgnored) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out_starts;
        std::vector<std::string> out_holds;
    };
    // An option that is not alone, or is not recognised, starts the dialogue, which then ends with
    // status 1 at the size prompt.
    const Case cases[] = {
        {{"--version"}, 0, "karvtest 3.10\n", {}},
        {{"--help"}, 0, "Usage: karvtest\n", {"KARVEN.$$$", "KARVEN.OLD", "Exit codes", "8192"}},
        {{"--help", "x"}, 1, SIZE_PROMPT, {}},
        {{"-v"}, 1, SIZE_PROMPT, {}},
    };
    TempDir dir("karvtest-args");
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        std::vector<std::string> argv{KARVTEST_PATH};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        SpawnOptions o;
        o.cwd = dir.path();
        o.capture_stderr = true;
        const Finished f = run_to_end(argv, o, std::chrono::seconds(30));
        EXPECT_EQ(f.status, c.status);
        EXPECT_EQ(f.out.rfind(c.out_starts, 0), 0u) << f.out;
        for (const std::string& held : c.out_holds)
            EXPECT_NE(f.out.find(held), std::string::npos) << held;
        // Nothing may reach standard error in any case.
        EXPECT_EQ(f.err, "");
    }
}

}  // namespace
