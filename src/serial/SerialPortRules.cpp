// SerialPort's rules that are the same on every platform: the baud text and the time-outs of
// the loader link. The contract is in SerialPort.h.
#include "serial/SerialPort.h"

#include <limits>

namespace sorbel {

namespace {

// Time-out rule of the loader link, in milliseconds.
constexpr long readMultiplierDividend = 2000;
constexpr long readConstantDividend = 2000000;
constexpr long writeMultiplierMs = 10;
constexpr long writeConstantMs = 5000;

} // namespace

long SerialPort::parseBaud(const std::string& baudText) {
    std::size_t i = 0;
    auto isBlank = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
    };
    while (i < baudText.size() && isBlank(baudText[i])) {
        ++i;
    }
    bool negative = false;
    if (i < baudText.size() && (baudText[i] == '+' || baudText[i] == '-')) {
        negative = baudText[i] == '-';
        ++i;
    }
    // Accumulated as a negative number so that LONG_MIN fits; saturates instead of
    // overflowing.
    long value = 0;
    constexpr long lowest = std::numeric_limits<long>::min();
    for (; i < baudText.size() && baudText[i] >= '0' && baudText[i] <= '9'; ++i) {
        long digit = baudText[i] - '0';
        if (value < (lowest + digit) / 10) {
            value = lowest;
        } else {
            value = value * 10 - digit;
        }
    }
    if (negative) {
        return value;
    }
    return value == lowest ? std::numeric_limits<long>::max() : -value;
}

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

} // namespace sorbel
