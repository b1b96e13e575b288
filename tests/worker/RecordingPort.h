// RecordingPort: a real SerialPort (over the pseudo-terminal of the simulated target) whose
// modem-line calls are recorded instead of reaching the driver, which for a pseudo-terminal
// would refuse them. Each call is kept with the time it was made, so a test can read back
// the reset sequence and the length of its pulse.
#pragma once

#include "serial/SerialPort.h"

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace sorbel::test {

class RecordingPort : public SerialPort {
public:
    struct LineCall {
        ModemLine line;
        bool raised;
        std::chrono::steady_clock::time_point at;
    };

    int setModemLine(ModemLine line, bool raised, std::string& reason) override {
        std::lock_guard lock(mutex_);
        if (!refusal_.empty()) {
            reason = refusal_;
            return 0;
        }
        calls_.push_back({line, raised, std::chrono::steady_clock::now()});
        return 1;
    }
    // The calls so far, as "DTR low", "RTS high".
    std::vector<std::string> lineCalls() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const LineCall& c : calls_)
            out.push_back(std::string(c.line == ModemLine::dtr ? "DTR" : "RTS") +
                          (c.raised ? " high" : " low"));
        return out;
    }
    std::vector<LineCall> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // Makes every later call fail with this reason, as a driver without modem lines does.
    void refuse(const std::string& reason) {
        std::lock_guard lock(mutex_);
        refusal_ = reason;
    }

private:
    mutable std::mutex mutex_;
    std::vector<LineCall> calls_;
    std::string refusal_;
};

} // namespace sorbel::test
