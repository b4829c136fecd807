/*
 * Reads the transfer program's command line. argv[1] carries the mode letter and the port, and
 * argv[2] the file name. check_command_line checks them in that order, printing the usage and
 * returning a result code at the first one missing or wrong. parse_file_name and parse_mode change
 * argv in place. answer_help_or_version answers the two lone options on standard output, while
 * usage and tty_line write to standard error with CR LF ends.
 */
#include "transfer/cli.h"

#include "common/version.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char VERSION_LINE[] = "     Version " KARVEN_VERSION;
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

// What --help adds to the usage: the rest of what a user needs to start.
constexpr char HELP_TEXT[] =
    "\n"
    "Ports: 1..4 open /dev/ttyS0../dev/ttyS3, or the device that KARVEN_COM1..\n"
    "  KARVEN_COM4 names (KARVEN_COM1=/dev/ttyUSB0), or a port on the network:\n"
    "  tcp://HOST:PORT, telnet://HOST:PORT, rfc2217://HOST:PORT or\n"
    "  tcp-listen://[ADDR]:PORT; (base:irq) opens the ttyS device with that I/O\n"
    "  address and IRQ; - (karven R- FILE) is the line on standard input and\n"
    "  output: a terminal program's send or receive command, a pipe, a socket.\n"
    "Environment: KARVEN_COMn as above; KARVEN_LOG=FILE appends a line per event.\n"
    "Exit codes: 0 done; 1 usage, or the file cannot be read; 3 the file cannot\n"
    "  be created; 4 no memory; 7 the transfer failed or was stopped; 8 bad mode\n"
    "  or port.\n";

// A base must fit the low 12 bits and an IRQ the 4 above them in the PortSpec that parse_port
// packs.
constexpr unsigned long MAX_BASE = 0xFFF;
constexpr unsigned long MAX_IRQ = 0xF;

// Reads a hexadecimal number the way scanf's %x does (leading blanks, a sign,
// an optional 0x). False when no digit is there.
bool scan_hex(const char* text, unsigned long* value, const char** end) {
    char* stop = nullptr;
    *value = std::strtoul(text, &stop, 16);
    *end = stop;
    // Only a missing digit fails here; parse_port checks the range and what follows.
    return stop != text;
}

bool two_arguments(int argc, char** argv) {
    return argc >= 3 && argv != nullptr && argv[1] != nullptr && argv[2] != nullptr;
}

}  // namespace

char* parse_file_name(int argc, char** argv) {
    if (!two_arguments(argc, argv)) return nullptr;
    for (char* c = argv[2]; *c != '\0'; ++c) {
        // Clearing bit 0x20 upper-cases a to z and leaves other characters as they are.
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
    // The port is the second character: 'R1' gives port 1, and 'R-' the standard streams.
    const char port = arg[1];
    if (port >= '1' && port <= '4') return PortSpec(port - '0');
    if (port == '-') return PORT_STANDARD_STREAMS;
    if (port != '(') return 0;

    unsigned long base = 0;
    unsigned long irq = 0;
    const char* next = nullptr;
    // Example: 'R(3F8:4' reads base 0x3F8 after the parenthesis and IRQ 4 after the colon.
    if (!scan_hex(arg + 2, &base, &next)) return 0;
    if (*next != ':') return 0;
    if (!scan_hex(next + 1, &irq, &next)) return 0;
    if (base == 0 || base > MAX_BASE || irq > MAX_IRQ) return 0;
    // Example: IRQ 4 and base 0x3F8 pack to 0x43F8.
    return PortSpec(irq << 12 | base);
}

ResultCode check_command_line(int argc, char** argv, char** file_name, char* mode, PortSpec* port) {
    *file_name = parse_file_name(argc, argv);
    if (*file_name == nullptr) {
        usage();
        // Too few arguments give RESULT_CANT_OPEN, while a bad mode or port below gives
        // RESULT_BAD_ARGS.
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

namespace {

// Text written for the teletype, its CR LF ends as a terminal program's
// standard output has them.
void print_lines(const char* text) {
    // Drops each CR, so the CR LF texts end lines with LF alone on standard output.
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c != '\r') std::putchar(*c);
    }
}

}  // namespace

bool answer_help_or_version(int argc, char** argv) {
    // Only a lone first argument counts; anything more goes on to the normal command line.
    if (argc != 2 || argv == nullptr || argv[1] == nullptr) return false;
    const bool help = std::strcmp(argv[1], "--help") == 0;
    if (!help && std::strcmp(argv[1], "--version") != 0) return false;
    if (help) {
        print_lines(VERSION_LINE);
        std::putchar('\n');
        print_lines(USAGE_TEXT);
        print_lines(HELP_TEXT);
    } else {
        // A bare version line, with no usage around it.
        std::puts("karven " KARVEN_VERSION);
    }
    std::fflush(stdout);
    return true;
}

void usage() {
    // Each text gets one more CR LF after its own.
    tty_line(VERSION_LINE);
    tty_line(USAGE_TEXT);
}

uint16_t tty_line(const char* text) {
    std::fputs(text, stderr);
    std::fputs("\r\n", stderr);
    std::fflush(stderr);
    // Always returns 0.
    return 0;
}
