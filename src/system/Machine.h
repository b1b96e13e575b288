// Machine: the machine's name and clock as records name them.
//
// Contract (plain functions, any thread, no blocking):
//  - utcTimestamp(): now in UTC, ISO 8601 to the millisecond ("2026-12-12T14:25:05.123Z").
//  - hostName(): the machine's name, "" when the system will not tell.
#pragma once

#include <string>

namespace sorbel::machine {

std::string utcTimestamp();
std::string hostName();

} // namespace sorbel::machine
