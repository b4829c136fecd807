#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwctype>
#include <string>

#include "platform/port_naming.h"

namespace {

// KARVEN_COMn as UTF-8, the device names' encoding; empty when not set.
std::string named_device(PortSpec spec) {
    wchar_t name[16];
    std::swprintf(name, 16, L"KARVEN_COM%u", unsigned(spec));
    const wchar_t* named = _wgetenv(name);
    if (named == nullptr || named[0] == L'\0') return {};
    char utf8[MAX_PATH * 4];
    if (WideCharToMultiByte(CP_UTF8, 0, named, -1, utf8, sizeof utf8, nullptr, nullptr) == 0)
        return {};
    return utf8;
}

// Whether name is a bare port name such as "COM12": the system reaches
// COM10 and above only as \\.\COM10, and every COM port so.
bool bare_com_name(const std::string& name) {
    if (name.size() < 4 || name.size() > 6) return false;
    for (size_t i = 0; i < 3; ++i)
        if (std::towupper(wint_t(name[i])) != wint_t("COM"[i])) return false;
    for (size_t i = 3; i < name.size(); ++i)
        if (name[i] < '0' || name[i] > '9') return false;
    return name[3] != '0';
}

}  // namespace

bool port_device_name(PortSpec spec, char* device, size_t size, char* error, size_t error_size) {
    if (spec >= 1 && spec <= 4) {
        const std::string named = named_device(spec);
        if (named.empty())
            std::snprintf(device, size, "\\\\.\\COM%u", unsigned(spec));
        else
            std::snprintf(device, size, "%s%s", bare_com_name(named) ? "\\\\.\\" : "",
                          named.c_str());
        return true;
    }
    if (spec == PORT_STANDARD_STREAMS) {
        std::snprintf(error, error_size,
                      "-: the line on standard input and output is not served on Windows; name "
                      "a COM port (1 to 4, or KARVEN_COM1=COMn) or a network port");
        return false;
    }
    std::snprintf(error, error_size,
                  "(%X:%X): Windows does not name its ports by I/O address and IRQ; use COM1 to "
                  "COM4, or KARVEN_COM1=COMn for another port",
                  unsigned(spec & 0x0FFF), unsigned(spec >> 12));
    return false;
}

// A COM port is never the console window, and the streams are not served.
LineSharing line_sharing(const char*) { return LineSharing{false, false}; }
