#include "transfer/transfer.h"

#include <cstring>

#include "codec/rle.h"
#include "fileio/file_io.h"
#include "platform/idle.h"
#include "protocol/block.h"
#include "protocol/exchange.h"
#include "screen/screen.h"
#include "serial/com.h"

namespace {

TransferBuffers* memory;

constexpr uint16_t FIRST_BLOCK_LENGTH = 512;
constexpr uint16_t BAD_BLOCK_BUDGET = 10;
constexpr uint32_t FAILURE_PAUSE_SECONDS = 2;

// Characters per second of one block; unchanged when the block started and
// ended within the same second.
void update_rate(uint32_t start, uint32_t end, uint16_t count) {
    if (start == end) return;
    transfer_status.rate = uint16_t(int32_t(count) / int32_t(end - start));
}

// The device could not be opened: say so and take nothing further.
void report_port_failure() {
    transfer_status.port_error = com_error();
    screen(SCREEN_PORT_FAILED, &transfer_status);
}

// A block whose check value, number and (for coded data) run-length code are
// sound. The code is checked before the ACK so a hostile code is answered
// like a damaged block and never reaches memory it does not own.
bool block_is_good(const uint8_t* block, uint16_t expected_number) {
    BlockView view{};
    if (block_check(block, expected_number, &view) != BLOCK_GOOD) return false;
    return !view.compressed ||
           rle_expanded_size(view.data_length, view.data, REGION_SIZE) != RLE_BAD_CODE;
}

ResultCode receive_failure(FileHandle* file, const char* file_name, PortSpec port) {
    com_close(port);
    file_io(FILE_CLOSE, file);
    file_io(FILE_DELETE, file, file_name);
    return finish_transfer(RESULT_FAILED);
}

}  // namespace

ResultCode run_transfer(const char* file_name, char mode, PortSpec port,
                        TransferBuffers* buffers) {
    memory = buffers;
    screen(SCREEN_OPEN);
    transfer_status.block = 0;
    transfer_status.length = FIRST_BLOCK_LENGTH;
    transfer_status.bytes = 0;
    transfer_status.status_text = STATUS_OKAY;
    return mode == 'R' ? receive_file(file_name, port) : send_file(file_name, port);
}

ResultCode receive_file(const char* file_name, PortSpec port) {
    TransferStatus& status = transfer_status;
    FileHandle file = -1;
    if (file_io(FILE_CREATE, &file, file_name) != 0) return finish_transfer(RESULT_CANT_CREATE);
    uint8_t* block = memory->rx_block;
    // A first attempt that brings fewer than three bytes looks for CAN at
    // offset 2: it must not find a leftover there.
    std::memset(block, 0, REGION_SIZE);
    if (com_open(port) != 0) {
        report_port_failure();
        file_io(FILE_CLOSE, &file);
        file_io(FILE_DELETE, &file, file_name);
        return finish_transfer(RESULT_FAILED);
    }
    screen(SCREEN_STATUS_WINDOW);
    ResultCode result = receiver_synchronize();
    if (result == RESULT_OK) screen(SCREEN_RECEIVING);

    uint16_t budget = BAD_BLOCK_BUDGET;
    int last_written = 1;
    while (last_written != 0 && abort_flag == 0 && result == RESULT_OK && budget != 0) {
        --budget;
        uint32_t start = seconds_clock();
        screen(SCREEN_UPDATE, &status);
        result = receive_block(&status.length, block);
        if (result != RESULT_OK) break;
        if (!block_is_good(block, uint16_t(status.block + 1))) {
            status.status_text = STATUS_RETRY;
            memory->tx_block[0] = NAK;
            com_write(1, memory->tx_block);
            continue;
        }
        status.status_text = STATUS_OKAY;
        budget = BAD_BLOCK_BUDGET;
        status.length = uint16_t(status.length - BLOCK_OVERHEAD);
        // The ACK goes out before the data is written, so the next block can
        // arrive while the disk works.
        memory->tx_block[0] = ACK;
        com_write(1, memory->tx_block);

        const uint8_t flags = block[2];
        uint8_t* data = block + 4;
        if (flags & BLOCK_COMPRESSED) {
            status.length = expand(status.length, data, memory->work_area, REGION_SIZE);
            data = memory->work_area;
        }
        last_written = file_io(FILE_WRITE, &file, data, status.length);
        // A short write (a full disk) must never end as a received file.
        if (last_written != status.length) break;
        status.bytes += uint32_t(last_written);
        ++status.block;
        update_rate(start, seconds_clock(), uint16_t(last_written));
        if (flags & BLOCK_EOF) {
            file_io(FILE_CLOSE, &file);
            com_close(port);
            return finish_transfer(RESULT_OK);
        }
    }
    return receive_failure(&file, file_name, port);
}

ResultCode send_file(const char* file_name, PortSpec port) {
    TransferStatus& status = transfer_status;
    FileHandle file = -1;
    if (file_io(FILE_OPEN_READ, &file, file_name) != 0) return finish_transfer(RESULT_CANT_OPEN);
    status.bytes = 0;
    if (com_open(port) != 0) {
        report_port_failure();
        file_io(FILE_CLOSE, &file);
        return finish_transfer(RESULT_FAILED);
    }
    screen(SCREEN_STATUS_WINDOW);
    ResultCode result = sender_synchronize();
    if (result == RESULT_OK) screen(SCREEN_TRANSMITTING);

    uint8_t* block = memory->tx_block;
    while (result == RESULT_OK) {
        if (abort_flag != 0) {
            result = RESULT_FAILED;
            break;
        }
        uint32_t start = seconds_clock();
        int count = file_io(FILE_READ, &file, block + 4, status.length);
        if (count < 0) {
            result = RESULT_FAILED;
            break;
        }
        status.bytes += uint32_t(count);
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

    status.status_text = STATUS_DONE;
    if (result != RESULT_OK) {
        cancel_transfer();
        status.status_text = STATUS_ABORTED;
    }
    com_close(port);
    file_io(FILE_CLOSE, &file);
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
    return result;
}
