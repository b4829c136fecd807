#include "transfer/transfer.h"

#include <climits>
#include <cstring>
#include <string>

#include "codec/rle.h"
#include "fileio/file_io.h"
#include "platform/host.h"
#include "platform/log.h"
#include "platform/port_naming.h"
#include "platform/video.h"
#include "protocol/block.h"
#include "protocol/exchange.h"
#include "screen/plain.h"
#include "screen/screen.h"
#include "serial/com.h"

namespace {

TransferBuffers* memory;

// For the line that states the outcome.
const char* transfer_name = nullptr;
int64_t transfer_start = 0;
// Why the transfer failed, where the driver knows it better than the
// exchange does; empty where it does not.
std::string driver_reason;

constexpr uint16_t BAD_BLOCK_BUDGET = 10;
constexpr uint32_t FAILURE_PAUSE_SECONDS = 2;

// Characters per second of one block; unchanged when the block started and
// ended within the same second.
void update_rate(uint32_t start, uint32_t end, uint16_t count) {
    if (start == end) return;
    transfer_status.rate = uint16_t(int32_t(count) / int32_t(end - start));
}

// The line's speed for the plain lines, once the port has said it (a
// server over the network says it during the handshake).
void note_line_speed() {
    uint8_t bits_per_character = 10;
    const uint32_t speed = com_line_speed(&bits_per_character);
    plain_line_speed(speed, bits_per_character);
}

// The reason with the file service's own words after it (the name and the
// system's reason), so the outcome says what a person can act on.
std::string with_file_error(const char* what) {
    const char* why = transfer_status.file_error;
    return why != nullptr && why[0] != '\0' ? std::string(what) + ": " + why : what;
}

// The device could not be opened: say so and take nothing further. The
// message window cuts the reason at its edge; the outcome keeps it whole.
void report_port_failure() {
    driver_reason = std::string("the port cannot be opened: ") + com_error();
    transfer_status.port_error = com_error();
    screen(SCREEN_PORT_FAILED, &transfer_status);
}

// The log begins the run with the port it is about and that port's device.
// When the line is the program's own terminal (a board's console, or a
// terminal program that started us on the line), nothing but the protocol
// may go there: no full screen, and no plain line while standard error is
// the line too.
void start_the_log(char mode, PortSpec port) {
    char device[PATH_MAX], error[PATH_MAX + 256];
    const bool named = port_device_name(port, device, sizeof device, error, sizeof error);
    const LineSharing sharing = named ? line_sharing(device) : LineSharing{false, false};
    if (sharing.own_terminal) video_use_terminal(false);
    plain_hold(sharing.error_stream);
    const std::string run = "port " + port_label(port, named ? device : "no such device");
    log_start(mode, run.c_str());
    if (sharing.own_terminal)
        log_event(
            "the line is this program's own terminal: %s",
            sharing.error_stream ? "nothing is shown until the end" : "progress on standard error");
}

// The handshake says what it waits for, on which port and device.
void note_waiting() {
    static std::string note;
    note = std::string("the other side on ") + com_port_name();
    transfer_status.port_note = note.c_str();
}

// A block whose check value, number and (for coded data) run-length code are
// sound. The code is checked before the ACK so a hostile code is answered
// like a damaged block and never reaches memory it does not own.
bool block_is_good(const uint8_t* block, uint16_t expected_number) {
    BlockView view{};
    const BlockCheck check = block_check(block, expected_number, &view);
    const bool code_ok =
        check != BLOCK_GOOD || !view.compressed ||
        rle_expanded_size(view.data_length, view.data, REGION_SIZE) != RLE_BAD_CODE;
    if (log_on()) {
        static const char* const verdicts[] = {"good", "bad length", "bad check value",
                                               "wrong number"};
        log_event("block %u received: length %u, flags %u, %s", unsigned(block_number(block)),
                  unsigned(block_length(block)), unsigned(block_flags(block)),
                  !code_ok ? "bad run-length code" : verdicts[check]);
    }
    return check == BLOCK_GOOD && code_ok;
}

// Why the line ended, when it was the device that went away.
void report_line_trouble() {
    if (com_port_gone()) screen(SCREEN_PORT_GONE);
}

void send_control(uint8_t byte) {
    memory->tx_block[0] = byte;
    com_write(1, memory->tx_block);
    log_event("%s sent", byte == ACK ? "ACK" : "NAK");
}

// told_peer: the protocol routine that failed has sent its CAN bytes. Every
// other way out tells the sender here, so it does not wait for a reply that
// will never come.
ResultCode receive_failure(FileHandle* file, const char* file_name, PortSpec port, bool told_peer) {
    if (!told_peer) cancel_transfer();
    report_line_trouble();
    com_close(port);
    // Deleted before the close, which would give a whole file its name.
    file_io(FILE_DELETE, file, file_name);
    file_io(FILE_CLOSE, file);
    return finish_transfer(RESULT_FAILED);
}

// The whole file could not take its name: something appeared there during
// the transfer. Neither is removed, and the sender hears of it.
ResultCode receive_name_taken(const char* kept_as, PortSpec port) {
    driver_reason =
        std::string("its name was taken meanwhile; what was received is kept as ") + kept_as;
    cancel_transfer();
    com_close(port);
    return finish_transfer(RESULT_CANT_CREATE);
}

// The block's data, expanded when coded, written to the file. false when
// the write failed or came up short (a full disk must never end as a
// received file).
bool write_block(FileHandle* file, const uint8_t* block) {
    TransferStatus& status = transfer_status;
    BlockView view = block_view(block);
    const uint8_t* data = view.data;
    status.length = view.data_length;
    if (view.compressed) {
        status.length = expand(status.length, view.data, memory->work_area, REGION_SIZE);
        data = memory->work_area;
    }
    int written = file_io(FILE_WRITE, file, const_cast<uint8_t*>(data), status.length);
    if (written != status.length) return false;
    status.bytes += uint64_t(written);
    ++status.block;
    return true;
}

std::string reason_for(ResultCode result) {
    if (result == RESULT_CANT_OPEN) return with_file_error("the file cannot be opened");
    if (result == RESULT_CANT_CREATE)
        return !driver_reason.empty() ? driver_reason
                                      : with_file_error("the file cannot be created");
    if (com_port_gone()) return "the port went away";
    if (!driver_reason.empty()) return driver_reason;
    return exchange_failure() != nullptr ? exchange_failure() : "the transfer failed";
}

// The last line of every run, on the normal screen after the full screen is
// gone, or among the plain lines.
void state_the_outcome(ResultCode result) {
    if (transfer_name == nullptr) return;
    log_event("ended with %u: %s", unsigned(result),
              result == RESULT_OK ? "done" : reason_for(result).c_str());
    log_stop();
    const double seconds = double(host_now_ns() - transfer_start) / 1e9;
    const uint64_t bytes = transfer_status.bytes;
    const uint64_t rate = seconds > 0 ? uint64_t(double(bytes) / seconds) : 0;
    if (result == RESULT_OK) {
        plain_line("Done! %s: %llu bytes in %.1f s, %s CPS%s", transfer_name,
                   (unsigned long long)bytes, seconds, grouped(rate).c_str(),
                   line_share(rate).c_str());
    } else {
        plain_line("Aborted! %s: %s (%llu bytes in %.1f s)", transfer_name,
                   reason_for(result).c_str(), (unsigned long long)bytes, seconds);
    }
    transfer_name = nullptr;
}

}  // namespace

