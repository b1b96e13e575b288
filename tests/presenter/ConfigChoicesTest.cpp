// What the configuration dialog offers and what OK stores, for every view.
#include "presenter/ConfigChoices.h"

#include <gtest/gtest.h>

namespace sorbel::presenter {
namespace {

struct PortCase {
    const char* name;
    std::string stored;
    std::vector<std::string> found;
    std::vector<std::string> entries;
    int selected;
    std::string storedByOk; // with the selection left as it opened
};

class PortChoices : public ::testing::TestWithParam<PortCase> {};

TEST_P(PortChoices, ListSelectionAndWhatOkStores) {
    DownloadSettings settings;
    settings.port = GetParam().stored;
    std::vector<PortInfo> found;
    for (const std::string& path : GetParam().found) {
        PortInfo port;
        port.path = path;
        found.push_back(port);
    }
    const ConfigChoices choices(settings, found);
    EXPECT_EQ(choices.ports().entries, GetParam().entries);
    EXPECT_EQ(choices.ports().selected, GetParam().selected);
    DownloadSettings out = settings;
    choices.accept(choices.ports().selected, choices.bauds().selected, false, true, false, false,
                   out);
    EXPECT_EQ(out.port, GetParam().storedByOk);
    // Another entry chosen stores that entry's text.
    choices.accept(1, choices.bauds().selected, false, true, false, false, out);
    EXPECT_EQ(out.port, "COM2");
}

const std::vector<std::string> fixed{"COM1", "COM2", "COM3", "COM4"};

std::vector<std::string> with(std::vector<std::string> entries, const std::string& more) {
    entries.push_back(more);
    return entries;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PortChoices,
    ::testing::Values(PortCase{"Fixed", "COM3", {}, fixed, 2, "COM3"},
                      PortCase{"LetterCaseIgnoredAndStoredAsListed", "com3", {}, fixed, 2, "COM3"},
                      PortCase{
                          "SameDeviceSelectsItsComName", "/dev/ttyS2", {}, fixed, 2, "/dev/ttyS2"},
                      PortCase{"FoundPortsAfterTheFixedOnes",
                               "/dev/ttyUSB0",
                               {"/dev/ttyUSB0", "/dev/ttyS0"},
                               with(fixed, "/dev/ttyUSB0"),
                               4,
                               "/dev/ttyUSB0"},
                      PortCase{"UnpluggedAdapterKeptAsItsOwnEntry",
                               "/dev/serial/by-id/usb-adapter-if00-port0",
                               {},
                               with(fixed, "/dev/serial/by-id/usb-adapter-if00-port0"),
                               4,
                               "/dev/serial/by-id/usb-adapter-if00-port0"},
                      PortCase{"EmptyShowsTheFirst", "", {}, fixed, 0, "COM1"}),
    [](const auto& info) { return std::string(info.param.name); });

struct BaudCase {
    const char* name;
    long stored;
    int selected;
    std::size_t entries;
};

class BaudChoices : public ::testing::TestWithParam<BaudCase> {};

TEST_P(BaudChoices, AKeptRateGoesInItsNumericPlace) {
    DownloadSettings settings;
    settings.baud = GetParam().stored;
    const ConfigChoices choices(settings, {});
    EXPECT_EQ(choices.bauds().selected, GetParam().selected);
    EXPECT_EQ(choices.bauds().entries.size(), GetParam().entries);
    EXPECT_EQ(choices.bauds().entries[GetParam().selected], std::to_string(GetParam().stored));
    DownloadSettings out;
    choices.accept(0, choices.bauds().selected, false, false, false, false, out);
    EXPECT_EQ(out.baud, GetParam().stored);
}

INSTANTIATE_TEST_SUITE_P(Cases, BaudChoices,
                         ::testing::Values(BaudCase{"Listed", 115200, 8, 10},
                                           BaudCase{"Between", 57600, 8, 11},
                                           BaudCase{"AboveAll", 921600, 10, 11},
                                           BaudCase{"BelowAll", 110, 0, 11}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ConfigChoicesSwitches, OkStoresTheFourSwitchesAndProgramDrivesMassErase) {
    DownloadSettings settings;
    const ConfigChoices choices(settings, {});
    DownloadSettings out;
    choices.accept(0, 0, true, false, true, true, out);
    EXPECT_TRUE(out.massErase);
    EXPECT_FALSE(out.program);
    EXPECT_TRUE(out.verify);
    EXPECT_TRUE(out.autorun);
    EXPECT_EQ(out.baud, 300);
    EXPECT_TRUE(ConfigChoices::massEraseAfterProgramClick(true));
    EXPECT_FALSE(ConfigChoices::massEraseAfterProgramClick(false));
}

} // namespace
} // namespace sorbel::presenter
