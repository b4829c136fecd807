// The port as a person names it: the same words on every system.
#include <cstdio>

#include "platform/port_naming.h"

std::string port_label(PortSpec spec, const char* device) {
    char label[32];
    if (spec == PORT_STANDARD_STREAMS) return "standard input and output";
    if (spec >= 1 && spec <= 4)
        std::snprintf(label, sizeof label, "COM%u", unsigned(spec));
    else
        std::snprintf(label, sizeof label, "(%X:%X)", unsigned(spec & 0x0FFF),
                      unsigned(spec >> 12));
    return std::string(label) + " (" + device + ")";
}
