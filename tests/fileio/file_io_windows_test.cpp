// The file service on Windows, on real files: what its contract promises
// there, and what only Windows has (device names in every folder, wide
// names, "\" between folders). Built with MinGW-w64 and run under Wine or on
// Windows (tests/fileio/windows).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/status.h"
#include "fileio/dos_name.h"
#include "fileio/file_io.h"
#include "fileio/file_system.h"
#include "fileio/no_replace.h"
#include "fileio/staged_file.h"
#include "screen/screen.h"
#include "tests/fileio/windows/system_facts.h"
#include "tests/support/recording_screen.h"

namespace {

namespace fs = std::filesystem;

// "Grüße.txt" as the user types it in UTF-8, and as Windows spells it.
constexpr char GREETINGS_UTF8[] =
    "Gr\xc3\xbc\xc3\x9f"
    "e.txt";
constexpr wchar_t GREETINGS_WIDE[] = L"Gr\u00fc\u00dfe.txt";

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
}

std::string ours(const std::string& name) {
    return "." + name + ".karven-partial." + std::to_string(system_process_id());
}

// The names in the folder that a receive writes before they take theirs.
std::vector<std::string> staged_files(const fs::path& folder) {
    std::vector<std::string> names;
    for (const fs::directory_entry& e : fs::directory_iterator(folder)) {
        const std::string name = e.path().filename().string();
        if (name.find(".karven-partial.") != std::string::npos) names.push_back(name);
    }
    return names;
}

// Each test in a new folder of its own, the working folder while it runs.
class WindowsFiles : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string unique = std::to_string(system_process_id()) + "-" +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name();
        dir_ = fs::temp_directory_path() / ("karven-fileio-" + unique);
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        left_ = fs::current_path();
        fs::current_path(dir_);
        screen_calls().clear();
        transfer_status = TransferStatus{};
    }
    void TearDown() override {
        if (handle_ >= 0) file_io(FILE_CLOSE, &handle_);
        file_name_typed(nullptr);
        fs::current_path(left_);
        fs::remove_all(dir_);
    }

    int create(const char* name) { return file_io(FILE_CREATE, &handle_, name); }
    int open_read(const char* name) { return file_io(FILE_OPEN_READ, &handle_, name); }
    int write(const std::string& data) {
        return file_io(FILE_WRITE, &handle_, const_cast<char*>(data.data()),
                       static_cast<uint16_t>(data.size()));
    }
    int close() { return file_io(FILE_CLOSE, &handle_); }
    std::string error() const {
        return transfer_status.file_error != nullptr ? transfer_status.file_error : "";
    }

    fs::path dir_;
    fs::path left_;
    FileHandle handle_ = -1;
};

// --- Devices ------------------------------------------------------------------

