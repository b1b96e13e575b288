// Machine: the machine's name and clock as records name them.
//
// Contract (plain functions, any thread, no blocking):
//  - utcTimestamp(): now in UTC, ISO 8601 to the millisecond ("2026-12-12T14:25:05.123Z").
//  - hostName(): the machine's name, "" when the system will not tell.
//  - utcCalendar(seconds): a time_t as a UTC calendar time (the platform's side).
#pragma once

#include <ctime>
#include <string>

namespace sorbel::machine {

std::string utcTimestamp();
std::string hostName();
std::tm utcCalendar(std::time_t seconds);

} // namespace sorbel::machine
