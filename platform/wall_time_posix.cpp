/*
 * Formats the local time with its UTC offset, leaving "?" when the conversion fails.
 */
#include <cstdio>
#include <ctime>

#include "platform/wall_time.h"

void wall_time_text(char* text, std::size_t size) {
    std::snprintf(text, size, "?");
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (localtime_r(&now, &local) != nullptr)
        std::strftime(text, size, "%Y-%m-%d %H:%M:%S %z", &local);
}
