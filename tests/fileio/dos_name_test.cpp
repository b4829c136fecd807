/*
 * Tests three pieces of file naming: the .OLD name a replaced file is given, how a DOS-style name
 * finds an existing path one component at a time, and renames that refuse to overwrite. The
 * DosResolve fixture builds a small tree before each case, including two files whose names differ
 * only in case and one with a non-ASCII first byte. The NoReplace tests run once for each of the
 * two rename functions.
 */
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "fileio/dos_name.h"
#include "fileio/no_replace.h"
#include "tests/fileio/old_names.h"
#include "tests/fileio/scratch_dir.h"

namespace {

TEST(DosOldName, ReplacesEverythingFromTheFirstDotOfTheLastComponent) {
    for (const OldNameCase& c : OLD_NAMES) {
        EXPECT_EQ(dos_old_name(c.name), c.old_name) << c.name;
    }
}

class DosResolve : public ScratchDir {
protected:
    void SetUp() override {
        ScratchDir::SetUp();
        std::filesystem::create_directories("Data/Sub");
        write_file("report.txt", "r");
        write_file("Data/Sub/File.Bin", "b");
        // Both spellings exist, so "a.TXT" folds to two matches; 'A' (0x41) sorts before 'a'
        // (0x61), which is why the table expects A.TXT.
        write_file("A.TXT", "upper");
        write_file("a.txt", "lower");
        write_file("\xc3\xa9.txt", "e acute");
    }
};

TEST_F(DosResolve, ComponentsMatchExactlyElseWithoutCase) {
    struct Case {
        const char* name;
        const char* path;
    };
    // A component that matches nothing is kept as given, and so is each one after it:
    // DATA/MISSING/FILE.BIN keeps Data from disk and the rest unchanged. Dots, "..", doubled
    // slashes and a trailing slash pass through as they are.
    const Case cases[] = {
        {"REPORT.TXT", "report.txt"},
        {"report.txt", "report.txt"},
        {"DATA/SUB/FILE.BIN", "Data/Sub/File.Bin"},
        {"data/sub/file.bin", "Data/Sub/File.Bin"},
        {"A.TXT", "A.TXT"},  // an exact match wins over a folded one
        {"a.txt", "a.txt"},
        {"a.TXT", "A.TXT"},  // several folded matches: the first in byte order
        {"MISSING.TXT", "MISSING.TXT"},
        {"DATA/MISSING/FILE.BIN", "Data/MISSING/FILE.BIN"},
        {"./REPORT.TXT", "./report.txt"},
        {"DATA//SUB/FILE.BIN", "Data//Sub/File.Bin"},
        {"DATA/../REPORT.TXT", "Data/../report.txt"},
        {"DATA/", "Data/"},
        {"REPORT.TXT/X", "report.txt/X"},
        {"\xc3\x89.TXT", "\xc3\x89.TXT"},  // only A to Z fold
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(dos_resolve(c.name), c.path) << c.name;
    }
}

// What matches nothing yet is spelled as the user typed it; what exists is
// found as before, and a typed name that is another name counts for nothing.
TEST_F(DosResolve, WhatMatchesNothingTakesTheTypedSpelling) {
    // Only components missing on disk take the typed spelling: DATA/NEW/F.BIN typed as
    // data/New/f.Bin keeps Data from disk and takes New/f.Bin from the typed name. A typed name
    // that spells another name, or none at all, leaves the DOS name as it is.
    const struct {
        const char* name;
        const char* typed;
        const char* path;
    } cases[] = {
        {"FW.BIN", "fw.bin", "fw.bin"},
        {"DATA/SUB/NEW.BIN", "data/sub/new.bin", "Data/Sub/new.bin"},
        {"DATA/NEW/F.BIN", "data/New/f.Bin", "Data/New/f.Bin"},
        {"REPORT.TXT", "Report.TXT", "report.txt"},
        {"./FW.BIN", "./Fw.bin", "./Fw.bin"},
        {"MISSING.TXT", "other.txt", "MISSING.TXT"},
        {"MISSING.TXT", nullptr, "MISSING.TXT"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dos_resolve(c.name, c.typed), c.path) << c.name << " typed " << c.typed;
    }
}

TEST_F(DosResolve, AbsolutePathsResolveBelowTheRoot) {
    EXPECT_EQ(dos_resolve((dir_ + "/DATA/SUB/FILE.BIN").c_str()), dir_ + "/Data/Sub/File.Bin");
}

TEST_F(DosResolve, LongPathsKeepTheirLength) {
    std::string name(5000, 'X');
    EXPECT_EQ(dos_resolve(name.c_str()), name);
    // Twenty components of 200 'd' plus a slash each make a 4020-byte directory path.
    std::string deep;
    for (int i = 0; i < 20; ++i) deep += std::string(200, 'd') + "/";
    std::filesystem::create_directories(deep);
    write_file(deep + "f.txt", "deep");
    std::string upper = deep + "F.TXT";
    // Only the d's are upper-cased; F.TXT is already upper and the slashes stay, so every
    // component has to fold to be found.
    for (char& ch : upper) ch = static_cast<char>(ch == 'd' ? 'D' : ch);
    EXPECT_EQ(dos_resolve(upper.c_str()), deep + "f.txt");
}

using RenameFn = int (*)(const char*, const char*);

class NoReplace : public ScratchDir, public ::testing::WithParamInterface<RenameFn> {};

TEST_P(NoReplace, MovesToAFreeName) {
    write_file("FROM", "data");
    ASSERT_EQ(GetParam()("FROM", "TO"), 0);
    EXPECT_FALSE(file_exists("FROM"));
    EXPECT_EQ(read_file("TO"), "data");
}

TEST_P(NoReplace, NeverReplacesAnExistingName) {
    write_file("FROM", "new");
    write_file("TO", "old");
    // Cleared first, so EEXIST can only have come from the rename call.
    errno = 0;
    EXPECT_EQ(GetParam()("FROM", "TO"), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(read_file("FROM"), "new");
    EXPECT_EQ(read_file("TO"), "old");
}

TEST_P(NoReplace, AMissingSourceFailsAndCreatesNothing) {
    EXPECT_EQ(GetParam()("FROM", "TO"), -1);
    EXPECT_FALSE(file_exists("TO"));
}

INSTANTIATE_TEST_SUITE_P(BothWays, NoReplace,
                         ::testing::Values(&rename_no_replace, &rename_by_link));

}  // namespace
