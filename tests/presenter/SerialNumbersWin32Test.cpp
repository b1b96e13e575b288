// The window's serial numbers in the Windows build, which has no store: the keys are resolved
// as on Linux and Start is refused with the build's reason, naming the key and the file.
#include "presenter/SerialNumbers.h"

#include <gtest/gtest.h>

namespace sorbel::presenter {
namespace {

TEST(SerialNumbersWin32, StartIsRefusedWithTheBuildsReason) {
    DownloadSettings settings;
    settings.settingsFile = "C:\\line\\sorbel.ini";
    settings.serials.field = "0x7f00:le32";
    settings.serials.store = "serials.db";
    SerialNumbers numbers;
    EXPECT_EQ(numbers.prepare(settings),
              "Serial store not opened\nC:\\line\\sorbel.ini: SerialStore=C:\\line\\serials.db: "
              "serial numbers are not available in this build\nThe download was not started.");

    // Without the keys nothing is asked of a store.
    settings.serials = {};
    EXPECT_EQ(numbers.prepare(settings), "");
}

} // namespace
} // namespace sorbel::presenter
