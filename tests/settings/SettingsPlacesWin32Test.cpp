// Where a copy keeps its settings on Windows: sorbel.ini beside the program makes a portable
// copy; without one the settings live in %APPDATA%\SORBEL, made on the first save.
#include "settings/DownloadSettings.h"

#include "TempFolder.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace sorbel {
namespace {

using test::readText;
using test::TempFolder;
using test::WorkingDirectory;
using test::writeText;

TEST(SettingsPlacesWindows, ExecutableFolderIsFoundWithForwardSlashes) {
    const std::string folder = executableDirectory();
    ASSERT_TRUE(folder.ends_with('/'));
    EXPECT_EQ(folder.find('\\'), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(folder + "settings_tests.exe"));
}

TEST(SettingsPlacesWindows, SettingsBesideTheProgramOrInAppData) {
    TempFolder folder;
    const std::string program = folder.file("program/");
    const std::string appData = folder.file("roaming");
    std::filesystem::create_directories(program);
    std::filesystem::create_directories(appData);
    PlaceProbe probe;
    probe.environment = [&appData](const char* name) -> const char* {
        return std::string(name) == "APPDATA" ? appData.c_str() : nullptr;
    };

    // No sorbel.ini beside the program: installed, the settings in %APPDATA%\SORBEL.
    SettingsPlaces places = settingsPlaces(program, probe);
    EXPECT_TRUE(places.installed);
    SettingsStore installed;
    installed.locateSettingsFile(program, "", places);
    installed.loadSettings();
    EXPECT_EQ(installed.snapshot().settingsFile, appData + "/SORBEL/sorbel.ini");
    EXPECT_EQ(installed.snapshot().hexFile, program + "sample.hex");
    installed.saveHexFile("C:/boards/a.hex"); // the first save makes the folder, lines in CR LF
    EXPECT_EQ(readText(appData + "/SORBEL/sorbel.ini"), "[Sorbel]\r\nFile=C:/boards/a.hex\r\n");

    // The zip's sorbel.ini beside the program: a portable copy.
    writeText(program + "sorbel.ini", "[Sorbel]\nPort=COM4\n");
    places = settingsPlaces(program, probe);
    EXPECT_FALSE(places.installed);
    SettingsStore portable;
    portable.locateSettingsFile(program, "", places);
    portable.loadSettings();
    EXPECT_EQ(portable.snapshot().settingsFile, program + "sorbel.ini");
    EXPECT_EQ(portable.snapshot().port, "COM4");
}

TEST(SettingsPlacesWindows, NamedFileIsResolvedAgainstTheWorkingFolder) {
    TempFolder folder;
    const std::string cwd = std::filesystem::canonical(folder.path()).generic_string();
    WorkingDirectory inFolder(cwd);
    struct Case {
        std::string given;
        std::string base;
    };
    for (const Case& c : {Case{"line3", cwd + "/line3"}, Case{"C:/cfg/line3", "C:/cfg/line3"},
                          Case{"C:\\cfg\\line3", "C:\\cfg\\line3"},
                          Case{"\\\\server\\share\\line3", "\\\\server\\share\\line3"}}) {
        SettingsStore store;
        store.locateSettingsFile("C:/sorbel/", c.given);
        EXPECT_EQ(store.snapshot().settingsFile, c.base + ".ini") << c.given;
    }
}

} // namespace
} // namespace sorbel
