/*
 * POSIX side of Machine: gmtime_r for the calendar and gethostname for the name.
 */
#include "system/Machine.h"

#include <climits>
#include <ctime>
#include <unistd.h>

namespace sorbel::machine {

std::tm utcCalendar(std::time_t seconds) {
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    return utc;
}

std::string hostName() {
    char name[HOST_NAME_MAX + 1] = {};
    // The last byte is withheld and stays zero, so the name is terminated even when gethostname
    // truncates it.
    if (::gethostname(name, sizeof name - 1) != 0) {
        return {};
    }
    return name;
}

} // namespace sorbel::machine
