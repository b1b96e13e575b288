/*
 * Builds the UTC timestamp from one reading of the system clock, splitting whole seconds (through
 * the platform's utcCalendar) from the millisecond remainder.
 */
#include "system/Machine.h"

#include <chrono>
#include <cstdio>

namespace sorbel::machine {

std::string utcTimestamp() {
    const auto now = std::chrono::system_clock::now();
    const std::tm utc = utcCalendar(std::chrono::system_clock::to_time_t(now));
    // Both parts come from the same now; 1700000000123 ms since the epoch gives 123 for the
    // fraction.
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(millis.count()));
    return text;
}

} // namespace sorbel::machine
