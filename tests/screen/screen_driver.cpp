// Raises the screen events of whole transfers, for the terminal tests.
//
//   screen_driver SCENARIO DIR
//
// At each pause N it writes the shadow screen to DIR/shadow-N, creates
// DIR/at-N and waits (keeping the terminal up to date, as the idle wait
// does) until DIR/go-N exists. Its process id is in DIR/pid. Scenarios:
//   send     a send: title, file opened with its size, status window, blocks
//   receive  a receive over an existing file whose name holds control bytes
//   portfail the port cannot be opened
//   exit     as send, then exits with 7 without closing the windows
// Pauses: 0 before anything is drawn, 1 with the status (or message) window
// up, 2 at the end of the blocks, 3 after SCREEN_CLOSE.
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/video.h"
#include "screen/screen.h"
#include "utf8.h"

namespace {

std::string dir;

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// 25 lines of glyphs, then 25 lines of attributes as two hex digits a cell,
// then the cursor: row column shape.
void dump_shadow(int pause) {
    std::string path = dir + "/shadow-" + std::to_string(pause);
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) std::exit(90);
    for (uint16_t r = 0; r < VIDEO_ROWS; ++r)
        std::fprintf(f, "%s\n", shadow_row_utf8(r, false).c_str());
    for (uint16_t r = 0; r < VIDEO_ROWS; ++r) {
        for (uint16_t c = 0; c < VIDEO_COLUMNS; ++c) std::fprintf(f, "%02X", video_cell(r, c) >> 8);
        std::fputc('\n', f);
    }
    uint16_t row, column;
    cursor_get(&row, &column);
    std::fprintf(f, "%u %u %04X\n", row, column, cursor_shape());
    std::fclose(f);
}

void pause_at(int pause) {
    dump_shadow(pause);
    std::string at = dir + "/at-" + std::to_string(pause);
    std::FILE* f = std::fopen(at.c_str(), "w");
    if (f == nullptr) std::exit(91);
    std::fclose(f);
    std::string go = dir + "/go-" + std::to_string(pause);
    while (!exists(go)) {
        video_flush();
        timespec tick{0, 20'000'000};
        nanosleep(&tick, nullptr);
    }
}

TransferStatus status{};

void blocks(uint16_t event) {
    screen(event);
    const uint16_t lengths[] = {512, 1024, 8192, 4096, 64};
    uint32_t bytes = 0;
    for (uint16_t i = 0; i < 5; ++i) {
        status.block = i + 1;
        status.length = lengths[i];
        bytes += lengths[i];
        status.bytes = bytes;
        status.rate = static_cast<uint16_t>(11000 - i * 1000);
        status.status_text = i == 2 ? STATUS_RETRY : STATUS_OKAY;
        screen(SCREEN_UPDATE, &status);
    }
    status.status_text = STATUS_FLOW;
    screen(SCREEN_STATUS_TEXT, &status);
    status.status_text = STATUS_DONE;
    screen(SCREEN_UPDATE, &status);
}

void send() {
    status.file_name = "REPORT.TXT";
    screen(SCREEN_OPENING_FILE, &status);
    status.bytes = 123456;
    screen(SCREEN_OPEN_OKAY, &status);
    screen(SCREEN_STATUS_WINDOW);
    pause_at(1);
    blocks(SCREEN_TRANSMITTING);
}

void receive() {
    // A hostile name: an escape sequence that would clear the screen, a
    // bell, a carriage return, DEL and a byte of the upper half.
    status.file_name = "A\x1b[2J\x07\r\x7f\x82.DAT";
    screen(SCREEN_OPENING_FILE, &status);
    status.file_name = "A\x1b[2J\x07\r\x7f\x82.OLD";
    screen(SCREEN_RENAMING, &status);
    screen(SCREEN_OPEN_OKAY, nullptr);
    screen(SCREEN_STATUS_WINDOW);
    pause_at(1);
    blocks(SCREEN_RECEIVING);
}

void port_fail() {
    status.file_name = "REPORT.TXT";
    screen(SCREEN_OPENING_FILE, &status);
    screen(SCREEN_OPEN_OKAY, nullptr);
    status.port_error = "/dev/ttyS0: No such file or directory";
    screen(SCREEN_PORT_FAILED, &status);
    pause_at(1);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: screen_driver send|receive|portfail|exit DIR\n");
        return 2;
    }
    std::string scenario = argv[1];
    dir = argv[2];
    rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);  // the tests end it with SIGQUIT too
    std::FILE* pid = std::fopen((dir + "/pid").c_str(), "w");
    if (pid == nullptr) return 92;
    std::fprintf(pid, "%d\n", static_cast<int>(getpid()));
    std::fclose(pid);
    pause_at(0);
    screen(SCREEN_OPEN);
    if (scenario == "send") {
        send();
    } else if (scenario == "receive") {
        receive();
    } else if (scenario == "portfail") {
        port_fail();
    } else if (scenario == "exit") {
        send();
        std::exit(7);
    } else {
        return 2;
    }
    pause_at(2);
    screen(SCREEN_CLOSE);
    pause_at(3);
    return 0;
}
