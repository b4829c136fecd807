/*
 * Tests the file service's file_io operations on real files in a scratch folder: creating with the
 * older copy moved aside, opening, reading, writing, closing, deleting and putting back. It also
 * covers how a received file is staged and then named at its close. The extern "C" definitions of
 * renameat2, fdatasync and fsync interpose on the C library's. Each forwards to the real call
 * found through dlsym(RTLD_NEXT), and tests steer it through shared globals: after_rename plants
 * something at a name just moved, recording and calls list the disk calls in order, and the
 * *_fails values make a call fail. Tests set these around one operation and reset them before
 * asserting, so later tests see the real disk.
 */
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "common/status.h"
#include "fileio/file_io.h"
#include "fileio/staged_file.h"
#include "screen/screen.h"
#include "tests/fileio/old_names.h"
#include "tests/fileio/scratch_dir.h"

// Runs right after every rename that succeeds, with the name that was moved:
// what it plants there stands at the name when the create that follows the
// move aside runs, as another program racing the receive would leave it.
std::function<void(const char*)> after_rename;

// What the file service asks of the disk, in order, while recording is on;
// and the failures the disk gives (an errno, 0 for none).
bool recording = false;
// Each entry is the call's name, a space, then its arguments; the sync wrappers give the
// descriptor's resolved path and renameat2 gives both names as passed. Tests clear this before
// turning recording on.
std::vector<std::string> calls;
// A nonzero value is the errno that the fdatasync wrapper sets, and the real call is then skipped;
// tests put it back to 0 straight after the close under test.
int fdatasync_fails = 0;
int fsync_fails = 0;

// The real rename always runs first. The hook runs only when it succeeded, and the call is
// recorded either way, so a failed rename still appears in calls.
extern "C" int renameat2(int from_dir, const char* from, int to_dir, const char* to,
                         unsigned flags) noexcept {
    using Real = int (*)(int, const char*, int, const char*, unsigned);
    // The pointer is looked up once, on the first call; RTLD_NEXT skips this definition and finds
    // the next one in lookup order.
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "renameat2"));
    const int result = real(from_dir, from, to_dir, to, flags);
    // Because the hook runs after the real rename, the name given is already vacated, and whatever
    // the hook puts there is in place before file_io continues.
    if (result == 0 && after_rename) after_rename(from);
    if (recording) calls.push_back(std::string("renameat2 ") + from + " " + to);
    return result;
}

namespace {

// readlink on /proc/self/fd/N gives the path the descriptor refers to. It writes no terminating
// zero, so the string is built from the returned length n, and an error (n <= 0) gives "?".
std::string path_of(int fd) {
    char target[4096];
    const ssize_t n =
        readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target);
    return n > 0 ? std::string(target, size_t(n)) : "?";
}

// The call is recorded before the failure is decided, so a failing sync still appears in calls.
// With fails nonzero, errno is set and -1 returned, as a failing system call would.
int disk_call(const char* name, int fd, int fails, int (*real)(int)) {
    if (recording) calls.push_back(std::string(name) + " " + path_of(fd));
    if (fails == 0) return real(fd);
    errno = fails;
    return -1;
}

}  // namespace

// The recorded path comes from path_of, so it is absolute and resolved, which is why the order
// test builds its expectation from the canonical working folder.
extern "C" int fdatasync(int fd) noexcept {
    static const auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fdatasync"));
    return disk_call("fdatasync", fd, fdatasync_fails, real);
}

extern "C" int fsync(int fd) noexcept {
    static const auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fsync"));
    return disk_call("fsync", fd, fsync_fails, real);
}

