// The exchange with the other side: handshake, one block out with retries
// and block-length adaptation, one block in, and the cancel.
//
// Every routine reaches the line only through the line layer (com_read,
// com_write, com_flush, com_holds, and its countdown: timer_arm, cpu_idle),
// watches abort_flag, and ends every failure the same way: six CAN
// bytes through cancel_transfer and the result 7 (abort_flag is then clear).
//
// Crossed handshakes. Both sides speak first, so two sides that start
// together (or one that starts as the other's timeout NAK goes out) send
// NAKs that cross on the line. Each then reads the other's NAK, answers it
// with ACK and is done, and each of those ACKs reaches a side whose
// handshake is over: the receiver meets it where the first block's length
// should be, the sender while it waits for the first block's reply. On a
// short line the receiver's quiet spell and the flush behind the sender's
// first block drop them; from about 150 ms one way on they did not, and the
// sender took the stray ACK for the first block's ACK while the receiver
// refused every block after it. Neither side can tell in advance whether the
// other also answered: in a crossing no question of ours has had its answer
// yet, so there is no round trip to measure, and the bytes on the wire must
// stay those every peer already speaks. So each side drops what it can
// prove is left over from the handshake:
//
// - The sender that ended by answering a NAK after it had sent its own may
//   still get one ACK, the other side's answer to that NAK (a peer answers
//   one NAK only, and its timeout NAKs are 4.9 s apart, longer than any
//   round trip we meet). It arrives one round trip after our last NAK at the
//   latest, so before its first block the sender waits for it until
//   LATE_ACK_TICKS after that NAK, drops it when it comes and goes on at
//   once. LATE_ACK_TICKS covers 2 s each way; that wait ends before the
//   receiver's first read times out. A sender that ended on an ACK, or
//   answered a NAK without having sent one, cannot meet a late ACK and does
//   not wait.
// - The receiver drops ACK and NAK bytes in front of the first block as long
//   as the four bytes at the front cannot begin a first block: every sender
//   starts with FIRST_BLOCK_DATA bytes, so a first block is 6 to 518 bytes
//   long, numbered 1, with flags 1, 3, 5 or 7. Leftovers in front of a real
//   first block never pass: behind one, the number falls on the block's
//   flags, which would then be 1, a full raw block of 518 bytes, whose
//   length read one byte late is 0606h or 0615h; behind two or more, the
//   length is made of leftovers, 0606h at the least. It needs no time
//   bound, so it holds at any latency.
//
// A peer that follows the handshake to the letter is met as before: it
// waits a whole timeout before its first NAK, so it reads ours first and
// nothing crosses. Where its timeout NAK does cross ours, our side drops the
// peer's leftover, and the peer fares with ours as it always did.
#pragma once

#include <cstdint>

#include "common/sizes.h"
#include "common/status.h"

constexpr uint16_t SEND_ATTEMPTS = 10;
constexpr uint16_t RECEIVE_ATTEMPTS = 10;
constexpr uint16_t SYNC_WAIT_TICKS = 5;
constexpr uint16_t RECEIVER_QUIET_TICKS = 3;
// After crossed NAKs the sender waits this long from its last NAK for the
// other side's late ACK (about 4.6 s: a round trip of 2 s each way and the
// other side's turnaround, still short of the receiver's first timeout).
constexpr uint16_t LATE_ACK_TICKS = 84;
// The data of every sender's first block: the block length it starts with.
constexpr uint16_t FIRST_BLOCK_DATA = 512;
// Handshake bytes dropped in front of the first block at most.
constexpr uint16_t LEFTOVER_LIMIT = 8;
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
// stray NAKs are gone before the first block. After crossed NAKs (it answered
// a NAK after sending its own) it then waits up to LATE_ACK_TICKS from its
// last NAK for the other side's late ACK and drops it. A user break during
// the pause or the wait still returns 0; the driver sees abort_flag at its
// next pass.
ResultCode sender_synchronize();

// synchronize, then a short quiet spell of RECEIVER_QUIET_TICKS after which
// everything received is dropped. When both sides' NAKs cross, each answers
// the other's with ACK and that ACK arrives after the handshake is over; read
// as the start of the first block it would be the low byte of a length
// (the field is little-endian) of xx15h or xx06h.
// The sender waits SYNC_WAIT_TICKS before its first block, so nothing of the
// block is lost. Leftovers that come later are dropped by the next
// receive_block (the first block's).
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
// NAK. The first attempt after receiver_synchronize drops ACK and NAK bytes
// in front of the block while the front cannot begin a first block. 7 after RECEIVE_ATTEMPTS failed
// attempts, a length above 9,216, CAN, or abort_flag at the start of an attempt.
ResultCode receive_block(uint16_t* length, uint8_t* block);

// Why the last of these routines that failed did so, in words for a person
// ("the other side cancelled", "stopped", ...); null before any failed.
const char* exchange_failure();

// Clears abort_flag (the transmit routine sends nothing while it is set) and
// sends six CAN bytes. Waits only as com_write does: for room to hand them
// over and while a flow line holds, up to COM_TIMEOUT_TICKS without progress;
// a new user break or a change of the carrier ends the wait.
void cancel_transfer();

// The sender's next block length after an ACK at the given attempt (1..10).
uint16_t adapt_block_length(uint16_t length, uint16_t attempt);
