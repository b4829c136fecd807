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
// NAKs that cross on the line. Were each to answer the other's NAK with ACK,
// each ACK would reach a side whose handshake is over: the receiver meets it
// where the first block's length should be, the sender while it waits for
// the first block's reply, and from about 150 ms one way on the sender took
// it for the first block's ACK. A sender cannot tell a crossing from a
// receiver that simply came up after our NAK was lost (the sender started
// first, the everyday case): in neither has a question of ours been
// answered, so there is no round trip to measure. So the two roles end the
// handshake differently, with the bytes every peer speaks:
//
// - The sender ends its handshake only on an ACK. A NAK that comes after it
//   has sent its own is answered with NAK, like any other byte, and the
//   sender waits for the ACK. The other side answers one NAK with ACK and is
//   done, whichever of ours it reads, so exactly one ACK comes back and
//   nothing the sender reads after its handshake is left over from it. It
//   costs one round trip, as the receiver's NAK answered with ACK does when
//   the receiver starts first; there is no wait on a clock. A NAK already
//   waiting when the sender starts is answered with ACK: it has sent
//   nothing, so nothing of the other side's can be on its way. So is a
//   second NAK after our NAK answer: within 2 s each way the other side
//   reads that answer before its next timeout NAK, so a second NAK means
//   its ACK was lost and it already waits for the first block (whose front
//   drops our ACK).
// - The receiver answers the first NAK with ACK, as every peer does. What
//   the sender sent after that NAK (its NAK answers, or a peer's ACK) is
//   left over: the receiver drops ACK and NAK bytes in front of the first
//   block as long as the four bytes at the front cannot begin a first block:
//   every sender starts with FIRST_BLOCK_DATA bytes, so a first block is 6
//   to 518 bytes long, numbered 1, with flags 1, 3, 5 or 7. Leftovers in
//   front of a real first block never pass: behind one, the number falls on
//   the block's flags, which would then be 1, a full raw block of 518 bytes,
//   whose length read one byte late is 0606h or 0615h; behind two or more,
//   the length is made of leftovers, 0606h at the least. It needs no time
//   bound, so it holds at any latency.
//
// A peer that follows the handshake to the letter is met in both roles: as
// a receiver it answers our NAK with ACK wherever it reads it, in its
// handshake or (after crossed NAKs) not at all, having answered an earlier
// one; as a sender it waits a whole timeout before its first NAK, so it
// reads ours first and nothing crosses. Where a letter peer's timeout NAK
// does cross ours, our side drops its leftover and the peer fares with ours
// as it would with any peer.
#pragma once

#include <cstdint>

#include "common/sizes.h"
#include "common/status.h"

constexpr uint16_t SEND_ATTEMPTS = 10;
constexpr uint16_t RECEIVE_ATTEMPTS = 10;
constexpr uint16_t SYNC_WAIT_TICKS = 5;
constexpr uint16_t RECEIVER_QUIET_TICKS = 3;
// The data of every sender's first block: the block length it starts with.
constexpr uint16_t FIRST_BLOCK_DATA = 512;
// Handshake bytes dropped in front of the first block at most.
constexpr uint16_t LEFTOVER_LIMIT = 8;
constexpr uint16_t BLOCK_LENGTH_STEP = 512;
constexpr uint16_t BLOCK_LENGTH_MIN = 64;
constexpr uint16_t BLOCK_LENGTH_MAX = MAX_DATA;
// A cancel: this many CAN bytes in a row.
constexpr uint16_t CANCEL_RUN = 6;
// An attempt whose bytes end in a cancel waits this long for more (about
// half a second) instead of a whole timeout: data goes on at once, a cancel
// is followed by silence.
constexpr uint16_t CANCEL_QUIET_TICKS = 9;
// Read timeouts in a row without a byte after which the sender gives up on a
// reply (about a minute).
constexpr uint16_t SILENT_READS_LIMIT = 12;
// As long as that, in whole seconds: the wait for a reply also ends when
// only bytes that are no reply came for this long.
constexpr uint32_t NO_REPLY_SECONDS = 59;

// The receiver's handshake. Waits, without limit, until the other side
// answers. A NAK already waiting in the ring is answered with ACK at once;
// otherwise it sends one NAK at once, then NAK after every silent timeout or
// stray byte, and answers a NAK with ACK. Before each read it raises SCREEN_WAITING with the
// record, whose port_note the caller has set. 0 when the sides met; 7 on CAN or abort_flag.
ResultCode synchronize();

// The sender's handshake: as synchronize, but the first NAK read after our
// own is answered with NAK, and an ACK ends it (or a second NAK, answered
// with ACK; see the header); then a flush
// and a pause of SYNC_WAIT_TICKS so the receiver's stray NAKs are gone
// before the first block. A user break during the pause still returns 0;
// the driver sees abort_flag at its next pass.
ResultCode sender_synchronize();

// synchronize, then a short quiet spell of RECEIVER_QUIET_TICKS after which
// everything received is dropped. When both sides' NAKs cross, the sender's
// answer to ours (a NAK from us, an ACK from a peer that answers NAKs with
// ACK) arrives after the handshake is over; read
// as the start of the first block it would be the low byte of a length
// (the field is little-endian) of xx15h or xx06h.
// The sender waits SYNC_WAIT_TICKS before its first block, so nothing of the
// block is lost. Leftovers that come later are dropped by the next
// receive_block (the first block's).
ResultCode receiver_synchronize();

// How long the line must be quiet behind a bad block before its NAK goes
// out (about 110 to 165 ms).
constexpr uint16_t BAD_BLOCK_QUIET_TICKS = 3;
// Drops what still arrives behind a block the receive driver found bad,
// until the line has been quiet for BAD_BLOCK_QUIET_TICKS, into block (the
// receive region, whose block is judged already). Text that landed inside a
// block (a kernel message on a board's console) makes the block longer than
// its length field says; what is left of it would be read as the next
// block's length. false when what came ends in six CAN: the other side has
// cancelled.
bool drop_rest_of_block(uint8_t* block);

// Sends the block (length bytes, its length field) up to SEND_ATTEMPTS times.
// Waits for each nonzero reply; a zero byte or a timeout does not end the
// wait, but SILENT_READS_LIMIT timeouts in a row without any byte do, and so
// do NO_REPLY_SECONDS of nothing but bytes that are no reply (neither ACK,
// NAK nor CAN, which are passed over): then it raises SCREEN_NO_ANSWER and
// fails. On ACK adapts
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
// in front of the block while the front cannot begin a first block. 7 after
// RECEIVE_ATTEMPTS failed attempts, a length above 9,216, or a cancel: CAN
// at offset 2 after a failed attempt, or six CAN at the end of what an
// attempt gathered (its block read and its drain), which ends the read
// CANCEL_QUIET_TICKS after them. A user break (abort_flag) ends the attempt
// at once: the read under way, the drain and the NAK are cut short.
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
