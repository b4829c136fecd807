// The whole send screen as rows 4 to 20 of the 80x25 text screen show it
// (rows 0 to 3 and 21 to 24 are blank): the title, the file window for
// REPORT.TXT of 123456 bytes, and the status window with the values given.
// The screen tests check it cell for cell, in the shadow screen and on a
// real terminal.
#pragma once

#include <string>
#include <vector>

inline std::vector<std::string> send_screen_rows(const std::string& block,
                                                 const std::string& length,
                                                 const std::string& bytes, const std::string& rate,
                                                 const std::string& status) {
    // A value in the status window: left-aligned in its 11 columns.
    auto value = [](const std::string& v) { return v + std::string(11 - v.size(), ' ') + "║"; };
    const std::string left = "                         ║";
    return {
        "",
        "    ╔════════════════════════════╗",
        "    ║        K A R V E N         ║",
        "    ║   File transfer protocol   ║",
        "    ║        Version 3.10        ║",
        "    ║       ╔══════════════════════════════════════════════════════════╗",
        "    ║       ║  Opening file REPORT.TXT                                 ║",
        "    ║       ║  Open okay                          File size = 123456   ║",
        "    ╚═══════║            ╔═════════════════════════╗                   ║",
        "            ╚════════════║      Block : " + value(block) + "═══════════════════╝",
        left + "     Length : " + value(length),
        left + "      Bytes : " + value(bytes),
        left + "   Rate CPS : " + value(rate),
        left + "     Status : " + value(status),
        "                         ║   Transmitting file     ║",
        "                         ╚═════════════════════════╝",
        "",
    };
}
