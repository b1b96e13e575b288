// Where a copy keeps its settings on Windows: sorbel.ini beside the program makes a portable
// copy; without one the settings live in %APPDATA%\SORBEL, made on the first save.
#include "settings/DownloadSettings.h"
#include "settings/IniFile.h"
#include "system/Files.h"

#include "TempFolder.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <windows.h>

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
    EXPECT_EQ(installed.snapshot().settingsFile,
              files::nativeSeparators(appData + "/SORBEL/sorbel.ini"));
    EXPECT_EQ(installed.snapshot().hexFile, files::nativeSeparators(program + "sample.hex"));
    installed.saveHexFile("C:/boards/a.hex"); // the first save makes the folder, lines in CR LF
    EXPECT_EQ(readText(appData + "/SORBEL/sorbel.ini"), "[Sorbel]\r\nFile=C:/boards/a.hex\r\n");

    // The zip's sorbel.ini beside the program: a portable copy.
    writeText(program + "sorbel.ini", "[Sorbel]\nPort=COM4\n");
    places = settingsPlaces(program, probe);
    EXPECT_FALSE(places.installed);
    SettingsStore portable;
    portable.locateSettingsFile(program, "", places);
    portable.loadSettings();
    EXPECT_EQ(portable.snapshot().settingsFile, files::nativeSeparators(program + "sorbel.ini"));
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
    // Named with backslashes, however it was typed.
    for (const Case& c :
         {Case{"line3", files::nativeSeparators(cwd + "/line3")},
          Case{"C:/cfg/line3", "C:\\cfg\\line3"}, Case{"C:\\cfg\\line3", "C:\\cfg\\line3"},
          Case{"\\\\server\\share\\line3", "\\\\server\\share\\line3"}}) {
        SettingsStore store;
        store.locateSettingsFile("C:/sorbel/", c.given);
        EXPECT_EQ(store.snapshot().settingsFile, c.base + ".ini") << c.given;
    }
}

// A settings file saved in the ANSI code page (Notepad's "ANSI", an older tool) is read in
// it, and a save keeps it in it; a value the code page cannot hold is refused, never stored
// as '?'. Written for the Western code page (1252), which Wine's prefix and most Windows
// installations in Europe and America use.
TEST(SettingsPlacesWindows, AnsiSettingsFileIsReadAndSavedInTheAnsiCodePage) {
    if (GetACP() != 1252)
        GTEST_SKIP() << "the ANSI code page is " << GetACP() << ", not 1252";
    TempFolder folder;
    const std::string file = folder.file("line3.ini");
    writeText(file, "[Sorbel]\r\nFile=C:\\Pr\xFC"
                    "fung\\fw.hex\r\nPort=COM3\r\n");
    EXPECT_EQ(readProfileString(file, "Sorbel", "File", ""), "C:\\Pr\xC3\xBC"
                                                             "fung\\fw.hex");

    std::string reason;
    EXPECT_TRUE(writeProfileString(file, "Sorbel", "File",
                                   "C:\\\xC3\x9C"
                                   "bung\\fw.hex",
                                   reason))
        << reason;
    EXPECT_EQ(readText(file), "[Sorbel]\r\nFile=C:\\\xDC"
                              "bung\\fw.hex\r\nPort=COM3\r\n");

    const std::string before = readText(file);
    EXPECT_FALSE(writeProfileString(file, "Sorbel", "File", "C:\\\xD0\x96.hex", reason));
    EXPECT_EQ(reason, "the file is in the ANSI code page (1252), which has no \"\xD0\x96\"");
    EXPECT_EQ(readText(file), before);

    // A new file is UTF-8, whatever the code page.
    const std::string fresh = folder.file("new.ini");
    EXPECT_TRUE(writeProfileString(fresh, "Sorbel", "File", "C:\\\xD0\x96.hex", reason));
    EXPECT_EQ(readText(fresh), "[Sorbel]\r\nFile=C:\\\xD0\x96.hex\r\n");
}

} // namespace
} // namespace sorbel
