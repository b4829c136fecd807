/*
 * Records each screen event in a process-wide list and gives each test a fresh temporary folder as
 * its working directory, restored and deleted afterwards; small helpers write, read and test for
 * files there.
 */
#include "tests/fileio/scratch_dir.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "screen/screen.h"

std::vector<RecordedEvent>& recorded_events() {
    static std::vector<RecordedEvent> events;
    return events;
}

void screen(uint16_t event, TransferStatus* status) {
    RecordedEvent e{event, status != nullptr, {}};
    // file_name is copied only when a record with a name is passed; otherwise it stays empty.
    if (status != nullptr && status->file_name != nullptr) e.file_name = status->file_name;
    recorded_events().push_back(e);
}

void ScratchDir::SetUp() {
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    old_cwd_ = cwd;
    std::string pattern = (std::filesystem::temp_directory_path() / "karven-fileio-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, so pattern then names the folder made.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    recorded_events().clear();
    transfer_status = TransferStatus{};
}

void ScratchDir::TearDown() {
    ASSERT_EQ(chdir(old_cwd_.c_str()), 0);
    std::filesystem::remove_all(dir_);
}

void write_file(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool exists(const std::string& path) {
    std::error_code ignored;
    // symlink_status does not follow links, so a dangling link still counts as existing.
    return std::filesystem::symlink_status(path, ignored).type() != std::filesystem::file_type::not_found;
}