ResultCode run_transfer(const char* file_name, char mode, PortSpec port, TransferBuffers* buffers) {
    memory = buffers;
    transfer_name = file_name;
    transfer_start = host_now_ns();
    start_the_log(mode, port);
    driver_reason.clear();
    transfer_status.file_error = nullptr;
    plain_line_speed(0, 10);
    screen(SCREEN_OPEN);
    transfer_status.block = 0;
    transfer_status.length = FIRST_BLOCK_DATA;
    transfer_status.bytes = 0;
    transfer_status.status_text = STATUS_OKAY;
    return mode == 'R' ? receive_file(file_name, port) : send_file(file_name, port);
}

ResultCode receive_file(const char* file_name, PortSpec port) {
    FileHandle file = -1;
    if (file_io(FILE_CREATE, &file, file_name) != 0) return finish_transfer(RESULT_CANT_CREATE);
    // A first attempt that brings fewer than three bytes looks for CAN at
    // offset 2: it must not find a leftover there.
    std::memset(memory->rx_block, 0, REGION_SIZE);
    if (com_open(port, memory->rx_ring) != 0) {
        report_port_failure();
        file_io(FILE_DELETE, &file, file_name);
        file_io(FILE_CLOSE, &file);
        // Nothing was received: the user's file is back as it was.
        file_io(FILE_PUT_BACK, &file);
        return finish_transfer(RESULT_FAILED);
    }
    screen(SCREEN_STATUS_WINDOW);
    note_waiting();
    ResultCode result = receiver_synchronize();
    if (result != RESULT_OK) return receive_failure(&file, file_name, port, true);
    note_line_speed();
    screen(SCREEN_RECEIVING);
    return receive_blocks(&file, file_name, port);
}

