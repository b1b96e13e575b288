/*
 * Windows side of the host lookup: the same two calls as on POSIX, made through Winsock's
 * wide-character GetAddrInfoW and GetNameInfoW, with names converted between UTF-8 and UTF-16 by
 * WideText. Winsock is started on the first lookup. If that start failed, every lookup fails with
 * its error code.
 */
#include "system/HostLookup.h"

#include "system/WideText.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>

namespace sorbel {

namespace {

// The socket library is started once per process and left running until it ends.
bool socketsStarted(std::string& error) {
    // A function-local static is initialised once even when several lookup threads arrive
    // together; the WSAStartup result is kept, so a failed start is never retried.
    static const int started = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data);
    }();
    if (started != 0)
        error = "the Windows socket library did not start (error " + std::to_string(started) + ")";
    return started == 0;
}

} // namespace

bool isNumericAddress(const std::string& text) {
    unsigned char buffer[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, text.c_str(), buffer) == 1 ||
           ::inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

bool lookUpHost(const std::string& name, std::vector<std::string>& addresses, std::string& error) {
    if (!socketsStarted(error))
        return false;
    ADDRINFOW hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    ADDRINFOW* found = nullptr;
    if (const int r = ::GetAddrInfoW(win32::widen(name).c_str(), nullptr, &hints, &found); r != 0) {
        error = win32::systemText(static_cast<unsigned long>(r));
        return false;
    }
    // Entries that GetNameInfoW cannot render are skipped, and the rest are deduplicated as on
    // POSIX.
    for (const ADDRINFOW* a = found; a != nullptr; a = a->ai_next) {
        wchar_t text[NI_MAXHOST];
        if (::GetNameInfoW(a->ai_addr, static_cast<socklen_t>(a->ai_addrlen), text, NI_MAXHOST,
                           nullptr, 0, NI_NUMERICHOST) != 0)
            continue;
        // Compared after conversion, in the UTF-8 form that addresses() hands to callers.
        const std::string address = win32::narrow(text);
        if (std::find(addresses.begin(), addresses.end(), address) == addresses.end())
            addresses.push_back(address);
    }
    ::FreeAddrInfoW(found);
    return true;
}

} // namespace sorbel
