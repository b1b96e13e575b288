// Low-latency mode against a driver that the test plays: what is set on open, what comes
// back at close, and that a driver that refuses is left alone.
#include "serial/LowLatency.h"

#include <gtest/gtest.h>

#include <ostream>

#include <cerrno>

namespace sorbel::detail {
namespace {

// A driver's serial flags, with the errno it answers each call with (0: it obeys).
struct FakeDriver {
    int flags = 0;
    int getError = 0;
    int setError = 0;
    int sets = 0;

    SerialFlagsAccess access() {
        return {[this](int& out) {
                    if (getError == 0) {
                        out = flags;
                    }
                    return getError;
                },
                [this](int in) {
                    ++sets;
                    if (setError == 0) {
                        flags = in;
                    }
                    return setError;
                }};
    }
};

// Flags of the driver's that the mode must keep (ASYNC_SKIP_TEST, ASYNC_CALLOUT_NOHUP).
constexpr int otherFlags = (1 << 6) | (1 << 10);

struct Case {
    const char* name;
    int flags;
    int getError;
    int setError;
    bool entered;       // enterLowLatency reports that it set the flag
    int flagsWhileHeld; // the driver's flags after enterLowLatency
};

// The case's name where GoogleTest prints the parameter.
void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

class LowLatencyMode : public ::testing::TestWithParam<Case> {};

TEST_P(LowLatencyMode, SetOnlyWhatWasClearAndPutItBack) {
    const Case& c = GetParam();
    FakeDriver driver{c.flags, c.getError, c.setError};
    const bool entered = enterLowLatency(driver.access());
    EXPECT_EQ(entered, c.entered);
    EXPECT_EQ(driver.flags, c.flagsWhileHeld);
    if (entered) {
        driver.sets = 0;
        leaveLowLatency(driver.access());
        EXPECT_EQ(driver.flags, c.flags) << "the flags found at open come back";
        EXPECT_EQ(driver.sets, 1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Drivers, LowLatencyMode,
    ::testing::Values(Case{"ClearFlagIsSetAndClearedAgain", otherFlags, 0, 0, true,
                           otherFlags | lowLatencyFlag},
                      Case{"FlagAlreadySetStaysSet", otherFlags | lowLatencyFlag, 0, 0, false,
                           otherFlags | lowLatencyFlag},
                      Case{"DriverWithoutSerialSettings", otherFlags, ENOTTY, 0, false, otherFlags},
                      Case{"DriverRefusingTheFlag", otherFlags, 0, EPERM, false, otherFlags}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LowLatencyLeave, DeviceGoneIsIgnoredAndAnotherProgramsChangesStay) {
    FakeDriver gone{lowLatencyFlag, EIO, EIO};
    leaveLowLatency(gone.access());
    EXPECT_EQ(gone.sets, 0);

    // Flags changed by someone else while the port was held are not taken back.
    FakeDriver driver{0};
    ASSERT_TRUE(enterLowLatency(driver.access()));
    driver.flags |= otherFlags;
    leaveLowLatency(driver.access());
    EXPECT_EQ(driver.flags, otherFlags);
}

} // namespace
} // namespace sorbel::detail
