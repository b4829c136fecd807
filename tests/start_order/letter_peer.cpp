// A peer that speaks the protocol to the letter and no more: its handshake
// flushes, waits a whole read timeout before its first NAK, answers the
// first NAK with ACK and takes an ACK as done; the sender pauses five ticks
// before its first block, the receiver goes straight to the blocks. It is
// written apart from karven's own exchange (only the block format is
// shared), so karven's start-up can be tried against another
// implementation.
//
//   letter_peer S DEVICE FILE   send FILE
//   letter_peer R DEVICE FILE   receive into FILE
//
// Exit status: 0 done, 7 failed, 2 bad use.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "codec/rle.h"
#include "common/sizes.h"
#include "protocol/block.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto READ_TIMEOUT = std::chrono::microseconds(90 * TICK_US);
constexpr auto SENDER_PAUSE = std::chrono::microseconds(5 * TICK_US);

int line = -1;

// Up to n bytes; fewer when the line was silent for a whole read timeout.
std::vector<uint8_t> read_bytes(size_t n) {
    std::vector<uint8_t> got;
    auto deadline = Clock::now() + READ_TIMEOUT;
    while (got.size() < n && Clock::now() < deadline) {
        pollfd p{line, POLLIN, 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (poll(&p, 1, int(left.count()) + 1) <= 0) continue;
        uint8_t buffer[4096];
        ssize_t k = read(line, buffer, std::min(sizeof buffer, n - got.size()));
        if (k <= 0) continue;
        got.insert(got.end(), buffer, buffer + k);
        deadline = Clock::now() + READ_TIMEOUT;
    }
    return got;
}

void send(const uint8_t* bytes, size_t n) {
    while (n > 0) {
        ssize_t k = write(line, bytes, n);
        if (k > 0) {
            bytes += k;
            n -= size_t(k);
        } else {
            pollfd p{line, POLLOUT, 0};
            poll(&p, 1, 20);
        }
    }
}

void send_byte(uint8_t b) { send(&b, 1); }

void cancel() {
    for (int i = 0; i < 6; ++i) send_byte(CAN);
}

void flush_input() { tcflush(line, TCIFLUSH); }

bool handshake() {
    flush_input();
    for (;;) {
        std::vector<uint8_t> b = read_bytes(1);
        const uint8_t reply = b.empty() ? 0 : b[0];
        if (reply == CAN) return false;
        if (reply == ACK) return true;
        if (reply == NAK) {
            send_byte(ACK);
            return true;
        }
        send_byte(NAK);
    }
}

int send_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    if (!handshake()) return 7;
    flush_input();
    std::this_thread::sleep_for(SENDER_PAUSE);
    std::vector<uint8_t> block(REGION_SIZE), work(REGION_SIZE);
    size_t at = 0;
    uint16_t length = 512;
    for (uint8_t number = 1;; ++number) {
        const size_t n = std::min<size_t>(length, data.size() - at);
        std::copy(data.begin() + long(at), data.begin() + long(at + n), block_data(block.data()));
        const bool last = n != length;
        const uint16_t size = block_build(block.data(), uint16_t(n), number, last, work.data());
        for (int attempt = 1;; ++attempt) {
            if (attempt > 10) return cancel(), 7;
            send(block.data(), size);
            flush_input();
            uint8_t reply = 0;
            while (reply == 0) {
                std::vector<uint8_t> b = read_bytes(1);
                if (!b.empty()) reply = b[0];
            }
            if (reply == CAN) return cancel(), 7;
            if (reply == ACK) break;
        }
        at += n;
        if (last) return 0;
        length = uint16_t(std::min<int>(length + 512, MAX_DATA));
    }
}

int receive_file(const std::string& path) {
    if (!handshake()) return 7;
    std::ofstream out(path, std::ios::binary);
    std::vector<uint8_t> work(REGION_SIZE);
    for (uint16_t expected = 1, failed = 0;;) {
        if (failed == 10) return cancel(), 7;
        std::vector<uint8_t> block = read_bytes(BLOCK_LENGTH_FIELD);
        const uint16_t size = block.size() == 2 ? block_length(block.data()) : 0;
        if (size > BLOCK_MAX_LENGTH) return cancel(), 7;
        std::vector<uint8_t> rest;
        if (size >= BLOCK_OVERHEAD) rest = read_bytes(size - BLOCK_LENGTH_FIELD);
        block.insert(block.end(), rest.begin(), rest.end());
        block.resize(REGION_SIZE);
        BlockView view{};
        if (size < BLOCK_OVERHEAD || rest.size() != size_t(size - BLOCK_LENGTH_FIELD) ||
            block_check(block.data(), expected, &view) != BLOCK_GOOD) {
            if (size < BLOCK_OVERHEAD || rest.size() != size_t(size - BLOCK_LENGTH_FIELD))
                read_bytes(REGION_SIZE);  // what is left of a broken block, until silence
            send_byte(NAK);
            ++failed;
            continue;
        }
        failed = 0;
        send_byte(ACK);
        if (view.compressed) {
            const uint16_t n = expand(view.data_length, view.data, work.data(), work.size());
            out.write(reinterpret_cast<const char*>(work.data()), n);
        } else {
            out.write(reinterpret_cast<const char*>(view.data), view.data_length);
        }
        ++expected;
        if (view.eof) return out.good() ? 0 : 7;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 || (argv[1][0] != 'S' && argv[1][0] != 'R')) {
        std::fprintf(stderr, "usage: letter_peer S|R DEVICE FILE\n");
        return 2;
    }
    line = open(argv[2], O_RDWR | O_NOCTTY);
    if (line < 0) return 7;
    termios t{};
    tcgetattr(line, &t);
    cfmakeraw(&t);
    tcsetattr(line, TCSANOW, &t);
    flush_input();
    return argv[1][0] == 'S' ? send_file(argv[3]) : receive_file(argv[3]);
}