namespace {

using Events = std::vector<RecordedEvent>;

// Builders of expected screen events: those for the opening and renaming events carry a name,
// while the three constants below carry none and have the middle field false.
RecordedEvent opening(const std::string& name) { return {SCREEN_OPENING_FILE, true, name}; }
RecordedEvent renaming(const std::string& name) { return {SCREEN_RENAMING, true, name}; }
const RecordedEvent OPEN_OKAY_NO_SIZE{SCREEN_OPEN_OKAY, false, ""};
const RecordedEvent CANT_OPEN{SCREEN_CANT_OPEN, false, ""};
const RecordedEvent CANT_CREATE{SCREEN_CANT_CREATE, false, ""};

// Only the permission bits are kept, since 07777 masks off the file type. If stat fails, st stays
// zeroed and 0 is returned.
mode_t mode_of(const std::string& path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// Fixture on top of ScratchDir that holds the one handle every helper passes to file_io by
// pointer, so file_io can set it to -1 on failure or close.
class FileIo : public ScratchDir {
protected:
    // The handle is closed with the system close before the scratch folder goes. Tests that plant
    // a made-up handle such as 12345 set it back to -1 first, so this never closes a descriptor
    // they do not own.
    void TearDown() override {
        if (handle_ >= 0) close(handle_);
        ScratchDir::TearDown();
    }

    int create(const char* name) { return file_io(FILE_CREATE, &handle_, name); }
    int open_read(const char* name) { return file_io(FILE_OPEN_READ, &handle_, name); }
    // The size is cast to uint16_t, so a string over 65535 bytes would be passed with its length
    // taken modulo 65536; every test here writes far less.
    int write(const std::string& data) {
        return file_io(FILE_WRITE, &handle_, const_cast<char*>(data.data()),
                       static_cast<uint16_t>(data.size()));
    }
    // The buffer starts as count zero bytes. It is then shrunk to the number read, or emptied when
    // the result is 0 (end of file) or negative (FILE_ERROR).
    std::string read(uint16_t count, int* result) {
        std::string data(count, '\0');
        *result = file_io(FILE_READ, &handle_, data.data(), count);
        data.resize(*result > 0 ? static_cast<size_t>(*result) : 0);
        return data;
    }

    // -1 means no file is open; file_io sets it on open and resets it on close or failure.
    FileHandle handle_ = -1;
};

// --- FILE_CREATE ---------------------------------------------------------------

TEST_F(FileIo, CreateOfANewNameMakesAnEmptyFileWithTheUsualPermissions) {
    // The mask clears group write and every bit for others: a request of 0666 or 0644 comes out as
    // 0640. It is restored at once, so no other test runs under it.
    mode_t old_mask = umask(027);
    int result = create("NEW.TXT");
    umask(old_mask);
    EXPECT_EQ(result, 0);
    EXPECT_GE(handle_, 0);
    EXPECT_EQ(recorded_events(), (Events{opening("NEW.TXT"), OPEN_OKAY_NO_SIZE}));
    EXPECT_EQ(file_io(FILE_CLOSE, &handle_), 0);
    EXPECT_TRUE(file_exists("NEW.TXT"));
    EXPECT_EQ(read_file("NEW.TXT"), "");
    EXPECT_EQ(mode_of("NEW.TXT"), 0640u);
    EXPECT_FALSE(file_exists("NEW.OLD"));
}

// The renaming event carries the .OLD name the older copy now has, not the name being created.
TEST_F(FileIo, CreateMovesAnExistingFileAsideToItsOldName) {
    write_file("FILE.TXT", "earlier contents");
    ASSERT_EQ(create("FILE.TXT"), 0);
    EXPECT_EQ(recorded_events(),
              (Events{opening("FILE.TXT"), renaming("FILE.OLD"), OPEN_OKAY_NO_SIZE}));
    EXPECT_EQ(read_file("FILE.OLD"), "earlier contents");
    EXPECT_EQ(write("fresh"), 5);
    EXPECT_EQ(file_io(FILE_CLOSE, &handle_), 0);
    EXPECT_EQ(read_file("FILE.TXT"), "fresh");
}

// Each file's contents are its own name, so reading the .OLD name proves which file was moved
// there. Names outside the scratch folder are skipped, and screen_calls is cleared so at(1) is
// this create's second event.
TEST_F(FileIo, CreateMovesAsideByTheOldNamingRule) {
    for (const OldNameCase& c : OLD_NAMES) {
        if (!inside_the_folder(c.name)) continue;
        const std::filesystem::path folder = std::filesystem::path(c.name).parent_path();
        if (!folder.empty()) std::filesystem::create_directories(folder);
        write_file(c.name, c.name);
        screen_calls().clear();
        ASSERT_EQ(create(c.name), 0) << c.name;
        EXPECT_EQ(file_io(FILE_CLOSE, &handle_), 0) << c.name;
        // at(1) throws when fewer than two events were raised, which fails the test instead of
        // reading past the end.
        EXPECT_EQ(recorded_events().at(1), renaming(c.old_name)) << c.name;
        EXPECT_EQ(read_file(c.old_name), c.name);
        EXPECT_EQ(read_file(c.name), "");
        // Names that share an .OLD name each get theirs.
        std::filesystem::remove(c.old_name);
    }
}

// The handle is preset to 12345 to prove that a refused create writes -1. Whatever the spelling on
// disk, the event names the upper-cased KARVEN.OLD, and both files keep their contents.
TEST_F(FileIo, AnExistingOldNameOfAnySpellingBlocksTheMove) {
    for (const char* existing_old : {"KARVEN.OLD", "karven.old", "Karven.Old"}) {
        write_file("KARVEN.$$$", "current");
        write_file(existing_old, "older");
        screen_calls().clear();
        handle_ = 12345;
        EXPECT_EQ(create("KARVEN.$$$"), 2) << existing_old;
        EXPECT_EQ(handle_, -1);
        EXPECT_EQ(recorded_events(),
                  (Events{opening("KARVEN.$$$"), {SCREEN_CANT_CREATE, true, "KARVEN.OLD"}}));
        EXPECT_EQ(read_file("KARVEN.$$$"), "current");
        EXPECT_EQ(read_file(existing_old), "older");
        std::filesystem::remove(existing_old);
    }
}

// 3 means no file could be made at all: here a missing parent folder, and a folder at the name.
// The folder is never moved aside, so no ADIR.OLD appears.
TEST_F(FileIo, CreateFailsWhereNoFileCanBeMade) {
    std::filesystem::create_directory("ADIR");
    for (const char* name : {"NODIR/FILE.TXT", "ADIR"}) {
        screen_calls().clear();
        handle_ = 12345;
        EXPECT_EQ(create(name), 3) << name;
        EXPECT_EQ(handle_, -1);
        EXPECT_EQ(recorded_events(), (Events{opening(name), CANT_CREATE})) << name;
    }
    EXPECT_TRUE(std::filesystem::is_directory("ADIR"));
    EXPECT_FALSE(file_exists("ADIR.OLD"));
}

// Renaming a device or a pipe aside (and later deleting what took its name)
// would break the system, above all for root.
TEST_F(FileIo, CreateNeverMovesAsideWhatIsNotARegularFile) {
    // Both come back with 2, so a link to a device is refused like the pipe. A link to a regular
    // file or a dangling link is moved aside instead (see CreateNeverWritesThroughALink).
    ASSERT_EQ(mkfifo("PIPE.DAT", 0600), 0);
    ASSERT_EQ(symlink("/dev/null", "NULL.DEV"), 0);
    for (const char* name : {"PIPE.DAT", "NULL.DEV"}) {
        screen_calls().clear();
        EXPECT_EQ(create(name), 2) << name;
        EXPECT_EQ(handle_, -1);
        EXPECT_EQ(recorded_events().back().event, SCREEN_CANT_CREATE);
    }
    EXPECT_TRUE(std::filesystem::is_fifo("PIPE.DAT"));
    EXPECT_TRUE(std::filesystem::is_symlink("NULL.DEV"));
    // The link's target is untouched and is still a character device.
    EXPECT_TRUE(std::filesystem::is_character_file("/dev/null"));
    EXPECT_FALSE(file_exists("PIPE.OLD"));
    EXPECT_FALSE(file_exists("NULL.OLD"));
}

// The lower-case file on disk is found for the upper-case request, and the new file is made under
// the spelling found.
TEST_F(FileIo, CreateFindsTheExistingFileWhateverItsCase) {
    write_file("report.txt", "earlier");
    ASSERT_EQ(create("REPORT.TXT"), 0);
    EXPECT_EQ(recorded_events().at(1), renaming("REPORT.OLD"));
    EXPECT_EQ(read_file("REPORT.OLD"), "earlier");
    EXPECT_EQ(write("new"), 3);
    EXPECT_EQ(file_io(FILE_CLOSE, &handle_), 0);
    // The new file takes the place, and the spelling, of the one moved aside.
    EXPECT_EQ(read_file("report.txt"), "new");
    EXPECT_FALSE(file_exists("REPORT.TXT"));
}

// A link planted at the name never makes the receive write anywhere else:
// the link itself is moved aside (never its target) and the file is made
// new in its place.
TEST_F(FileIo, CreateNeverWritesThroughALink) {
    // One link points at nothing and one at a real file. After the close the name is a regular
    // file with the received data, and the .OLD name is the link itself.
    std::filesystem::create_directory("ELSEWHERE");
    write_file("ELSEWHERE/TARGET.TXT", "target");
    const struct {
        const char* name;
        const char* points_to;
    } cases[] = {{"DANGLING.TXT", "ELSEWHERE/NEW.TXT"}, {"LINKED.TXT", "ELSEWHERE/TARGET.TXT"}};
    for (const auto& c : cases) {
        ASSERT_EQ(symlink(c.points_to, c.name), 0);
        ASSERT_EQ(create(c.name), 0) << c.name;
        EXPECT_EQ(write("received"), 8);
        EXPECT_EQ(file_io(FILE_CLOSE, &handle_), 0) << c.name;
        EXPECT_FALSE(std::filesystem::is_symlink(c.name)) << c.name;
        EXPECT_EQ(read_file(c.name), "received") << c.name;
        // The .OLD name is the text up to the first dot plus ".OLD": "DANGLING.TXT" gives
        // "DANGLING.OLD".
        const std::string old_name =
            std::string(c.name).substr(0, std::string(c.name).find('.')) + ".OLD";
        EXPECT_TRUE(std::filesystem::is_symlink(old_name)) << c.name;
    }
    // The dangling link's target was never created, and the linked file kept its contents.
    EXPECT_FALSE(file_exists("ELSEWHERE/NEW.TXT"));
    EXPECT_EQ(read_file("ELSEWHERE/TARGET.TXT"), "target");
}

// Whatever appears at the name between the move aside and the create is
// never written through or over: the create fails with 3 and leaves it.
TEST_F(FileIo, CreateRefusesWhatAppearsAtTheNameAfterTheMove) {
    // Each case plants, through after_rename, at FILE.TXT the moment it has become FILE.OLD. The
    // create must then refuse the new entry instead of opening it.
    std::filesystem::create_directory("ELSEWHERE");
    write_file("ELSEWHERE/TARGET.TXT", "target");
    const struct {
        const char* what;
        std::function<void(const char*)> plant;
    } cases[] = {
        {"a link to a file",
         [](const char* at) { EXPECT_EQ(symlink("ELSEWHERE/TARGET.TXT", at), 0); }},
        {"a dangling link", [](const char* at) { EXPECT_EQ(symlink("ELSEWHERE/NEW.TXT", at), 0); }},
        {"a file", [](const char* at) { write_file(at, "planted"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file("FILE.TXT", "earlier");
        // The previous round's FILE.OLD would block the move aside; remove returns false without
        // throwing when nothing is there.
        std::filesystem::remove("FILE.OLD");
        after_rename = c.plant;
        const int result = create("FILE.TXT");
        // The hook is cleared before any assertion, so later renames, including the one at the
        // close of other tests, plant nothing.
        after_rename = nullptr;
        EXPECT_EQ(result, RESULT_CANT_CREATE);
        EXPECT_LT(handle_, 0);
        EXPECT_EQ(read_file("FILE.OLD"), "earlier");
        EXPECT_EQ(read_file("ELSEWHERE/TARGET.TXT"), "target");
        EXPECT_FALSE(file_exists("ELSEWHERE/NEW.TXT"));
        // std::filesystem::remove deletes a planted link itself, never its target.
        std::filesystem::remove("FILE.TXT");
    }
}

// The spelling the user typed wins where it exists; where it does not, the
// name resolves as before (the upper-cased spelling first).
TEST_F(FileIo, TheTypedSpellingWinsOverOtherSpellings) {
    // Three spellings of one name exist. file_name_typed tells the service what the user typed:
    // "report.txt" and "Report.txt" exist and win, while "rePort.txt" and no typed name fall back
    // to REPORT.TXT.
    write_file("report.txt", "typed");
    write_file("REPORT.TXT", "upper");
    write_file("Report.txt", "mixed");
    const struct {
        const char* typed;
        const char* read;
    } cases[] = {{"report.txt", "typed"},
                 {"Report.txt", "mixed"},
                 {"rePort.txt", "upper"},
                 {nullptr, "upper"}};
    for (const auto& c : cases) {
        file_name_typed(c.typed);
        ASSERT_EQ(open_read("REPORT.TXT"), 0);
        int result = 0;
        EXPECT_EQ(read(100, &result), c.read) << (c.typed ? c.typed : "none");
        // The handle is set back to -1 so the next open_read or TearDown does not reuse a closed
        // descriptor.
        close(handle_);
        handle_ = -1;
    }
    // With "report.txt" typed, that file is the one moved to REPORT.OLD and replaced, while
    // REPORT.TXT keeps "upper".
    file_name_typed("report.txt");
    ASSERT_EQ(create("REPORT.TXT"), 0);
    EXPECT_EQ(file_io(FILE_CLOSE, &handle_), 0);
    file_name_typed(nullptr);
    EXPECT_EQ(read_file("REPORT.OLD"), "typed");
    EXPECT_EQ(read_file("report.txt"), "");
    EXPECT_EQ(read_file("REPORT.TXT"), "upper");
}

// A received file that replaces nothing is made as the user typed its name;
// its older copy still takes the .OLD name of the upper-cased name, and when
// that is taken too the refusal says what to do.
TEST_F(FileIo, ANewFileTakesTheTypedSpellingAndItsOlderCopyTheOldName) {
    // First create: nothing exists, so the file is made as typed. Second: fw.bin moves to FW.OLD,
    // the name built from the upper-cased name. Third: FW.OLD is taken, so the result is
    // RESULT_RENAME_FAILED with the message asserted below.
    file_name_typed("fw.bin");
    ASSERT_EQ(create("FW.BIN"), 0);
    EXPECT_EQ(write("first"), 5);
    EXPECT_EQ(file_io(FILE_CLOSE, &handle_), 0);
    EXPECT_EQ(read_file("fw.bin"), "first");
    EXPECT_FALSE(file_exists("FW.BIN"));
    ASSERT_EQ(create("FW.BIN"), 0);
    EXPECT_EQ(recorded_events().back(), OPEN_OKAY_NO_SIZE);
    EXPECT_EQ(file_io(FILE_CLOSE, &handle_), 0);
    EXPECT_EQ(read_file("FW.OLD"), "first");
    EXPECT_EQ(read_file("fw.bin"), "");
    EXPECT_EQ(create("FW.BIN"), RESULT_RENAME_FAILED);
    file_name_typed(nullptr);
    ASSERT_NE(transfer_status.file_error, nullptr);
    EXPECT_STREQ(transfer_status.file_error,
                 "fw.bin: FW.OLD already exists: move or delete it, then receive again");
    EXPECT_EQ(read_file("FW.OLD"), "first");
}

// Every failure says why, with the name as the user typed it and the
// system's own words, before the event that shows it.
TEST_F(FileIo, FailuresSayTheNameAsTypedAndTheSystemsReason) {
    // Each case upper-cases the typed name for the call, as a caller passing the DOS spelling
    // would, and checks that the message begins with the typed spelling. file_error is reset to
    // nullptr first, so a message left by an earlier case cannot pass.
    std::filesystem::create_directory("adir");
    ASSERT_EQ(mkfifo("pipe.dat", 0600), 0);
    write_file("FILE.TXT", "current");
    write_file("FILE.OLD", "older");
    const struct {
        FileOp op;
        const char* typed;
        const char* reason;
    } cases[] = {
        {FILE_OPEN_READ, "nosuch.txt", "nosuch.txt: No such file or directory"},
        {FILE_OPEN_READ, "adir", "adir: Is a directory"},
        {FILE_CREATE, "adir", "adir: Is a directory"},
        {FILE_CREATE, "nodir/f.bin", "nodir/f.bin: No such file or directory"},
        {FILE_CREATE, "pipe.dat",
         "pipe.dat: not a regular file (a device or a pipe), which is never moved aside"},
        {FILE_CREATE, "file.txt",
         "file.txt: FILE.OLD already exists: move or delete it, then receive again"},
    };
    for (const auto& c : cases) {
        std::string name = c.typed;
        // toupper is given the byte as unsigned char, since a negative char value would be
        // undefined for it.
        for (char& ch : name) ch = char(std::toupper(static_cast<unsigned char>(ch)));
        file_name_typed(c.typed);
        transfer_status.file_error = nullptr;
        EXPECT_NE(file_io(c.op, &handle_, name.c_str()), 0) << c.typed;
        file_name_typed(nullptr);
        ASSERT_NE(transfer_status.file_error, nullptr) << c.typed;
        EXPECT_STREQ(transfer_status.file_error, c.reason);
    }
}

// A receive that never began puts the older copy back; one whose create
// moved nothing leaves an older copy that was there before alone.
TEST_F(FileIo, PutBackRestoresWhatTheCreateMovedAside) {
    // First half: the create moved KEEP.TXT to KEEP.OLD, and the put back renames it home after a
    // delete then a close. Second half: NEW.OLD was there before the create moved anything, so the
    // put back must leave it.
    write_file("KEEP.TXT", "user's file");
    ASSERT_EQ(create("KEEP.TXT"), 0);
    EXPECT_EQ(file_io(FILE_DELETE, &handle_, "KEEP.TXT"), 0);
    EXPECT_EQ(file_io(FILE_CLOSE, &handle_), 0);
    EXPECT_EQ(file_io(FILE_PUT_BACK, &handle_), 0);
    EXPECT_EQ(read_file("KEEP.TXT"), "user's file");
    EXPECT_FALSE(file_exists("KEEP.OLD"));

    write_file("NEW.OLD", "an older copy of long ago");
    ASSERT_EQ(create("NEW.TXT"), 0);
    EXPECT_EQ(file_io(FILE_CLOSE, &handle_), 0);
    EXPECT_EQ(file_io(FILE_DELETE, &handle_, "NEW.TXT"), 0);
    EXPECT_EQ(file_io(FILE_PUT_BACK, &handle_), 0);
    EXPECT_FALSE(file_exists("NEW.TXT"));
    EXPECT_EQ(read_file("NEW.OLD"), "an older copy of long ago");
}

// --- The staged file ------------------------------------------------------------

std::string ours(const std::string& name) {
    // The staged name in the working folder for this process: for FILE.TXT under process 42 it is
    // ".FILE.TXT.karven-partial.42".
    return "." + name + ".karven-partial." + std::to_string(getpid());
}

// staged_name puts a dot before the last component, keeps the folders, and adds "-N" only from
// attempt 2 on.
TEST(StagedName, SaysWhatItIsBesideTheNameAndFitsAName) {
    const struct {
        const char* path;
        unsigned attempt;
        const char* staged;
    } cases[] = {
        {"FILE.TXT", 1, ".FILE.TXT.karven-partial.42"},
        {"DIR/SUB/FILE", 1, "DIR/SUB/.FILE.karven-partial.42"},
        {"/abs/.PROFILE", 1, "/abs/..PROFILE.karven-partial.42"},
        {"FILE.TXT", 2, ".FILE.TXT.karven-partial.42-2"},
        {"FILE.TXT", 3, ".FILE.TXT.karven-partial.42-3"},
    };
    for (const auto& c : cases) EXPECT_EQ(staged_name(c.path, 42, c.attempt), c.staged);
    // Never the .OLD name of anything, nor a scratch name of karvtest.
    EXPECT_NE(staged_name("KARVEN.$$$", 42, 1), "KARVEN.OLD");
    // The suffix ".karven-partial.4194304-100" is 27 bytes and the leading dot is 1, so 227 of the
    // 255 N's remain. That makes the component 255 bytes, plus the 4 of "DIR/".
    const std::string longest = staged_name("DIR/" + std::string(255, 'N'), 4194304, 100);
    EXPECT_EQ(longest.size(), 4 + 255u);
    EXPECT_TRUE(longest.ends_with("NN.karven-partial.4194304-100")) << longest;
    // Cut between characters, never inside one: "\xc3\xbc" is one.
    std::string umlauts;
    // 128 two-byte characters make 256 bytes. With 227 bytes to spare, the odd count is cut to 226
    // (254 in all). With "x" in front, 227 bytes fit exactly (255 in all), and either way the cut
    // ends on a whole character.
    for (int i = 0; i < 128; ++i) umlauts += "\xc3\xbc";
    for (const std::string& name : {umlauts, "x" + umlauts}) {
        const std::string cut = staged_name(name, 4194304, 100);
        EXPECT_LE(cut.size(), 255u);
        EXPECT_GE(cut.size(), 254u);
        const size_t end = cut.find(".karven-partial.");
        EXPECT_EQ(cut.substr(end - 2, 2), "\xc3\xbc") << cut;
    }
}

// Until its close the received file is only under its staged name, so a
// process killed outright leaves nothing under the name; the close gives
// it the name and leaves nothing else behind.
TEST_F(FileIo, TheFileTakesItsNameOnlyAtItsClose) {
    // Run beside the name in the working folder and in a subfolder. Before the close there is
    // exactly one staged file, holding the data with the masked mode; after it, the name has both,
    // and no staged file remains.
    std::filesystem::create_directory("SUB");
    for (const std::string folder : {".", "SUB"}) {
        SCOPED_TRACE(folder);
        write_file(folder + "/FILE.TXT", "earlier contents");
        mode_t old_mask = umask(027);
        ASSERT_EQ(create((folder + "/FILE.TXT").c_str()), 0);
        umask(old_mask);
        EXPECT_EQ(write("fresh "), 6);
        EXPECT_EQ(write("data"), 4);
        EXPECT_FALSE(file_exists(folder + "/FILE.TXT"));
        EXPECT_EQ(staged_files(folder), std::vector<std::string>{ours("FILE.TXT")});
        EXPECT_EQ(read_file(folder + "/" + ours("FILE.TXT")), "fresh data");
        EXPECT_EQ(mode_of(folder + "/" + ours("FILE.TXT")), 0640u);
        EXPECT_EQ(file_io(FILE_CLOSE, &handle_), 0);
        EXPECT_EQ(handle_, -1);
        EXPECT_EQ(read_file(folder + "/FILE.TXT"), "fresh data");
        EXPECT_EQ(mode_of(folder + "/FILE.TXT"), 0640u);
        EXPECT_EQ(read_file(folder + "/FILE.OLD"), "earlier contents");
        EXPECT_TRUE(staged_files(folder).empty());
    }
}

// The data is on its disk before the name is given, and the name is on its
// disk (the folder flushed) before the close reports success.
TEST_F(FileIo, CloseFlushesTheDataThenNamesTheFileThenFlushesTheFolder) {
    // Recording is on only around the close, so the create's calls are not listed. The sync paths
    // are absolute (from /proc) and the rename names relative, hence here and the folder prefix.
    std::filesystem::create_directory("SUB");
    const std::string here = std::filesystem::canonical(".").string();
    for (const std::string folder : {"", "SUB/"}) {
        SCOPED_TRACE(folder);
        ASSERT_EQ(create((folder + "FILE.TXT").c_str()), 0);
        EXPECT_EQ(write("data"), 4);
        const std::string staged = folder + ours("FILE.TXT");
        calls.clear();
        recording = true;
        const int result = file_io(FILE_CLOSE, &handle_);
        recording = false;
        EXPECT_EQ(result, 0);
        // The folder flushed is the one holding the name: the working folder itself, or its SUB.
        const std::string at = here + (folder.empty() ? "" : "/SUB");
        EXPECT_EQ(calls, (std::vector<std::string>{
                             "fdatasync " + here + "/" + staged,
                             "renameat2 " + staged + " " + folder + "FILE.TXT", "fsync " + at}));
        EXPECT_EQ(read_file(folder + "FILE.TXT"), "data");
    }
}

// Whatever appeared at the name during the transfer is never replaced, and
// the received file is not thrown away: both stay, the close fails, and the
// file kept is named; deleting the name removes neither.
TEST_F(FileIo, ACloseThatFindsTheNameTakenKeepsBoth) {
    // After the create has moved the older copy aside, a file or a folder takes the name before
    // the close. remove_all is used in the cleanup because the name may then be a folder.
    const struct {
        const char* what;
        std::function<void()> take;
    } cases[] = {
        {"a file", [] { write_file("FILE.TXT", "appeared"); }},
        {"a folder", [] { std::filesystem::create_directory("FILE.TXT"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file("FILE.TXT", "earlier");
        ASSERT_EQ(create("FILE.TXT"), 0);
        EXPECT_EQ(write("received"), 8);
        c.take();
        EXPECT_EQ(file_io(FILE_CLOSE, &handle_), FILE_ERROR);
        EXPECT_EQ(handle_, -1);
        ASSERT_NE(file_kept_as(), nullptr);
        EXPECT_EQ(std::string(file_kept_as()), ours("FILE.TXT"));
        // Deleting by name gives FILE_ERROR here, so neither what appeared nor the kept staged
        // file is removed.
        EXPECT_EQ(file_io(FILE_DELETE, &handle_, "FILE.TXT"), FILE_ERROR);
        EXPECT_EQ(read_file(ours("FILE.TXT")), "received");
        EXPECT_EQ(read_file("FILE.OLD"), "earlier");
        EXPECT_TRUE(file_exists("FILE.TXT"));
        std::filesystem::remove_all("FILE.TXT");
        std::filesystem::remove("FILE.OLD");
        std::filesystem::remove(ours("FILE.TXT"));
    }
    // A new create clears the kept name left by the last failed close.
    ASSERT_EQ(create("FILE.TXT"), 0);
    EXPECT_EQ(file_kept_as(), nullptr);
}

// Every failure the program lives through removes the received file,
// wherever the failure left it; the older copy stays.
TEST_F(FileIo, AFailedReceiveLeavesNothingBehind) {
    // A null fails pointer is a transfer that failed before any close. fdatasync fails before the
    // rename and fsync after it, so the received file is under its staged name in one case and
    // under FILE.TXT in the other.
    const struct {
        const char* what;
        int* fails;
        int close_result;
    } cases[] = {
        {"the transfer failed", nullptr, 0},
        {"the data could not be flushed", &fdatasync_fails, FILE_ERROR},
        {"the folder could not be flushed", &fsync_fails, FILE_ERROR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file("FILE.TXT", "earlier");
        std::filesystem::remove("FILE.OLD");
        ASSERT_EQ(create("FILE.TXT"), 0);
        EXPECT_EQ(write("partial"), 7);
        if (c.fails != nullptr) {
            *c.fails = EIO;
            EXPECT_EQ(file_io(FILE_CLOSE, &handle_), c.close_result);
            *c.fails = 0;
            EXPECT_EQ(file_kept_as(), nullptr);
        }
        // The order of a failed receive: delete, then close.
        EXPECT_EQ(file_io(FILE_DELETE, &handle_, "FILE.TXT"), 0);
        if (c.fails == nullptr) {
            EXPECT_EQ(file_io(FILE_CLOSE, &handle_), c.close_result);
        }
        EXPECT_FALSE(file_exists("FILE.TXT"));
        EXPECT_TRUE(staged_files(".").empty());
        EXPECT_EQ(read_file("FILE.OLD"), "earlier");
    }
}

// A staged file that an earlier run left under the same process id is not
// ours: it is never written, followed or removed.
TEST_F(FileIo, AStaleStagedFileIsLeftAlone) {
    // Staged names for attempts 1 and 2 already exist: a file, and a link to a name that does not
    // exist. The create passes over both and writes to attempt 3.
    std::filesystem::create_directory("ELSEWHERE");
    write_file(ours("FILE.TXT"), "stale");
    ASSERT_EQ(symlink("ELSEWHERE/NEW", (ours("FILE.TXT") + "-2").c_str()), 0);
    ASSERT_EQ(create("FILE.TXT"), 0);
    EXPECT_EQ(write("new"), 3);
    EXPECT_EQ(read_file(ours("FILE.TXT") + "-3"), "new");
    EXPECT_EQ(file_io(FILE_CLOSE, &handle_), 0);
    EXPECT_EQ(read_file("FILE.TXT"), "new");
    EXPECT_EQ(read_file(ours("FILE.TXT")), "stale");
    EXPECT_TRUE(std::filesystem::is_symlink(ours("FILE.TXT") + "-2"));
    EXPECT_FALSE(file_exists("ELSEWHERE/NEW"));
}

// The caller's string is freed before file_name is read, so the shown name must live in storage
// that file_io holds. After a create that moved a file aside, it is the .OLD name; after a failed
// open, the name given.
TEST_F(FileIo, TheShownNamesOutliveTheCallersStorage) {
    write_file("SHOWN.TXT", "x");
    auto name = std::make_unique<std::string>("SHOWN.TXT");
    ASSERT_EQ(create(name->c_str()), 0);
    name.reset();
    EXPECT_STREQ(transfer_status.file_name, "SHOWN.OLD");
    EXPECT_EQ(file_io(FILE_CLOSE, &handle_), 0);

    name = std::make_unique<std::string>("MISSING.TXT");
    EXPECT_EQ(open_read(name->c_str()), 1);
    name.reset();
    EXPECT_STREQ(transfer_status.file_name, "MISSING.TXT");
}

// --- Long names ------------------------------------------------------------------

TEST_F(FileIo, LongPathsWorkAndAreShownWhole) {
    // The path is 15 folders of 201 bytes each plus "LONG.TXT", 3023 bytes in all, with every
    // folder name under the per-name limit; the events must show it whole.
    std::string dir;
    for (int i = 0; i < 15; ++i) dir += std::string(200, 'D') + "/";
    std::filesystem::create_directories(dir);
    std::string name = dir + "LONG.TXT";
    write_file(name, "long");
    ASSERT_EQ(create(name.c_str()), 0);
    EXPECT_EQ(recorded_events().at(0), opening(name));
    EXPECT_EQ(recorded_events().at(1), renaming(dir + "LONG.OLD"));
    EXPECT_EQ(read_file(dir + "LONG.OLD"), "long");
    EXPECT_EQ(file_io(FILE_CLOSE, &handle_), 0);
    screen_calls().clear();
    ASSERT_EQ(open_read(name.c_str()), 0);
    EXPECT_EQ(recorded_events().at(0), opening(name));
}

TEST_F(FileIo, NamesLongerThanAnyPathFailWithoutHarm) {
    // The name is three times PATH_MAX. The opening event shows its first PATH_MAX + 4 characters,
    // and every operation fails with its usual code.
    std::string name(3 * PATH_MAX, 'N');
    EXPECT_EQ(open_read(name.c_str()), 1);
    EXPECT_EQ(handle_, -1);
    EXPECT_EQ(recorded_events().at(0).file_name, name.substr(0, PATH_MAX + 4));
    EXPECT_EQ(create(name.c_str()), 3);
    EXPECT_EQ(file_io(FILE_DELETE, &handle_, name.c_str()), FILE_ERROR);
}

// --- FILE_OPEN_READ --------------------------------------------------------------

TEST_F(FileIo, OpenReadShowsTheSizeAndReadsToTheEnd) {
    // i * 7 cut to a char gives varied bytes, zeros included. bytes is preset to 99 so the check
    // proves the open wrote the size.
    std::string data(1234, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    write_file("DATA.BIN", data);
    transfer_status.bytes = 99;
    ASSERT_EQ(open_read("DATA.BIN"), 0);
    EXPECT_EQ(transfer_status.bytes, 1234u);
    EXPECT_EQ(recorded_events(),
              (Events{opening("DATA.BIN"), {SCREEN_OPEN_OKAY, true, "DATA.BIN"}}));
    int result = 0;
    EXPECT_EQ(read(1000, &result), data.substr(0, 1000));
    EXPECT_EQ(result, 1000);
    EXPECT_EQ(read(1000, &result), data.substr(1000));
    EXPECT_EQ(result, 234);
    // Once the end is reached, a read gives 0 and no data.
    read(1000, &result);
    EXPECT_EQ(result, 0);
}

// Sizes past 2 and 4 GiB are shown whole (a sparse file costs no disk).
TEST_F(FileIo, OpenReadShowsSizesPastFourGibibytes) {
    // 2^31 + 5 is just past a signed 32-bit size and 5 GiB past an unsigned one. ftruncate makes
    // them as sparse files.
    for (long long size : {(1LL << 31) + 5, (5LL << 30)}) {
        int fd = open("BIG.BIN", O_CREAT | O_TRUNC | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, off_t(size)), 0);
        close(fd);
        ASSERT_EQ(open_read("BIG.BIN"), 0);
        EXPECT_EQ(transfer_status.bytes, uint64_t(size));
        close(handle_);
        handle_ = -1;
    }
}

// The result is preset to -5 so the check proves the read set it to 0.
TEST_F(FileIo, OpenReadOfAnEmptyFileShowsSizeZero) {
    write_file("EMPTY", "");
    transfer_status.bytes = 99;
    ASSERT_EQ(open_read("EMPTY"), 0);
    EXPECT_EQ(transfer_status.bytes, 0u);
    int result = -5;
    read(10, &result);
    EXPECT_EQ(result, 0);
}

// The empty name is refused like the others, with code 1 and an opening event that carries "".
TEST_F(FileIo, OpenReadFailsOnWhatCannotBeRead) {
    std::filesystem::create_directory("ADIR");
    for (const char* name : {"MISSING.TXT", "ADIR", ""}) {
        screen_calls().clear();
        handle_ = 12345;
        EXPECT_EQ(open_read(name), 1) << name;
        EXPECT_EQ(handle_, -1);
        EXPECT_EQ(recorded_events(), (Events{opening(name), CANT_OPEN})) << name;
    }
}

// Every component differs in case from the request, yet the file is found, and the event shows the
// spelling requested.
TEST_F(FileIo, OpenReadFindsTheFileWhateverItsCase) {
    std::filesystem::create_directories("In/Box");
    write_file("In/Box/Report.Txt", "mixed");
    ASSERT_EQ(open_read("IN/BOX/REPORT.TXT"), 0);
    EXPECT_EQ(transfer_status.bytes, 5u);
    EXPECT_EQ(recorded_events().at(0), opening("IN/BOX/REPORT.TXT"));
    int result = 0;
    EXPECT_EQ(read(100, &result), "mixed");
}

// --- FILE_WRITE, FILE_READ, FILE_CLOSE ---------------------------------------------

TEST_F(FileIo, BytesPassUnchanged) {
    // All 256 byte values, then CR, LF and 0x1A, come back unchanged both ways, and an empty write
    // returns 0.
    std::string all(256, '\0');
    for (int i = 0; i < 256; ++i) all[i] = static_cast<char>(i);
    all += "\r\n\x1a\n\r";
    ASSERT_EQ(create("BIN.DAT"), 0);
    EXPECT_EQ(write(all), static_cast<int>(all.size()));
    EXPECT_EQ(write(""), 0);
    EXPECT_EQ(file_io(FILE_CLOSE, &handle_), 0);
    EXPECT_EQ(read_file("BIN.DAT"), all);
    ASSERT_EQ(open_read("BIN.DAT"), 0);
    int result = 0;
    EXPECT_EQ(read(1000, &result), all);
    // The create raises an opening and an open-okay event without a size, and the open raises an
    // opening and an open-okay event with the name; the writes, close and read raise none.
    EXPECT_EQ(recorded_events().size(), 4u);  // only the two opens raised events
}

TEST_F(FileIo, AShortWriteReturnsItsCountAndAFullDiskMinusOne) {
    ASSERT_EQ(create("FULL.DAT"), 0);
    // A file size limit stands in for a full disk.
    struct rlimit saved {};
    getrlimit(RLIMIT_FSIZE, &saved);
    struct rlimit limit = saved;
    limit.rlim_cur = 100;
    // Past the limit the kernel sends SIGXFSZ, which would end the process. Ignored, it leaves the
    // write to stop short and then fail with EFBIG.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    setrlimit(RLIMIT_FSIZE, &limit);
    int first = write(std::string(150, 'x'));
    int second = write("y");
    // The limit and the handler are restored before any assertion, so a failing expectation cannot
    // leave the process limited.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(first, 100);
    EXPECT_EQ(second, FILE_ERROR);
    EXPECT_EQ(file_io(FILE_CLOSE, &handle_), 0);
    EXPECT_EQ(read_file("FULL.DAT"), std::string(100, 'x'));
    ASSERT_NE(transfer_status.file_error, nullptr);
    EXPECT_STREQ(transfer_status.file_error, "FULL.DAT: File too large");
}

// The writer sends 5 bytes, pauses 50 ms, then sends 6. Getting all 11 from one FILE_READ shows
// the read goes on after a short read until the count or the end.
TEST_F(FileIo, ReadsWaitForTheRestOfAPipe) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::thread writer([&] {
        EXPECT_EQ(::write(fds[1], "first", 5), 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(::write(fds[1], "second", 6), 6);
        close(fds[1]);
    });
    handle_ = fds[0];
    int result = 0;
    EXPECT_EQ(read(11, &result), "firstsecond");
    EXPECT_EQ(result, 11);
    read(11, &result);
    EXPECT_EQ(result, 0);
    writer.join();
}

// After the first close the handle is -1, and the second close, the read and the write on it each
// give FILE_ERROR.
TEST_F(FileIo, ErrorsGiveMinusOne) {
    ASSERT_EQ(open_read("/dev/null"), 0);  // read only: writing fails
    EXPECT_EQ(write("x"), FILE_ERROR);
    EXPECT_EQ(file_io(FILE_CLOSE, &handle_), 0);
    EXPECT_EQ(handle_, -1);
    EXPECT_EQ(file_io(FILE_CLOSE, &handle_), FILE_ERROR);
    int result = 0;
    read(10, &result);
    EXPECT_EQ(result, FILE_ERROR);
    EXPECT_EQ(write("x"), FILE_ERROR);
}

// --- FILE_DELETE -------------------------------------------------------------------

TEST_F(FileIo, DeleteRemovesByNameWithoutEventsOrTheHandle) {
    // The upper-case name removes the lower-case file. A second delete and a delete of a folder
    // give FILE_ERROR, and the handle and the events are left alone.
    write_file("gone.txt", "x");
    handle_ = 12345;
    EXPECT_EQ(file_io(FILE_DELETE, &handle_, "GONE.TXT"), 0);
    EXPECT_FALSE(file_exists("gone.txt"));
    EXPECT_EQ(file_io(FILE_DELETE, &handle_, "GONE.TXT"), FILE_ERROR);
    std::filesystem::create_directory("ADIR");
    EXPECT_EQ(file_io(FILE_DELETE, &handle_, "ADIR"), FILE_ERROR);
    EXPECT_EQ(handle_, 12345);
    handle_ = -1;
    EXPECT_TRUE(recorded_events().empty());
}

// --- Anything else -----------------------------------------------------------------

TEST_F(FileIo, UnknownOperationsDoNothingAndGiveSeven) {
    write_file("KEEP.TXT", "keep");
    transfer_status.file_name = "before";
    transfer_status.bytes = 42;
    char buffer[4] = {'a', 'b', 'c', 'd'};
    handle_ = 12345;
    // Unknown operation codes give 7 whatever the arguments, and so do known operations called
    // with the arguments of another operation. Nothing is shown, opened, changed or written into
    // the buffer.
    for (uint16_t op : {0, 8, 0xFFFF}) {
        EXPECT_EQ(file_io(op, &handle_), 7) << op;
        EXPECT_EQ(file_io(op, &handle_, "KEEP.TXT"), 7) << op;
        EXPECT_EQ(file_io(op, &handle_, buffer, sizeof buffer), 7) << op;
    }
    // An operation given the arguments of another shape.
    EXPECT_EQ(file_io(FILE_READ, &handle_, "KEEP.TXT"), 7);
    EXPECT_EQ(file_io(FILE_CLOSE, &handle_, buffer, sizeof buffer), 7);
    EXPECT_EQ(file_io(FILE_DELETE, &handle_), 7);
    EXPECT_EQ(handle_, 12345);
    handle_ = -1;
    EXPECT_TRUE(recorded_events().empty());
    EXPECT_STREQ(transfer_status.file_name, "before");
    EXPECT_EQ(transfer_status.bytes, 42u);
    EXPECT_EQ(read_file("KEEP.TXT"), "keep");
    EXPECT_EQ(std::string(buffer, 4), "abcd");
}

}  // namespace
