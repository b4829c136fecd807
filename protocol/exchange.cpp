#include "protocol/exchange.h"

#include <cstdio>

#include "platform/log.h"
#include "protocol/block.h"
#include "screen/screen.h"
#include "serial/com.h"

namespace {

void send_byte(uint8_t byte) { com_write(1, &byte); }

// A reply byte in words for the log.
const char* received(uint8_t byte) {
    static char other[32];
    switch (byte) {
    case 0: return "nothing within the timeout";
    case ACK: return "ACK received";
    case NAK: return "NAK received";
    case CAN: return "CAN received";
    default:
        std::snprintf(other, sizeof other, "byte %02Xh received", unsigned(byte));
        return other;
    }
}

// One control byte, 0 when the read timed out.
uint8_t read_reply() {
    uint8_t reply = 0;
    com_read(1, &reply);
    return reply;
}

const char* failure = nullptr;

// A user break or a carrier change ends a routine the same way whatever it
// was doing; anything else is the routine's own reason.
ResultCode fail(const char* why) {
    failure = abort_flag != 0 ? "stopped" : why;
    cancel_transfer();
    return RESULT_FAILED;
}

}  // namespace

void cancel_transfer() {
    abort_flag = 0;
    for (int i = 0; i < 6; ++i) send_byte(CAN);
    log_event("six CAN sent");
}

ResultCode synchronize() {
    // The other side may have spoken already: its NAK is answered at once.
    const bool nak_waiting = com_holds(NAK);
    com_flush();
    if (nak_waiting) {
        send_byte(ACK);
        log_event("handshake: a NAK was waiting, ACK sent: done");
        return RESULT_OK;
    }
    // Otherwise we speak first instead of after a silent timeout, so a side
    // that is already waiting answers at once.
    send_byte(NAK);
    log_event("handshake: NAK sent");
    while (abort_flag == 0) {
        screen(SCREEN_WAITING, &transfer_status);
        uint8_t reply = read_reply();
        log_event("handshake: %s", received(reply));
        if (reply == CAN) break;
        if (reply == ACK) return RESULT_OK;
        if (reply == NAK) {
            send_byte(ACK);
            log_event("handshake: ACK sent: done");
            return RESULT_OK;
        }
        send_byte(NAK);
        log_event("handshake: NAK sent");
    }
    return fail("the other side cancelled");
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
            log_event("no reply for %u timeouts: giving up", unsigned(silent));
            return false;
        } else if (abort_flag == 0) {
            log_event("no reply within a timeout");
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
    const char* why = "ten tries of one block failed";
    for (uint16_t attempt = 1; attempt <= SEND_ATTEMPTS; ++attempt) {
        if (abort_flag != 0) break;
        why = "the other side cancelled";
        com_write(length, block);
        log_event("block %u sent: length %u, flags %u, attempt %u", unsigned(block_number(block)),
                  unsigned(length), unsigned(block_flags(block)), unsigned(attempt));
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
            why = "the other side stopped answering";
            break;
        }
        log_event("reply to block %u: %s", unsigned(block_number(block)), received(reply));
        if (reply == CAN || abort_flag != 0) break;
        if (reply == ACK) {
            record->length = adapt_block_length(record->length, attempt);
            record->status_text = STATUS_OKAY;
            return RESULT_OK;
        }
        why = "ten tries of one block failed";
        record->status_text = STATUS_RETRY;
        screen(SCREEN_UPDATE, record);
    }
    return fail(why);
}

ResultCode receive_block(uint16_t* length, uint8_t* block) {
    const char* why = "ten tries of one block failed";
    for (uint16_t attempt = 1; attempt <= RECEIVE_ATTEMPTS; ++attempt) {
        if (abort_flag != 0) break;
        if (com_read(BLOCK_LENGTH_FIELD, block) == BLOCK_LENGTH_FIELD) {
            uint16_t size = block_length(block);
            *length = size;
            if (size > BLOCK_MAX_LENGTH) {
                log_event("block length %u is above %u", unsigned(size),
                          unsigned(BLOCK_MAX_LENGTH));
                why = "a block longer than any sender makes";
                break;
            }
            // A length below the header and check value is no block: the
            // attempt fails like an incomplete one.
            const uint16_t rest = uint16_t(size - BLOCK_LENGTH_FIELD);
            const uint16_t got =
                size >= BLOCK_OVERHEAD ? com_read(rest, block_after_length(block)) : 0;
            if (size >= BLOCK_OVERHEAD && got == rest) return RESULT_OK;
            log_event("incomplete block: %u of %u bytes", unsigned(got + BLOCK_LENGTH_FIELD),
                      unsigned(size));
        } else {
            log_event("no block within the timeout");
        }
        if (block_flags(block) == CAN) {
            log_event("CAN received");
            why = "the other side cancelled";
            break;
        }
        com_read(BLOCK_MAX_LENGTH, block);
        send_byte(NAK);
        log_event("NAK sent, attempt %u", unsigned(attempt));
        com_flush();
    }
    return fail(why);
}

const char* exchange_failure() { return failure; }
