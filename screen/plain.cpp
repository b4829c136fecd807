#include "screen/plain.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "platform/host.h"
#include "screen/screen.h"

namespace {

std::string name;  // the file the messages concern
uint64_t file_size = 0;
bool sending = false;
int64_t last_progress = 0;
int64_t started = 0;
uint32_t line_bits_per_second = 0;
uint8_t line_bits_per_character = 10;
const char* last_status = nullptr;
// What the wait under way waits for, as it was said; empty when none.
std::string waiting_for;
int64_t waiting_since = 0;
int64_t waiting_next = 0;
constexpr int64_t WAITING_NS = int64_t(PLAIN_WAITING_SECONDS) * 1000000000;

const char* text(const char* s) { return s != nullptr ? s : ""; }

// The texts an event's record names; "" for an event without a record.
const char* file_name(const TransferStatus* s) { return s != nullptr ? text(s->file_name) : ""; }
const char* port_error(const TransferStatus* s) { return s != nullptr ? text(s->port_error) : ""; }
const char* port_note(const TransferStatus* s) { return s != nullptr ? text(s->port_note) : ""; }

// Said once when it begins (or waits for something else), then every
// PLAIN_WAITING_SECONDS, however often the event comes.
void waiting(const TransferStatus* s) {
    const std::string note = port_note(s);
    const int64_t now = host_now_ns();
    if (note != waiting_for) {
        waiting_for = note;
        waiting_since = now;
        waiting_next = now + WAITING_NS;
        plain_line("Waiting for %s", note.c_str());
        return;
    }
    if (now < waiting_next) return;
    while (waiting_next <= now) waiting_next += WAITING_NS;
    plain_line("Still waiting for %s, %s so far", note.c_str(),
               time_spent((now - waiting_since) / 1000000000).c_str());
}

void connected(const TransferStatus* s) {
    waiting_for.clear();
    plain_line("Connected on %s", port_note(s));
}

void progress(const TransferStatus* s) {
    if (s == nullptr) return;
    const int64_t now = host_now_ns();
    if (now - last_progress < int64_t(PLAIN_PROGRESS_SECONDS) * 1000000000) return;
    last_progress = now;
    if (s->block == 0 && s->bytes == 0) return;
    std::string done;
    if (sending && file_size > 0)
        done = ", " + std::to_string(s->bytes * 100 / file_size) + "% done";
    // The rate so far, in bytes a second: a block's own rate would not fit
    // the status window's field on a fast line.
    const uint64_t rate = uint64_t(double(s->bytes) * 1e9 / double(now - started));
    plain_line("%u blocks, %s bytes, %s CPS%s%s", unsigned(s->block), grouped(s->bytes).c_str(),
               grouped(rate).c_str(), line_share(rate).c_str(), done.c_str());
}

// The start of the transfer; progress lines follow from here.
void caption(const char* what, bool send) {
    waiting_for.clear();
    sending = send;
    last_progress = started = host_now_ns();
    const std::string size = sending && file_size > 0 ? ", " + grouped(file_size) + " bytes" : "";
    const std::string speed = line_bits_per_second != 0
                                  ? ", speed " + std::to_string(line_bits_per_second) + " baud"
                                  : "";
    plain_line("%s %s%s%s", what, name.c_str(), size.c_str(), speed.c_str());
}

void opening_file(const TransferStatus* s) {
    name = file_name(s);
    waiting_for.clear();
    plain_line("Opening file %s", name.c_str());
}

void open_okay(const TransferStatus* s) {
    if (s == nullptr) {
        plain_line("Open okay");
        return;
    }
    file_size = s->bytes;
    plain_line("Open okay, file size = %s", grouped(s->bytes).c_str());
}

// The file service's reason (the name as typed and the system's words),
// which it sets before it raises the event; the event itself carries none.
bool file_reason_given() {
    return transfer_status.file_error != nullptr && transfer_status.file_error[0] != '\0';
}

void cant_open() {
    plain_line("Can't open the file! %s",
               file_reason_given() ? transfer_status.file_error : name.c_str());
}

// With a record, the file's older copy could not be moved aside to the name
// it carries.
void cant_create(const TransferStatus* s) {
    if (file_reason_given())
        plain_line("Can't create the file! %s", transfer_status.file_error);
    else if (s == nullptr)
        plain_line("Can't create the file! %s", name.c_str());
    else
        plain_line("Can't create the file! %s (its older copy cannot become %s)", name.c_str(),
                   text(s->file_name));
}

// The hold by the other side is told once, when it begins.
void status_text(const TransferStatus* s) {
    const char* now = s != nullptr ? s->status_text : nullptr;
    if (now == STATUS_FLOW && last_status != STATUS_FLOW)
        plain_line("The other side holds the line (CTS or DSR)");
    last_status = now;
}

}  // namespace

namespace {
bool held = false;
}  // namespace

void plain_hold(bool hold) { held = hold; }

void plain_line(const char* format, ...) {
    if (held) return;
    char line[8192];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    for (char* c = line; *c != '\0'; ++c) {
        if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7F) *c = '?';
    }
    std::fprintf(stderr, "karven: %s\n", line);
    std::fflush(stderr);
}

std::string grouped(uint64_t value) {
    const std::string digits = std::to_string(value);
    std::string out;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

void plain_event(uint16_t event, const TransferStatus* status) {
    switch (event) {
    case SCREEN_OPENING_FILE: opening_file(status); break;
    case SCREEN_OPEN_OKAY: open_okay(status); break;
    case SCREEN_CANT_OPEN: cant_open(); break;
    case SCREEN_CANT_CREATE: cant_create(status); break;
    case SCREEN_RENAMING: plain_line("File exists, renaming to %s", file_name(status)); break;
    case SCREEN_PORT_FAILED: plain_line("Can't open the port: %s", port_error(status)); break;
    case SCREEN_TRANSMITTING: caption("Transmitting file", true); break;
    case SCREEN_RECEIVING: caption("Receiving file", false); break;
    case SCREEN_UPDATE: progress(status); break;
    case SCREEN_STATUS_TEXT: status_text(status); break;
    case SCREEN_PORT_GONE: plain_line("The port went away"); break;
    case SCREEN_NO_ANSWER: plain_line("The other side stopped answering"); break;
    case SCREEN_WAITING: waiting(status); break;
    case SCREEN_CONNECTED: connected(status); break;
    default: break;
    }
}

std::string time_spent(int64_t seconds) {
    if (seconds < 60) return std::to_string(seconds) + " s";
    if (seconds < 3600)
        return std::to_string(seconds / 60) + " min " + std::to_string(seconds % 60) + " s";
    return std::to_string(seconds / 3600) + " h " + std::to_string(seconds % 3600 / 60) + " min";
}

void plain_line_speed(uint32_t bits_per_second, uint8_t bits_per_character) {
    line_bits_per_second = bits_per_second;
    line_bits_per_character = bits_per_character != 0 ? bits_per_character : 10;
}

// A rate above what the line carries (over an emulator's port or a server
// whose device is a pseudo-terminal, which no line paces; or of data that
// compresses well) is shown alone: a share above the whole line means
// nothing.
std::string line_share(uint64_t bytes_per_second) {
    if (line_bits_per_second == 0) return "";
    const uint64_t line = line_bits_per_second / line_bits_per_character;
    if (line == 0 || bytes_per_second > line) return "";
    return " (" + std::to_string(bytes_per_second * 100 / line) + "% of the line)";
}
