#include "transfer/cli.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char VERSION_LINE[] = "     Version 3.10";
constexpr char USAGE_TEXT[] =
    "Usage:\r\n"
    "KARVEN R1 filename\r\n"
    "       ||___ COM port (1..4)\r\n"
    "       |____ [R]eceive, [S]end\r\n"
    " - or -\r\n"
    "KARVEN R(3F8:4) filename\r\n"
    "       |   | |___ IRQ to use (1..7)\r\n"
    "       |   |_____ absolute port address (hex) \r\n"
    "       |_________ [R]eceive, [S]end\r\n";

constexpr unsigned long MAX_BASE = 0xFFF;
constexpr unsigned long MAX_IRQ = 0xF;

// Reads a hexadecimal number the way scanf's %x does (leading blanks, a sign,
// an optional 0x). False when no digit is there.
bool scan_hex(const char* text, unsigned long* value, const char** end) {
    char* stop = nullptr;
    *value = std::strtoul(text, &stop, 16);
    *end = stop;
    return stop != text;
}

bool two_arguments(int argc, char** argv) {
    return argc >= 3 && argv != nullptr && argv[1] != nullptr && argv[2] != nullptr;
}

}  // namespace

char* parse_file_name(int argc, char** argv) {
    if (!two_arguments(argc, argv)) return nullptr;
    for (char* c = argv[2]; *c != '\0'; ++c) {
        if (*c >= 'a' && *c <= 'z') *c = char(*c & 0x5F);
    }
    return argv[2];
}

char parse_mode(int argc, char** argv) {
    if (!two_arguments(argc, argv)) return 0;
    char* letter = argv[1];
    *letter = char(*letter & 0x5F);
    return *letter == 'S' || *letter == 'R' ? *letter : 0;
}

PortSpec parse_port(int argc, char** argv) {
    if (!two_arguments(argc, argv)) return 0;
    const char* arg = argv[1];
    if (arg[0] == '\0') return 0;
    const char port = arg[1];
    if (port >= '1' && port <= '4') return PortSpec(port - '0');
    if (port != '(') return 0;

    unsigned long base = 0;
    unsigned long irq = 0;
    const char* next = nullptr;
    if (!scan_hex(arg + 2, &base, &next)) return 0;
    if (*next != ':') return 0;
    if (!scan_hex(next + 1, &irq, &next)) return 0;
    if (base == 0 || base > MAX_BASE || irq > MAX_IRQ) return 0;
    return PortSpec(irq << 12 | base);
}

ResultCode check_command_line(int argc, char** argv, char** file_name, char* mode, PortSpec* port) {
    *file_name = parse_file_name(argc, argv);
    if (*file_name == nullptr) {
        usage();
        return RESULT_CANT_OPEN;
    }
    *mode = parse_mode(argc, argv);
    if (*mode == 0) {
        usage();
        return RESULT_BAD_ARGS;
    }
    *port = parse_port(argc, argv);
    if (*port == 0) {
        usage();
        return RESULT_BAD_ARGS;
    }
    return RESULT_OK;
}

void usage() {
    tty_line(VERSION_LINE);
    tty_line(USAGE_TEXT);
}

uint16_t tty_line(const char* text) {
    std::fputs(text, stderr);
    std::fputs("\r\n", stderr);
    std::fflush(stderr);
    return 0;
}
