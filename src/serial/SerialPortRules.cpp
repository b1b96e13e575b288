// SerialPort's rules that are the same on every platform: the time-outs of the loader link. The
// contract is in SerialPort.h.
#include "serial/SerialPort.h"

namespace sorbel {

namespace {

// Time-out rule of the loader link, in milliseconds.
constexpr long readMultiplierDividend = 2000;
constexpr long readConstantDividend = 2000000;
constexpr long writeMultiplierMs = 10;
constexpr long writeConstantMs = 5000;

} // namespace

std::chrono::milliseconds SerialPort::readTimeout(std::uint32_t n, long baud) {
    if (baud <= 0) {
        return std::chrono::milliseconds{0};
    }
    long long multiplier = readMultiplierDividend / baud + 1;
    long long constant = readConstantDividend / baud + 1;
    return std::chrono::milliseconds{static_cast<long long>(n) * multiplier + constant};
}

std::chrono::milliseconds SerialPort::writeTimeout(std::uint32_t n) {
    return std::chrono::milliseconds{static_cast<long long>(n) * writeMultiplierMs +
                                     writeConstantMs};
}

int SerialPort::pulseModemLine(ModemLine line, bool inverted, std::chrono::milliseconds length,
                               std::string& reason) {
    // The levels open() gives the lines: DTR raised, RTS low.
    const bool openLevel = line == ModemLine::dtr;
    const bool rest = inverted ? !openLevel : openLevel;
    if (setModemLine(line, !rest, reason) == 0) {
        return 0;
    }
    const bool waited = pauseUnlessAborted(length);
    // Back to rest even after an abort: the board is never left held in reset.
    if (setModemLine(line, rest, reason) == 0) {
        return 0;
    }
    if (!waited) {
        reason.clear();
        return 0;
    }
    return 1;
}

} // namespace sorbel