// Names that stand for a device in every folder are no files: neither sent
// nor received into, and nothing is moved aside or left behind for them.
TEST_F(WindowsFiles, DeviceNamesAreRefusedByOpenAndCreate) {
    for (const char* name : {"NUL", "nul", "NUL.TXT", "CON", "COM1", "LPT1", "AUX", "SUB\\NUL"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(open_read(name), RESULT_CANT_OPEN);
        EXPECT_EQ(handle_, -1);
        EXPECT_EQ(error(), std::string(name) + ": not a disk file (a device)");
        EXPECT_EQ(screen_calls().back().event, SCREEN_CANT_OPEN);

        EXPECT_EQ(create(name), RESULT_CANT_CREATE);
        EXPECT_EQ(handle_, -1);
        EXPECT_EQ(error(), std::string(name) + ": not a disk file (a device)");
        EXPECT_EQ(screen_calls().back().event, SCREEN_CANT_CREATE);
    }
    EXPECT_TRUE(fs::is_empty(dir_));
}

// The seam itself: only a disk file is ever handed out.
TEST_F(WindowsFiles, TheSeamHandsOutOnlyDiskFiles) {
    for (const char* name : {"NUL", "CON", "COM1", "nul.txt"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(fs_open_read(name), -1);
        EXPECT_EQ(fs_reason(fs_last_error()), "not a disk file (a device)");
        EXPECT_EQ(fs_create_new(name), -1);
        EXPECT_EQ(fs_entry(name), FS_ENTRY_UNKNOWN);
    }
    // Found out only once open.
    const NamedPipe pipe;
    EXPECT_EQ(fs_open_read(pipe.name().c_str()), -1);
    EXPECT_EQ(fs_reason(fs_last_error()), "not a disk file (a device)");
}

// --- The receive ---------------------------------------------------------------

TEST_F(WindowsFiles, TheExclusiveCreateNeverOpensWhatExists) {
    write_file("FILE.TXT", "there");
    fs::create_directory("ADIR");
    for (const char* name : {"FILE.TXT", "file.txt", "ADIR"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(fs_create_new(name), -1);
        EXPECT_TRUE(fs_error_is(fs_last_error(), FS_EXISTS)) << fs_reason(fs_last_error());
    }
    EXPECT_EQ(read_file("FILE.TXT"), "there");
}

// Written under its staged name, the file takes its own at the close; the
// older copy is at its .OLD name; nothing else is left.
TEST_F(WindowsFiles, AReceiveGivesTheFileItsNameAtTheClose) {
    fs::create_directory("SUB");
    for (const std::string folder : {"", "SUB\\", "SUB/"}) {
        SCOPED_TRACE(folder);
        write_file(folder + "FILE.TXT", "earlier contents");
        ASSERT_EQ(create((folder + "FILE.TXT").c_str()), 0);
        EXPECT_EQ(read_file(folder + "FILE.OLD"), "earlier contents");
        EXPECT_EQ(write("fresh "), 6);
        EXPECT_EQ(write("data\r\n\x1a"), 7);
        EXPECT_FALSE(fs::exists(folder + "FILE.TXT"));
        EXPECT_EQ(staged_files(folder.empty() ? "." : folder),
                  std::vector<std::string>{ours("FILE.TXT")});
        EXPECT_EQ(close(), 0);
        EXPECT_EQ(handle_, -1);
        EXPECT_EQ(read_file(folder + "FILE.TXT"), "fresh data\r\n\x1a");
        EXPECT_TRUE(staged_files(folder.empty() ? "." : folder).empty());
        fs::remove(folder + "FILE.OLD");
    }
}

TEST_F(WindowsFiles, AnOldNameOfAnySpellingBlocksTheMoveAside) {
    write_file("KARVEN.$$$", "current");
    write_file("karven.old", "older");
    EXPECT_EQ(create("KARVEN.$$$"), RESULT_RENAME_FAILED);
    EXPECT_EQ(error(),
              "KARVEN.$$$: karven.old already exists: move or delete it, then receive again");
    EXPECT_EQ(read_file("KARVEN.$$$"), "current");
    EXPECT_EQ(read_file("karven.old"), "older");
    EXPECT_TRUE(staged_files(".").empty());
}

TEST_F(WindowsFiles, ACloseThatFindsTheNameTakenKeepsBoth) {
    ASSERT_EQ(create("FILE.TXT"), 0);
    EXPECT_EQ(write("received"), 8);
    write_file("file.txt", "appeared");
    EXPECT_EQ(close(), FILE_ERROR);
    ASSERT_NE(file_kept_as(), nullptr);
    EXPECT_EQ(std::string(file_kept_as()), ours("FILE.TXT"));
    EXPECT_EQ(file_io(FILE_DELETE, &handle_, "FILE.TXT"), FILE_ERROR);
    EXPECT_EQ(read_file(ours("FILE.TXT")), "received");
    EXPECT_EQ(read_file("FILE.TXT"), "appeared");
}

// A receive that fails deletes its file while it is still open, then closes
// it; the older copy is put back.
TEST_F(WindowsFiles, AFailedReceiveLeavesNothingAndPutsTheOlderCopyBack) {
    write_file("KEEP.TXT", "user's file");
    ASSERT_EQ(create("KEEP.TXT"), 0);
    EXPECT_EQ(write("partial"), 7);
    EXPECT_EQ(file_io(FILE_DELETE, &handle_, "KEEP.TXT"), 0);
    EXPECT_EQ(close(), 0);
    EXPECT_TRUE(staged_files(".").empty());
    EXPECT_EQ(file_io(FILE_PUT_BACK, &handle_), 0);
    EXPECT_EQ(read_file("KEEP.TXT"), "user's file");
    EXPECT_FALSE(fs::exists("KEEP.OLD"));
}

// Both ways of the rename that never replaces: Windows' own, and the hard
// link that stands in where a file system lacks it.
TEST_F(WindowsFiles, TheRenamesNeverReplace) {
    for (auto rename : {&rename_no_replace, &rename_by_link}) {
        write_file("FROM", "new");
        write_file("to", "old");
        EXPECT_EQ(rename("FROM", "TO"), -1);
        EXPECT_TRUE(fs_error_is(fs_last_error(), FS_EXISTS)) << fs_reason(fs_last_error());
        EXPECT_EQ(read_file("FROM"), "new");
        EXPECT_EQ(read_file("to"), "old");
        fs::remove("to");
        EXPECT_EQ(rename("FROM", "TO"), 0);
        EXPECT_FALSE(fs::exists("FROM"));
        EXPECT_EQ(read_file("TO"), "new");
        EXPECT_EQ(rename("FROM", "ELSE"), -1);
        EXPECT_TRUE(fs_error_is(fs_last_error(), FS_MISSING)) << fs_reason(fs_last_error());
        EXPECT_FALSE(fs::exists("ELSE"));
        fs::remove("TO");
    }
}

// --- Names ---------------------------------------------------------------------

// A UTF-8 name is the wide name on disk, whichever way it is reached; the
// same name in the ANSI code page reaches it too.
TEST_F(WindowsFiles, AUtf8NameIsTheWideNameOnDisk) {
    const std::string ansi = ansi_spelling(GREETINGS_WIDE);
    ASSERT_NE(ansi, "") << "the ANSI code page has no u-umlaut or sharp s";
    ASSERT_NE(ansi, GREETINGS_UTF8);
    // Made where the run can look at it from outside when it says where.
    const char* keep = std::getenv("KARVEN_WINDOWS_NAME_FOLDER");
    if (keep != nullptr) fs::current_path(keep);
    fs::remove(GREETINGS_WIDE);
    ASSERT_EQ(create(GREETINGS_UTF8), 0);
    EXPECT_EQ(write("gr\xc3\xbc\xc3\x9f"), 6);
    EXPECT_EQ(close(), 0);
    EXPECT_EQ(read_file(GREETINGS_WIDE), "gr\xc3\xbc\xc3\x9f");
    EXPECT_TRUE(staged_files(".").empty());

    for (const char* name : {GREETINGS_UTF8, ansi.c_str()}) {
        ASSERT_EQ(open_read(name), 0);
        EXPECT_EQ(transfer_status.bytes, 6u);
        EXPECT_EQ(close(), 0);
    }
}

TEST_F(WindowsFiles, AUtf8NameMovesAsideAndListsAsUtf8) {
    write_file(GREETINGS_WIDE, "earlier");
    file_name_typed(GREETINGS_UTF8);
    ASSERT_EQ(create("GR\xc3\xbc\xc3\x9f"
                     "E.TXT"),
              0);
    EXPECT_EQ(close(), 0);
    EXPECT_EQ(read_file(L"GR\u00fc\u00dfE.OLD"), "earlier");
    std::vector<std::string> names;
    EXPECT_TRUE(fs_each_name("", [&](const char* name) { names.push_back(name); }));
    EXPECT_NE(std::find(names.begin(), names.end(), GREETINGS_UTF8), names.end());
}

// Windows finds a name in any spelling; the resolve still gives each
// component as the folder spells it, so a file received in place of one
// keeps its spelling, as on Linux.
TEST_F(WindowsFiles, NamesResolveToTheSpellingOnDisk) {
    fs::create_directory("Sub");
    write_file("Sub\\Report.txt", "report");
    ASSERT_EQ(open_read("SUB\\REPORT.TXT"), 0);
    EXPECT_EQ(transfer_status.bytes, 6u);
    EXPECT_EQ(close(), 0);
    EXPECT_EQ(dos_resolve("SUB\\REPORT.TXT"), "Sub\\Report.txt");
    EXPECT_EQ(dos_resolve("SUB/REPORT.TXT", "sub/report.txt"), "Sub/Report.txt");
    EXPECT_EQ(dos_resolve("SUB\\NEW.TXT", "Sub\\new.txt"), "Sub\\new.txt");
    EXPECT_EQ(dos_resolve("C:\\"), "C:\\");

    file_name_typed("sub\\report.txt");
    ASSERT_EQ(create("SUB\\REPORT.TXT"), 0);
    EXPECT_EQ(close(), 0);
    std::vector<std::string> names;
    fs_each_name("Sub\\", [&](const char* name) { names.push_back(name); });
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", "REPORT.OLD", "Report.txt"}));
    EXPECT_EQ(dos_old_name("V1.2\\DATA"), "V1.2\\DATA.OLD");
    EXPECT_EQ(dos_old_name("C:REPORT.TXT"), "C:REPORT.OLD");
    EXPECT_EQ(staged_name("SUB\\FILE.TXT", 7, 1), "SUB\\.FILE.TXT.karven-partial.7");
}

// --- Reasons -------------------------------------------------------------------

// The common causes in the words Linux gives; the rest in Windows' own
// English, on one line.
TEST_F(WindowsFiles, FailuresSayTheNameAndTheReason) {
    fs::create_directory("adir");
    const struct {
        FileOp op;
        const char* name;
        const char* reason;
    } cases[] = {
        {FILE_OPEN_READ, "missing.txt", "missing.txt: No such file or directory"},
        {FILE_OPEN_READ, "nodir\\missing.txt", "nodir\\missing.txt: No such file or directory"},
        {FILE_OPEN_READ, "adir", "adir: Is a directory"},
        {FILE_CREATE, "adir", "adir: Is a directory"},
        {FILE_CREATE, "nodir\\f.bin", "nodir\\f.bin: No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NE(file_io(c.op, &handle_, c.name), 0);
        EXPECT_EQ(error(), c.reason);
    }
    EXPECT_EQ(create("bad?name.txt"), RESULT_CANT_CREATE);
    const std::string said = error();
    EXPECT_EQ(said.rfind("bad?name.txt: ", 0), 0u) << said;
    EXPECT_GT(said.size(), sizeof "bad?name.txt: x");
    EXPECT_EQ(said.find_first_of("\r\n"), std::string::npos) << said;
    EXPECT_NE(said.back(), '.') << said;
}

// --- Handles -------------------------------------------------------------------

TEST_F(WindowsFiles, HandlesAreSmallNumbersThatNeverOutliveTheirClose) {
    write_file("A.TXT", "abc");
    ASSERT_EQ(open_read("A.TXT"), 0);
    const FileHandle first = handle_;
    EXPECT_GE(first, 0);
    char data[8];
    EXPECT_EQ(file_io(FILE_WRITE, &handle_, data, 1), FILE_ERROR);  // read only
    EXPECT_EQ(file_io(FILE_READ, &handle_, data, 8), 3);
    EXPECT_EQ(file_io(FILE_READ, &handle_, data, 8), 0);
    EXPECT_EQ(close(), 0);
    EXPECT_EQ(handle_, -1);
    EXPECT_EQ(close(), FILE_ERROR);
    FileHandle stale = first;
    EXPECT_EQ(file_io(FILE_READ, &stale, data, 8), FILE_ERROR);
    EXPECT_EQ(file_io(FILE_CLOSE, &stale), FILE_ERROR);
    ASSERT_EQ(open_read("A.TXT"), 0);
    EXPECT_EQ(handle_, first);  // the slot is used again
}

TEST_F(WindowsFiles, TheStagedNameCarriesTheProcessId) {
    StagedFile staged;
    const int handle = staged_create("FILE.TXT", &staged);
    ASSERT_GE(handle, 0);
    EXPECT_EQ(staged.temp, ours("FILE.TXT"));
    int open = handle;
    EXPECT_EQ(staged_commit(&open, &staged), 0);
    EXPECT_EQ(open, -1);
    EXPECT_TRUE(fs::exists("FILE.TXT"));
}

}  // namespace
