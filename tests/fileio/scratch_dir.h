// A screen() that records the events the file service raises, and a fixture
// that runs each test in a fresh scratch directory.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

struct RecordedEvent {
    uint16_t event;
    bool with_status;       // the TransferStatus record was passed
    std::string file_name;  // its file_name at that moment, when passed

    bool operator==(const RecordedEvent&) const = default;
};

std::vector<RecordedEvent>& recorded_events();

// Each test starts in an empty directory of its own, with no events recorded
// and TransferStatus cleared; the directory is removed afterwards.
class ScratchDir : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::string dir_;

private:
    std::string old_cwd_;
};

void write_file(const std::string& path, const std::string& content);
std::string read_file(const std::string& path);
bool exists(const std::string& path);
