// KARVTEST: a console self-test of the run-length codec, the block check value
// and the file service, linked exactly as KARVEN links them. It asks for a
// buffer size and a test, prints every step, stops at the first failure and
// tells the outcome by its exit status: 0 all passed, 1 a failure.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "codec/crc.h"
#include "codec/rle.h"
#include "common/version.h"
#include "fileio/file_io.h"
#include "platform/clock.h"

namespace {

constexpr int DEFAULT_SIZE = 8192;
constexpr size_t ANSWER_SIZE = 64;
constexpr size_t CODE_SIZE = 9216;
constexpr int RECORDS = 100;
constexpr char TEST_FILE[] = "KARVEN.$$$";
constexpr char OLD_FILE[] = "KARVEN.OLD";

struct TestBuffers {
    uint16_t size;  // N, the size as entered
    std::unique_ptr<uint8_t[]> first;
    std::unique_ptr<uint8_t[]> second;
};

char last_printed = '\n';

[[gnu::format(printf, 1, 2)]] void say(const char* format, ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    int length = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (length <= 0) return;
    std::fputs(text, stdout);
    last_printed = text[std::strlen(text) - 1];
}

// Reads one answer line: the first ANSWER_SIZE - 1 characters are kept, the
// rest of the line is read and dropped, the line end is removed. False when
// standard input has ended before the line began.
bool read_answer(char (&line)[ANSWER_SIZE]) {
    std::fflush(stdout);
    size_t kept = 0;
    bool any = false;
    int c;
    while ((c = std::getchar()) != EOF && c != '\n') {
        any = true;
        if (kept < ANSWER_SIZE - 1) line[kept++] = static_cast<char>(c);
    }
    if (kept > 0 && line[kept - 1] == '\r') --kept;
    line[kept] = '\0';
    return any || c == '\n';
}

// The first character as a capital: the letters a to z count as A to Z. A
// byte above 7Fh is no letter (it begins a UTF-8 character) and gives 0.
char answer_letter(const char* line) {
    auto c = static_cast<unsigned char>(line[0]);
    return c < 0x80 ? static_cast<char>(c & 0x5F) : '\0';
}

// The size answer scanned as " %d": -1 for a number that is negative or
// does not fit a 16-bit count; DEFAULT_SIZE when the line holds no number.
long scan_size(const char* line) {
    char* end = nullptr;
    long n = std::strtol(line, &end, 10);
    if (end == line) return DEFAULT_SIZE;
    return (n < 0 || n > UINT16_MAX) ? -1 : n;
}

// Byte for byte: a byte that came back as another letter case is a failure.
bool same(const uint8_t* a, const uint8_t* b, size_t count) {
    return count == 0 || std::memcmp(a, b, count) == 0;
}

void fill_consecutive(uint8_t* data, uint16_t count) {
    for (size_t i = 0; i < count; ++i) data[i] = static_cast<uint8_t>(i);
}

// --- File test ---------------------------------------------------------------

int write_phase(FileHandle* handle, uint16_t record, const TestBuffers& b) {
    say("\nOpening file %s for write.", TEST_FILE);
    if (file_io(FILE_CREATE, handle, TEST_FILE) != 0) {
        say("\nOpen failed~!");
        return 1;
    }
    say("\nWriting file %s", TEST_FILE);
    for (int k = 0; k < RECORDS; ++k) {
        say("\nRecord %d,", k);
        int written = file_io(FILE_WRITE, handle, b.second.get(), record);
        if (written != record) {
            say(" only wrote %d bytes!", written);
            return 1;
        }
        say(" %d bytes okay.", written);
    }
    say("\nClosing file");
    file_io(FILE_CLOSE, handle);
    return 0;
}

int read_phase(FileHandle* handle, uint16_t record, const TestBuffers& b) {
    say("\nOpening file %s for read.", TEST_FILE);
    if (file_io(FILE_OPEN_READ, handle, TEST_FILE) != 0) {
        say("\nOpen failed~!");
        return 1;
    }
    say("\nReading file %s", TEST_FILE);
    for (int k = 0; k < RECORDS; ++k) {
        say("\nRecord %d,", k);
        int got = file_io(FILE_READ, handle, b.first.get(), record);
        if (got != record) {
            say(" only read %d bytes!", got);
            return 1;
        }
        say(" %d bytes okay,", got);
        say(" comparing,");
        if (!same(b.second.get(), b.first.get(), record)) {
            say(" did not compare!");
            return 1;
        }
        say(" okay.");
    }
    say("\nClosing file");
    file_io(FILE_CLOSE, handle);
    return 0;
}

// Scratch files go through the file service, so that a karven.old of any
// spelling is the one removed, as it is the one that would block the move.
void remove_scratch(const char* name) {
    FileHandle unused = -1;
    file_io(FILE_DELETE, &unused, name);
}

int file_test(const TestBuffers& b) {
    fill_consecutive(b.second.get(), b.size);
    FileHandle handle = -1;
    for (uint16_t record = b.size; record > 0; --record) {
        remove_scratch(OLD_FILE);
        if (write_phase(&handle, record, b) != 0 || read_phase(&handle, record, b) != 0) {
            return 1;
        }
    }
    remove_scratch(OLD_FILE);
    remove_scratch(TEST_FILE);
    return 0;
}

// --- Codec test --------------------------------------------------------------

volatile int countdown;

// The tick byte changes far more slowly than a buffer fills, so the data
// holds long runs.
void fill_from_ticks(uint8_t* data, uint16_t count) {
    for (size_t i = 0; i < count; ++i) {
        data[i] = tick_byte_now();
        for (int step = 8; step >= 0; --step) countdown = step;
    }
}

struct CodecBuffers {
    const TestBuffers& test;
    std::unique_ptr<uint8_t[]> code;
};

// Codes the first size bytes of the first buffer and brings them back into
// the second as a transfer would: expanded from the code, or copied as they
// are when compress finds no gain (the data then travels uncompressed). False
// for a codec fault, which has no message of its own.
bool round_trip(uint16_t size, const CodecBuffers& c, uint16_t* back) {
    say("\nCompressing,");
    uint16_t code_length = compress(size, c.test.first.get(), c.code.get());
    say(" returned %u.", code_length);
    if (code_length == RLE_NO_GAIN) {
        say("\nExpanding, skipped: no gain.");
        std::memcpy(c.test.second.get(), c.test.first.get(), size);
        *back = size;
        return true;
    }
    if (code_length > size) return false;
    say("\nExpanding,");
    *back = expand(code_length, c.code.get(), c.test.second.get(), c.test.size);
    say(" returned %u.", *back);
    return *back == size;
}

bool compare_back(uint16_t back, const CodecBuffers& c, const char* failed, const char* okay) {
    say("\nComparing,");
    if (!same(c.test.second.get(), c.test.first.get(), back)) {
        say("%s", failed);
        return false;
    }
    say("%s", okay);
    return true;
}

// A buffer of fewer than 3 bytes holds no covered byte and has no CRC.
bool check_crc(uint8_t* data, uint16_t length) {
    if (length < 3) {
        say("\nNo CRC for fewer than 3 bytes.\n");
        return true;
    }
    say("\nCalculating CRC.");
    uint16_t crc = block_crc(CRC_COMPUTE, length, data);
    say("\nChecking CRC of %4.4X,", crc);
    if (block_crc(CRC_VERIFY, length, data) != 0) {
        say(" bad CRC!\n");
        return false;
    }
    say(" okay.\n");
    return true;
}

int codec_pass(uint16_t size, const CodecBuffers& c) {
    uint16_t back = 0;
    say("\nFilling the buffer with %u bytes.", size);
    fill_from_ticks(c.test.first.get(), size);
    if (!round_trip(size, c, &back)) return 1;
    if (!compare_back(back, c, " did not compare!\n", " okay.")) return 1;
    if (!check_crc(c.test.second.get(), back)) return 1;

    say("\nFilling buffer with %u nulls.", size);
    std::memset(c.test.first.get(), 0, size);
    if (!round_trip(size, c, &back)) return 1;
    if (!compare_back(back, c, " did not compare!", " okay.\n")) return 1;
    return 0;
}

int codec_test(const TestBuffers& b) {
    // compress may write up to 4 bytes past the data it is given.
    size_t code_size = b.size + 4u > CODE_SIZE ? b.size + 4u : CODE_SIZE;
    CodecBuffers c{b, std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[code_size])};
    if (!c.code) {
        say("\nMemory error!");
        return 1;
    }
    say("\nFilling the input buffer with consecutive bytes.");
    fill_consecutive(b.first.get(), b.size);
    say("\nAttempting to compress.");
    say("\nEncoder returned %u.", compress(b.size, b.first.get(), c.code.get()));
    for (uint16_t size = b.size; size > 0;) {
        if (codec_pass(--size, c) != 0) return 1;
    }
    return 0;
}

