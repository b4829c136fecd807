// The version line and usage text as they must reach the terminal.
#pragma once

inline constexpr char EXPECTED_USAGE[] =
    "     Version 3.10\r\n"
    "Usage:\r\n"
    "KARVEN R1 filename\r\n"
    "       ||___ COM port (1..4)\r\n"
    "       |____ [R]eceive, [S]end\r\n"
    " - or -\r\n"
    "KARVEN R(3F8:4) filename\r\n"
    "       |   | |___ IRQ to use (1..7)\r\n"
    "       |   |_____ absolute port address (hex) \r\n"
    "       |_________ [R]eceive, [S]end\r\n"
    "\r\n";
