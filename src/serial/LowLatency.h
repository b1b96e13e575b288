// LowLatency: the driver's low-latency mode while SORBEL holds a port.
//
// A USB serial adapter keeps received bytes for its latency timer (16 ms by default on
// ftdi_sio) before it hands them to the host. Every loader command waits for one answer
// byte, so that timer would cost up to 16 ms a command and outlast the answer wait at
// 230400 baud and above. Asked for low latency (ASYNC_LOW_LATENCY through TIOCGSERIAL and
// TIOCSSERIAL), ftdi_sio sets the adapter's timer to 1 ms; an 8250 UART takes the flag too.
//
//  SerialFlagsAccess: get(flags), set(flags): the driver's serial flags of one open port
//  serialFlagsOf(fd): the real ioctls on fd
//  enterLowLatency(access): sets the low-latency flag; true only when it did
//  leaveLowLatency(access): clears it again
#pragma once

#include <functional>

namespace sorbel::detail {

// ASYNC_LOW_LATENCY of <linux/tty_flags.h>.
inline constexpr int lowLatencyFlag = 1 << 13;

// The driver's serial flags of one open port. get(flags) reads them, set(flags) writes them
// and keeps every other field of the driver's serial settings as it reads them now; each
// returns 0 or the errno value of the refused call.
struct SerialFlagsAccess {
    std::function<int(int& flags)> get;
    std::function<int(int flags)> set;
};

// The real ioctls on fd; tests hand in their own.
SerialFlagsAccess serialFlagsOf(int fd);

// Sets lowLatencyFlag when the driver reports it clear, and returns true only when it did
// so; the caller then calls leaveLowLatency before it lets the port go. A flag that was
// already set is left as it is (false). A driver that refuses either call (a
// pseudo-terminal, cdc_acm) leaves the port as it was (false); that is not an error and
// nothing is reported.
bool enterLowLatency(const SerialFlagsAccess& access);
// Clears lowLatencyFlag again and changes no other flag; a refusal (the device may be gone)
// is ignored.
void leaveLowLatency(const SerialFlagsAccess& access);

} // namespace sorbel::detail
