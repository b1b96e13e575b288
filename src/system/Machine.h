// Machine: the machine's name and clock as records name them.
//
//  utcTimestamp(): now in UTC, ISO 8601 to the millisecond
//  hostName(): the machine's name
//  utcCalendar(seconds): a time_t as a UTC calendar time
//
// Plain functions, any thread, no blocking.
#pragma once

#include <ctime>
#include <string>

namespace sorbel::machine {

// Now in UTC, ISO 8601 to the millisecond ("2026-12-12T14:25:05.123Z").
std::string utcTimestamp();
// The machine's name, "" when the system will not tell.
std::string hostName();
// A time_t as a UTC calendar time (the platform's side).
std::tm utcCalendar(std::time_t seconds);

} // namespace sorbel::machine