ResultCode receive_blocks(FileHandle* file, const char* file_name, PortSpec port) {
    TransferStatus& status = transfer_status;
    uint8_t* block = memory->rx_block;
    for (uint16_t budget = BAD_BLOCK_BUDGET; budget != 0 && abort_flag == 0; --budget) {
        uint32_t start = seconds_clock();
        screen(SCREEN_UPDATE, &status);
        if (receive_block(&status.length, block) != RESULT_OK)
            return receive_failure(file, file_name, port, true);
        if (!block_is_good(block, uint16_t(status.block + 1))) {
            status.status_text = STATUS_RETRY;
            if (!drop_rest_of_block(block)) {
                driver_reason = "the other side cancelled";
                return receive_failure(file, file_name, port, false);
            }
            send_control(NAK);
            continue;
        }
        status.status_text = STATUS_OKAY;
        budget = BAD_BLOCK_BUDGET + 1;
        const bool last = block_view(block).eof;
        // The ACK goes out before the data is written, so the next block can
        // arrive while the disk works; the last one only once the file is
        // safely closed, so the sender never ends well on a file that is not.
        if (!last) send_control(ACK);
        if (!write_block(file, block)) {
            driver_reason = with_file_error("the file could not be written");
            return receive_failure(file, file_name, port, false);
        }
        update_rate(start, seconds_clock(), status.length);
        if (last) return receive_ending(file, file_name, port);
        if (status.length == 0) {
            driver_reason = "an empty block that was not the last";
            return receive_failure(file, file_name, port, false);
        }
    }
    driver_reason = abort_flag != 0 ? "stopped" : "ten bad blocks in a row";
    return receive_failure(file, file_name, port, false);
}

ResultCode receive_ending(FileHandle* file, const char* file_name, PortSpec port) {
    if (file_io(FILE_CLOSE, file) != 0) {
        if (file_kept_as() != nullptr) return receive_name_taken(file_kept_as(), port);
        driver_reason = with_file_error("the file could not be written");
        return receive_failure(file, file_name, port, false);
    }
    send_control(ACK);
    com_close(port);
    return finish_transfer(RESULT_OK);
}

ResultCode send_file(const char* file_name, PortSpec port) {
    TransferStatus& status = transfer_status;
    FileHandle file = -1;
    if (file_io(FILE_OPEN_READ, &file, file_name) != 0) return finish_transfer(RESULT_CANT_OPEN);
    status.bytes = 0;
    if (com_open(port, memory->rx_ring) != 0) {
        report_port_failure();
        file_io(FILE_CLOSE, &file);
        return finish_transfer(RESULT_FAILED);
    }
    screen(SCREEN_STATUS_WINDOW);
    note_waiting();
    ResultCode result = sender_synchronize();
    if (result != RESULT_OK) return send_ending(&file, port, result);
    note_line_speed();
    screen(SCREEN_TRANSMITTING);
    return send_ending(&file, port, send_blocks(&file));
}

ResultCode send_blocks(FileHandle* file) {
    TransferStatus& status = transfer_status;
    uint8_t* block = memory->tx_block;
    ResultCode result = RESULT_OK;
    while (result == RESULT_OK) {
        if (abort_flag != 0) {
            driver_reason = "stopped";
            result = RESULT_FAILED;
            break;
        }
        uint32_t start = seconds_clock();
        // A read that fails is never the end of the file.
        int count = file_io(FILE_READ, file, block_data(block), status.length);
        if (count < 0) {
            driver_reason = with_file_error("the file could not be read");
            result = RESULT_FAILED;
            break;
        }
        status.bytes += uint64_t(count);
        screen(SCREEN_UPDATE, &status);
        ++status.block;
        // A read that comes back short, empty included, is the file's end.
        const bool last = count != status.length;
        uint16_t length =
            block_build(block, uint16_t(count), uint8_t(status.block), last, memory->work_area);
        result = send_block(length, &status, block);
        update_rate(start, seconds_clock(), uint16_t(count));
        if (last) break;
    }
    return result;
}

ResultCode send_ending(FileHandle* file, PortSpec port, ResultCode result) {
    TransferStatus& status = transfer_status;
    status.status_text = STATUS_DONE;
    if (result != RESULT_OK) {
        cancel_transfer();
        status.status_text = STATUS_ABORTED;
        report_line_trouble();
    }
    com_close(port);
    file_io(FILE_CLOSE, file);
    screen(SCREEN_UPDATE, &status);
    return finish_transfer(result);
}

ResultCode finish_transfer(ResultCode result) {
    if (memory != nullptr) buffers_free(memory);
    if (result != RESULT_OK) {
        // Leave the last screen up long enough to be read.
        uint32_t until = seconds_clock() + FAILURE_PAUSE_SECONDS;
        while (seconds_clock() < until) cpu_idle();
    }
    screen(SCREEN_CLOSE);
    // The port is given back: the outcome may go where the line was.
    plain_hold(false);
    state_the_outcome(result);
    return result;
}
