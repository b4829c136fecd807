// The file service tests' fixture: each test starts in an empty folder of
// its own as the working directory, with no screen events recorded and
// TransferStatus cleared; the folder goes afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/status.h"
#include "tests/support/recording_screen.h"
#include "tests/support/temp_dir.h"

// What these tests look at in a screen event: the file service passes the
// record only to name a file.
struct RecordedEvent {
    uint16_t event;
    bool with_status;       // the TransferStatus record was passed
    std::string file_name;  // its file_name at that moment, when passed

    bool operator==(const RecordedEvent&) const = default;
};

// The events recorded so far, seen that way (a copy: clear screen_calls()).
inline std::vector<RecordedEvent> recorded_events() {
    std::vector<RecordedEvent> events;
    for (const ScreenCall& e : screen_calls())
        events.push_back({e.event, e.with_record, e.file_name});
    return events;
}

class ScratchDir : public ::testing::Test {
protected:
    void SetUp() override {
        scratch_.enter();
        screen_calls().clear();
        transfer_status = TransferStatus{};
    }
    void TearDown() override { scratch_.leave(); }

    TempDir scratch_{"karven-fileio"};
    const std::string dir_ = scratch_.path();
};
