/*
 * Windows side of Machine: gmtime_s for the calendar, and the computer name from GetComputerNameW
 * converted to UTF-8.
 */
#include "system/Machine.h"

#include <windows.h>

#include <ctime>

namespace sorbel::machine {

std::tm utcCalendar(std::time_t seconds) {
    std::tm utc{};
    ::gmtime_s(&utc, &seconds);
    return utc;
}

std::string hostName() {
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    if (!::GetComputerNameW(name, &size)) {
        return {};
    }
    // On success, size holds the characters written without the terminator. The first call
    // measures the name's UTF-8 bytes and the second fills them, so no terminator ends up inside
    // out.
    const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, name, static_cast<int>(size), nullptr, 0,
                                            nullptr, nullptr);
    std::string out(static_cast<std::size_t>(bytes > 0 ? bytes : 0), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, name, static_cast<int>(size), out.data(), bytes, nullptr,
                          nullptr);
    return out;
}

} // namespace sorbel::machine
