#include "protocol/exchange.h"

#include "protocol/block.h"
#include "screen/screen.h"
#include "serial/backend.h"
#include "serial/com.h"

namespace {

void send_byte(uint8_t byte) { com_write(1, &byte); }

// One control byte, 0 when the read timed out.
uint8_t read_reply() {
    uint8_t reply = 0;
    com_read(1, &reply);
    return reply;
}

ResultCode fail() {
    cancel_transfer();
    return RESULT_FAILED;
}

}  // namespace

void cancel_transfer() {
    abort_flag = 0;
    for (int i = 0; i < 6; ++i) send_byte(CAN);
}

ResultCode synchronize() {
    // The other side may have spoken already: its NAK is answered at once.
    const bool nak_waiting = com_holds(NAK);
    com_flush();
    if (nak_waiting) {
        send_byte(ACK);
        return RESULT_OK;
    }
    // Otherwise we speak first instead of after a silent timeout, so a side
    // that is already waiting answers at once.
    send_byte(NAK);
    while (abort_flag == 0) {
        uint8_t reply = read_reply();
        if (reply == CAN) break;
        if (reply == ACK) return RESULT_OK;
        if (reply == NAK) {
            send_byte(ACK);
            return RESULT_OK;
        }
        send_byte(NAK);
    }
    return fail();
}

namespace {

// The first nonzero byte, or abort_flag. false when nothing at all arrived
// for SILENT_READS_LIMIT read timeouts in a row: a receiver that is still
// there speaks at least every two timeouts while it waits for a block.
bool wait_for_reply(uint8_t* reply) {
    uint16_t silent = 0;
    while (*reply == 0 && abort_flag == 0) {
        if (com_read(1, reply) == 1) {
            silent = 0;
        } else if (abort_flag == 0 && ++silent == SILENT_READS_LIMIT) {
            return false;
        }
    }
    return true;
}

void pause_ticks(uint16_t ticks) {
    timer_arm(ticks);
    while (timer_ticks != 0) cpu_idle();
}

}  // namespace

ResultCode sender_synchronize() {
    ResultCode result = synchronize();
    if (result != RESULT_OK) return result;
    com_flush();
    pause_ticks(SYNC_WAIT_TICKS);
    return RESULT_OK;
}

ResultCode receiver_synchronize() {
    ResultCode result = synchronize();
    if (result != RESULT_OK) return result;
    pause_ticks(RECEIVER_QUIET_TICKS);
    com_flush();
    return RESULT_OK;
}

uint16_t adapt_block_length(uint16_t length, uint16_t attempt) {
    if (attempt <= 1) {
        return length > BLOCK_LENGTH_MAX - BLOCK_LENGTH_STEP ? BLOCK_LENGTH_MAX
                                                            : uint16_t(length + BLOCK_LENGTH_STEP);
    }
    uint16_t shorter = uint16_t(length / (attempt - 1));
    return shorter < BLOCK_LENGTH_MIN ? BLOCK_LENGTH_MIN : shorter;
}

ResultCode send_block(uint16_t length, TransferStatus* record, const uint8_t* block) {
    for (uint16_t attempt = 1; attempt <= SEND_ATTEMPTS; ++attempt) {
        if (abort_flag != 0) break;
        com_write(length, block);
        // Only what arrives after the whole block went out is its reply. A
        // cancel among the bytes dropped here still ends the transfer: the
        // receiver that sent it (often right behind a NAK) has quit and
        // would leave us waiting for a reply without end.
        const bool cancelled = com_holds(CAN);
        com_flush();
        if (cancelled) break;
        uint8_t reply = 0;
        if (!wait_for_reply(&reply)) {
            screen(SCREEN_NO_ANSWER);
            break;
        }
        if (reply == CAN || abort_flag != 0) break;
        if (reply == ACK) {
            record->length = adapt_block_length(record->length, attempt);
            record->status_text = STATUS_OKAY;
            return RESULT_OK;
        }
        record->status_text = STATUS_RETRY;
        screen(SCREEN_UPDATE, record);
    }
    return fail();
}

ResultCode receive_block(uint16_t* length, uint8_t* block) {
    for (uint16_t attempt = 1; attempt <= RECEIVE_ATTEMPTS; ++attempt) {
        if (abort_flag != 0) break;
        if (com_read(BLOCK_LENGTH_FIELD, block) == BLOCK_LENGTH_FIELD) {
            uint16_t size = block_length(block);
            *length = size;
            if (size > BLOCK_MAX_LENGTH) break;
            // A length below the header and check value is no block: the
            // attempt fails like an incomplete one.
            const uint16_t rest = uint16_t(size - BLOCK_LENGTH_FIELD);
            if (size >= BLOCK_OVERHEAD && com_read(rest, block_after_length(block)) == rest) {
                return RESULT_OK;
            }
        }
        if (block_flags(block) == CAN) break;
        com_read(BLOCK_MAX_LENGTH, block);
        send_byte(NAK);
        com_flush();
    }
    return fail();
}
