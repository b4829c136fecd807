// Answers questions about the check value, the run-length expander and the
// block check from the real code, one line of input to one line of output,
// so that the Python harness's copy of them can be held against it:
//
//   crc HEX               -> block_crc compute and verify over the bytes
//   expand LIMIT HEX      -> rle_expanded_size, then the expansion in hex
//                            ("bad" when the code is refused)
//   block NUMBER HEX      -> block_check against that number; when good,
//                            compressed, eof and the data length
//
// HEX may be empty. A line it cannot read ends the program with 2.
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "codec/crc.h"
#include "codec/rle.h"
#include "protocol/block.h"

namespace {

bool parse_hex(const std::string& text, std::vector<uint8_t>& out) {
    if (text.size() % 2 != 0) return false;
    for (size_t i = 0; i < text.size(); i += 2) {
        unsigned value = 0;
        if (std::sscanf(text.c_str() + i, "%2x", &value) != 1) return false;
        out.push_back(uint8_t(value));
    }
    return true;
}

std::string hex(const uint8_t* data, size_t count) {
    std::string text;
    char pair[3];
    for (size_t i = 0; i < count; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", data[i]);
        text += pair;
    }
    return text;
}

bool answer(const std::string& line) {
    std::istringstream words(line);
    std::string op;
    words >> op;
    if (op == "crc") {
        std::string text;
        words >> text;
        std::vector<uint8_t> bytes;
        if (!parse_hex(text, bytes)) return false;
        std::vector<uint8_t> copy = bytes;
        const uint16_t verify = block_crc(CRC_VERIFY, uint16_t(bytes.size()), bytes.data());
        const uint16_t compute = block_crc(CRC_COMPUTE, uint16_t(copy.size()), copy.data());
        std::cout << compute << ' ' << verify << '\n';
        return true;
    }
    if (op == "expand") {
        size_t limit = 0;
        std::string text;
        if (!(words >> limit)) return false;
        words >> text;
        std::vector<uint8_t> code;
        if (!parse_hex(text, code)) return false;
        const uint16_t size = rle_expanded_size(uint16_t(code.size()), code.data(), limit);
        if (size == RLE_BAD_CODE) {
            std::cout << "bad\n";
            return true;
        }
        // Room for exactly the limit, so a write past it is the sanitizer's.
        std::vector<uint8_t> out(limit);
        const uint16_t written = expand(uint16_t(code.size()), code.data(), out.data(), limit);
        std::cout << size << ' ' << written << ' ' << hex(out.data(), written) << '\n';
        return true;
    }
    if (op == "block") {
        unsigned number = 0;
        std::string text;
        if (!(words >> number)) return false;
        words >> text;
        std::vector<uint8_t> block;
        if (!parse_hex(text, block)) return false;
        // The receiver's block area is never shorter than the largest block.
        if (block.size() < BLOCK_MAX_LENGTH) block.resize(BLOCK_MAX_LENGTH, 0);
        BlockView view{};
        const BlockCheck check = block_check(block.data(), uint16_t(number), &view);
        std::cout << unsigned(check);
        if (check == BLOCK_GOOD) {
            std::cout << ' ' << view.compressed << ' ' << view.eof << ' ' << view.data_length;
        }
        std::cout << '\n';
        return true;
    }
    return false;
}

}  // namespace

int main() {
    std::string line;
    while (std::getline(std::cin, line)) {
        if (!answer(line)) {
            std::cerr << "codec_table: cannot read: " << line.substr(0, 60) << '\n';
            return 2;
        }
    }
    return 0;
}
