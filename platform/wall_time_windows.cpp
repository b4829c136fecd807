#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "platform/wall_time.h"

// The C library's %z gives the zone's name here, not its offset, so both
// come from the system itself.
void wall_time_text(char* text, std::size_t size) {
    SYSTEMTIME local{};
    GetLocalTime(&local);
    TIME_ZONE_INFORMATION zone{};
    const DWORD which = GetTimeZoneInformation(&zone);
    LONG bias = zone.Bias;  // minutes: UTC = local time + bias
    if (which == TIME_ZONE_ID_STANDARD) bias += zone.StandardBias;
    if (which == TIME_ZONE_ID_DAYLIGHT) bias += zone.DaylightBias;
    if (which == TIME_ZONE_ID_INVALID) bias = 0;
    const long east = -bias;
    std::snprintf(text, size, "%04u-%02u-%02u %02u:%02u:%02u %c%02ld%02ld", local.wYear,
                  local.wMonth, local.wDay, local.wHour, local.wMinute, local.wSecond,
                  east < 0 ? '-' : '+', std::labs(east) / 60, std::labs(east) % 60);
}
