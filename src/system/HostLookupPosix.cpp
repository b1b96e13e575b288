/*
 * POSIX side of the host lookup: isNumericAddress tests text with inet_pton, and lookUpHost
 * resolves a name with getaddrinfo and turns each result into numeric text with getnameinfo.
 */
#include "system/HostLookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>

namespace sorbel {

bool isNumericAddress(const std::string& text) {
    // Large enough for either family: inet_pton writes 4 bytes for IPv4 and 16 for IPv6.
    unsigned char buffer[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, text.c_str(), buffer) == 1 ||
           ::inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

bool lookUpHost(const std::string& name, std::vector<std::string>& addresses, std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (const int r = ::getaddrinfo(name.c_str(), nullptr, &hints, &found); r != 0) {
        error = ::gai_strerror(r);
        return false;
    }
    // Results are appended, not cleared first, and are compared as text. A repeat is kept once, in
    // the resolver's order, and an entry getnameinfo cannot render is skipped.
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
        char text[NI_MAXHOST];
        if (::getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0,
                          NI_NUMERICHOST) == 0 &&
            std::find(addresses.begin(), addresses.end(), text) == addresses.end())
            addresses.emplace_back(text);
    }
    ::freeaddrinfo(found);
    return true;
}

} // namespace sorbel
