// Low-latency mode through TIOCGSERIAL / TIOCSSERIAL; the contract is in LowLatency.h.
#include "serial/LowLatency.h"

#include <cerrno>
#include <linux/serial.h>
#include <sys/ioctl.h>

namespace sorbel::detail {

static_assert(lowLatencyFlag == ASYNC_LOW_LATENCY);

SerialFlagsAccess serialFlagsOf(int fd) {
    SerialFlagsAccess access;
    access.get = [fd](int& flags) {
        serial_struct info{};
        if (::ioctl(fd, TIOCGSERIAL, &info) != 0) {
            return errno;
        }
        flags = info.flags;
        return 0;
    };
    // The driver takes the whole record back: read it again so that only the flags change.
    access.set = [fd](int flags) {
        serial_struct info{};
        if (::ioctl(fd, TIOCGSERIAL, &info) != 0) {
            return errno;
        }
        info.flags = flags;
        return ::ioctl(fd, TIOCSSERIAL, &info) == 0 ? 0 : errno;
    };
    return access;
}

bool enterLowLatency(const SerialFlagsAccess& access) {
    int flags = 0;
    if (access.get(flags) != 0 || (flags & lowLatencyFlag) != 0) {
        return false;
    }
    return access.set(flags | lowLatencyFlag) == 0;
}

void leaveLowLatency(const SerialFlagsAccess& access) {
    int flags = 0;
    if (access.get(flags) == 0 && (flags & lowLatencyFlag) != 0) {
        access.set(flags & ~lowLatencyFlag);
    }
}

} // namespace sorbel::detail
