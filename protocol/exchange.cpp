#include "protocol/exchange.h"

#include <cstdio>
#include <cstring>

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

// Whether the first block's front is still to be cleared of what the
// handshake left.
bool first_block_pending = false;

void send_nak() {
    send_byte(NAK);
    log_event("handshake: NAK sent");
}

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
    for (int i = 0; i < CANCEL_RUN; ++i) send_byte(CAN);
    log_event("six CAN sent");
}

namespace {

enum Role { ANSWERS_NAK_WITH_ACK, ENDS_ON_ACK_ONLY };

// The handshake of both sides. The side that ends only on an ACK (the
// sender) takes the first NAK that comes after its own like any other
// byte: it answers with NAK and waits for the ACK (see the header). A
// second NAK means the other side did not answer ours: its ACK was lost on
// the line and it already waits for the first block, whose failed attempts
// it answers with NAK; that NAK is answered with ACK as every peer does.
ResultCode handshake(Role role) {
    first_block_pending = false;
    // The other side may have spoken already: its NAK is answered at once.
    // We have sent nothing, so no answer of theirs can be on its way.
    const bool nak_waiting = com_holds(NAK);
    com_flush();
    if (nak_waiting) {
        send_byte(ACK);
        log_event("handshake: a NAK was waiting, ACK sent: done");
        return RESULT_OK;
    }
    // Otherwise we speak first instead of after a silent timeout, so a side
    // that is already waiting answers at once.
    send_nak();
    bool nak_answered_with_nak = false;
    while (abort_flag == 0) {
        screen(SCREEN_WAITING, &transfer_status);
        uint8_t reply = read_reply();
        log_event("handshake: %s", received(reply));
        if (reply == CAN) break;
        if (reply == ACK) return RESULT_OK;
        if (reply == NAK && role == ENDS_ON_ACK_ONLY && !nak_answered_with_nak) {
            nak_answered_with_nak = true;
            send_nak();
            continue;
        }
        if (reply == NAK) {
            send_byte(ACK);
            log_event("handshake: ACK sent: done");
            return RESULT_OK;
        }
        send_nak();
    }
    return fail("the other side cancelled");
}

}  // namespace

ResultCode synchronize() { return handshake(ANSWERS_NAK_WITH_ACK); }