// `karvtest --help` and `karvtest --version`, the one argument alone; every
// other command line is ignored as ever.
bool answer_help_or_version(int argc, char** argv) {
    if (argc != 2) return false;
    if (std::strcmp(argv[1], "--version") == 0) {
        std::puts("karvtest " KARVEN_VERSION);
    } else if (std::strcmp(argv[1], "--help") == 0) {
        std::fputs(
            "Usage: karvtest\n"
            "Asks for a buffer size (default 8192) and a test: C, the run-length codec and\n"
            "the check value, or F, the file service (then the codec test if wanted).\n"
            "Works in the current folder with the scratch files KARVEN.$$$ and KARVEN.OLD.\n"
            "Exit codes: 0 every test passed; 1 a test failed, or standard input ended.\n",
            stdout);
    } else {
        return false;
    }
    std::fflush(stdout);
    return true;
}

// --- Dialogue ----------------------------------------------------------------

// -1 when standard input ends before one of the letters arrives.
int ask_choice() {
    char line[ANSWER_SIZE];
    for (;;) {
        say("\nTest CRC and compressor or File I/O? (C/F) ");
        if (!read_answer(line)) return -1;
        char letter = answer_letter(line);
        if (letter == 'C' || letter == 'F') return letter;
    }
}

int run() {
    char line[ANSWER_SIZE];
    say("\nBuffer size? (%d) ", DEFAULT_SIZE);
    if (!read_answer(line)) return 1;
    long size = scan_size(line);
    TestBuffers b{};
    if (size >= 0) {
        b.size = static_cast<uint16_t>(size);
        b.first.reset(new (std::nothrow) uint8_t[b.size]);
        b.second.reset(new (std::nothrow) uint8_t[b.size]);
    }
    if (!b.first || !b.second) {
        say("\nMemory error!");
        return 1;
    }
    say("Will write %d records.", static_cast<int>(size));

    int choice = ask_choice();
    if (choice < 0) return 1;
    if (choice == 'C') return codec_test(b);
    say("\nWant to check CRC / comp. after the file test? (Y/N) ");
    if (!read_answer(line)) return 1;
    bool then_codec = answer_letter(line) == 'Y';
    if (file_test(b) != 0) return 1;
    return then_codec ? codec_test(b) : 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (answer_help_or_version(argc, argv)) return 0;
    int status = run();
    // The shell's prompt must not start on the line of the last answer.
    if (last_printed != '\n') std::putchar('\n');
    std::fflush(stdout);
    return status;
}
