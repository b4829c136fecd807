// The exchange with the other side: handshake, one block out with retries
// and block-length adaptation, one block in, and the cancel.
//
// Every routine reaches the line only through com_read, com_write and
// com_flush, watches abort_flag, and ends every failure the same way: six CAN
// bytes through cancel_transfer and the result 7 (abort_flag is then clear).
#pragma once

#include <cstdint>

#include "common/sizes.h"
#include "common/status.h"

constexpr uint16_t SEND_ATTEMPTS = 10;
constexpr uint16_t RECEIVE_ATTEMPTS = 10;
constexpr uint16_t SYNC_WAIT_TICKS = 5;
constexpr uint16_t RECEIVER_QUIET_TICKS = 3;
constexpr uint16_t BLOCK_LENGTH_STEP = 512;
constexpr uint16_t BLOCK_LENGTH_MIN = 64;
constexpr uint16_t BLOCK_LENGTH_MAX = MAX_DATA;
// Read timeouts in a row without a byte after which the sender gives up on a
// reply (about a minute).
constexpr uint16_t SILENT_READS_LIMIT = 12;

// Waits, without limit, until the other side answers. A NAK already waiting
// in the ring is answered with ACK at once; otherwise it sends one NAK at
// once, then NAK after every silent timeout or stray byte, and answers a NAK
// with ACK. Before each read it raises SCREEN_WAITING with the record, whose
// port_note the caller has set. 0 when the sides met; 7 on CAN or
// abort_flag.
ResultCode synchronize();

// synchronize, then a flush and a pause of SYNC_WAIT_TICKS so the receiver's
// stray NAKs are gone before the first block. A user break during the pause
// still returns 0; the driver sees abort_flag at its next pass.
ResultCode sender_synchronize();

// synchronize, then a short quiet spell of RECEIVER_QUIET_TICKS after which
// everything received is dropped. When both sides' NAKs cross, each answers
// the other's with ACK and that ACK arrives after the handshake is over; read
// as the start of the first block it would make a length of 15xxh or 06xxh.
// The sender waits SYNC_WAIT_TICKS before its first block, so nothing of the
// block is lost.
ResultCode receiver_synchronize();

// Sends the block (length bytes, its length field) up to SEND_ATTEMPTS times.
// Waits for each nonzero reply; a zero byte or a timeout does not end the
// wait, but SILENT_READS_LIMIT timeouts in a row without any byte do: then it
// raises SCREEN_NO_ANSWER and fails. On ACK adapts
// record->length for the next read (+512 after a first-try ACK, else divided
// by the failed attempts, within 64..8192), sets "Okay " and returns 0. Any
// other reply sets "Retry", raises SCREEN_UPDATE and sends again. What
// arrived while the block went out is dropped, but a CAN among it fails the
// block like a CAN reply (the receiver's cancel may come right behind its
// NAK, before the block is sent again).
ResultCode send_block(uint16_t length, TransferStatus* record, const uint8_t* block);

// Takes one block off the line into block (9,216 bytes), its length field
// into *length. 0 when a complete block of at least 6 bytes is there (not yet
// checked); an incomplete attempt is drained until silence and answered with
// NAK. 7 after RECEIVE_ATTEMPTS failed attempts, a length above 9,216, CAN,
// or abort_flag at the start of an attempt.
ResultCode receive_block(uint16_t* length, uint8_t* block);

// Why the last of these routines that failed did so, in words for a person
// ("the other side cancelled", "stopped", ...); null before any failed.
const char* exchange_failure();

// Clears abort_flag (the transmit routine sends nothing while it is set) and
// sends six CAN bytes. Waits for nothing.
void cancel_transfer();

// The sender's next block length after an ACK at the given attempt (1..10).
uint16_t adapt_block_length(uint16_t length, uint16_t attempt);