namespace {

// The first ACK, NAK or CAN, or abort_flag. Any other byte is no reply: a
// board's console also carries the kernel's messages, and a letter of one
// taken for a NAK would send the block again to a receiver that has it
// already, whose NAKs for the copy then answer the blocks after it. false
// when nothing at all arrived for SILENT_READS_LIMIT read timeouts in a row,
// or nothing but bytes that are no reply for as long (a shell behind the
// line that echoes our blocks, a chatty console): a receiver that is still
// there speaks at least every two timeouts while it waits for a block.
bool wait_for_reply(uint8_t* reply) {
    uint16_t silent = 0;
    uint32_t heard = seconds_clock();
    while (*reply == 0 && abort_flag == 0) {
        if (com_read(1, reply) == 1) {
            if (*reply == 0) {
                silent = 0;
                heard = seconds_clock();
            } else if (*reply != ACK && *reply != NAK && *reply != CAN) {
                log_event("byte %02Xh among the replies: not one, passed over", unsigned(*reply));
                *reply = 0;
                if (seconds_clock() - heard >= NO_REPLY_SECONDS) {
                    log_event("no reply for %u s, only bytes that are none: giving up",
                              unsigned(NO_REPLY_SECONDS));
                    return false;
                }
            }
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

// Whether the four bytes at block can begin a first block: 6 to 518 bytes
// long, flags 1, 3, 5 or 7, number 1.
bool opens_first_block(const uint8_t* block) {
    const uint16_t size = block_length(block);
    const uint8_t flags = block_flags(block);
    return size >= BLOCK_OVERHEAD && size <= BLOCK_OVERHEAD + FIRST_BLOCK_DATA &&
           (flags & ~(BLOCK_COMPRESSED | BLOCK_EOF)) == BLOCK_DATA && block_number(block) == 1;
}

// The front of a block: its length word, in *front bytes. The first
// block's length that begins with ACK's or NAK's value may be a leftover of
// the handshake: its whole header is read, and ACK and NAK bytes are dropped
// from its front while it cannot begin a first block (see the header). How
// many bytes of the front are in block.
uint16_t read_front(uint8_t* block, bool first, uint16_t* front) {
    *front = BLOCK_LENGTH_FIELD;
    uint16_t got = com_read(BLOCK_LENGTH_FIELD, block);
    if (!first || got != BLOCK_LENGTH_FIELD || (block[0] != ACK && block[0] != NAK)) return got;
    *front = BLOCK_HEADER;
    got = uint16_t(got + com_read(BLOCK_HEADER - BLOCK_LENGTH_FIELD, block + got));
    for (uint16_t dropped = 0; got == BLOCK_HEADER && dropped < LEFTOVER_LIMIT; ++dropped) {
        if ((block[0] != ACK && block[0] != NAK) || opens_first_block(block)) break;
        log_event("%s in front of the first block dropped", block[0] == ACK ? "ACK" : "NAK");
        std::memmove(block, block + 1, BLOCK_HEADER - 1);
        got = uint16_t(BLOCK_HEADER - 1 + com_read(1, block + BLOCK_HEADER - 1));
    }
    return got;
}

// The CAN bytes at the end of the first n bytes of block, at most
// CANCEL_RUN.
uint16_t can_run(const uint8_t* block, uint16_t n) {
    uint16_t run = 0;
    while (run < n && run < CANCEL_RUN && block[n - 1 - run] == CAN) ++run;
    return run;
}

// Whether the n bytes at block end in a cancel, with carried CAN bytes of
// the same attempt in front of them.
bool ends_in_cancel(const uint8_t* block, uint16_t n, uint16_t carried) {
    const uint16_t run = can_run(block, n);
    return run == CANCEL_RUN || (run == n && run + carried >= CANCEL_RUN);
}

// A read of an attempt that ends soon after what it gathered ends in six CAN:
// the other side has cancelled and sends nothing more.
ReadTail cancel_tail(const uint8_t* from, uint16_t carried) {
    return ReadTail{from, CAN, CANCEL_RUN, carried, CANCEL_QUIET_TICKS};
}

}  // namespace

bool drop_rest_of_block(uint8_t* block) {
    const ReadTail quiet{block, 0, 0, 0, BAD_BLOCK_QUIET_TICKS};
    const uint16_t dropped = com_read(BLOCK_MAX_LENGTH, block, &quiet);
    if (dropped == 0) return true;
    log_event("%u bytes behind the bad block dropped", unsigned(dropped));
    if (can_run(block, dropped) != CANCEL_RUN) return true;
    log_event("CAN received");
    return false;
}

ResultCode sender_synchronize() {
    ResultCode result = handshake(ENDS_ON_ACK_ONLY);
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
    first_block_pending = true;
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
        uint16_t front = 0;
        const uint16_t head = read_front(block, first_block_pending, &front);
        first_block_pending = false;
        // How much of block this attempt filled, for its CAN tail.
        uint16_t gathered = head;
        if (head >= BLOCK_LENGTH_FIELD) {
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
            const bool readable = size >= BLOCK_OVERHEAD && head == front;
            const uint16_t rest = uint16_t(size - front);
            const ReadTail tail = cancel_tail(block, 0);
            const uint16_t got = readable ? com_read(rest, block + front, &tail) : 0;
            if (readable && got == rest) return RESULT_OK;
            gathered = uint16_t(head + got);
            log_event("incomplete block: %u of %u bytes", unsigned(gathered), unsigned(size));
        } else {
            log_event("no block within the timeout");
        }
        if (abort_flag != 0) break;
        const uint16_t cans = can_run(block, gathered);
        if (block_flags(block) == CAN || cans == CANCEL_RUN) {
            log_event("CAN received");
            why = "the other side cancelled";
            break;
        }
        const ReadTail tail = cancel_tail(block, cans);
        const uint16_t drained = com_read(BLOCK_MAX_LENGTH, block, &tail);
        if (abort_flag != 0) break;
        if (drained != 0 && ends_in_cancel(block, drained, cans)) {
            log_event("CAN received");
            why = "the other side cancelled";
            break;
        }
        send_byte(NAK);
        log_event("NAK sent, attempt %u", unsigned(attempt));
        com_flush();
    }
    return fail(why);
}

const char* exchange_failure() { return failure; }
