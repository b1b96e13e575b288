// Where a copy keeps its settings on POSIX: the executable's folder, a file named on the
// command line, the XDG configuration home of an installed copy.
#include "settings/DownloadSettings.h"

#include "TempFolder.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace sorbel {
namespace {

using test::TempFolder;
using test::WorkingDirectory;
using test::writeText;

// With no arguments the base is sorbel in the executable's folder; finding the test binary
// settings_tests there checks that moduleDir is the running program's folder.
TEST(LocateSettingsFile, DefaultsToTheExecutablesFolder) {
    SettingsStore store;
    store.locateSettingsFile(std::vector<std::string>{});
    const auto s = store.snapshot();
    ASSERT_TRUE(s.moduleDir.ends_with('/'));
    EXPECT_TRUE(std::filesystem::exists(s.moduleDir + "settings_tests"));
    EXPECT_EQ(s.settingsBase, s.moduleDir + "sorbel");
    EXPECT_EQ(s.settingsFile, s.moduleDir + "sorbel.ini");
}

TEST(LocateSettingsFile, CommandLineNamesTheFile) {
    TempFolder folder;
    // The working folder is made canonical so the expected bases built from it match a working
    // folder read back after any symbolic link in the temporary path is resolved.
    const std::string cwd = std::filesystem::canonical(folder.path()).string();
    WorkingDirectory inFolder(cwd);
    struct Case {
        std::vector<std::string> arguments;
        std::string base;
    };
    // Several arguments are joined with single spaces ("my board x"), relative names are placed
    // under the working folder, quotes and trailing blanks are kept as typed, and moduleDir stays
    // the executable's folder whatever the name.
    for (const auto& c : {
             Case{{"/etc/board"}, "/etc/board"},
             Case{{"board"}, cwd + "/board"},
             Case{{"my", "board", "x"}, cwd + "/my board x"},
             Case{{"'quoted' "}, cwd + "/'quoted' "},
             Case{{"sub/board"}, cwd + "/sub/board"},
         }) {
        SettingsStore store;
        store.locateSettingsFile(c.arguments);
        const auto s = store.snapshot();
        EXPECT_EQ(s.settingsBase, c.base);
        EXPECT_EQ(s.settingsFile, c.base + ".ini");
        EXPECT_EQ(s.moduleDir, executableDirectory());
    }
}

// Which copy is installed, and where its settings and sample file are: a tree in a
// temporary folder with bin/ and share/sorbel/, writability and environment injected.
TEST(SettingsPlaces, InstalledCopiesUseTheConfigHomeAndTheSharedSample) {
    TempFolder folder;
    const std::string root = std::filesystem::canonical(folder.path()).string();
    std::filesystem::create_directories(root + "/bin");
    std::filesystem::create_directories(root + "/share/sorbel");
    std::filesystem::create_directories(root + "/p/app");
    writeText(root + "/share/sorbel/sample.hex", ":00000001FF\n");
    writeText(root + "/p/app/sample.hex", ":00000001FF\n");
    const std::string shared = root + "/share/sorbel/sample.hex";
    const std::string compiled = "/opt/sorbel-data/sample.hex";

    struct Case {
        const char* what;
        std::string moduleDir;
        bool writable;
        const char* xdg;
        const char* home;
        bool installed;
        std::string configHome;
        std::string sampleFile;
    };
    // In these cases the bin/ folder with share/sorbel beside it counts as installed even when
    // writable, and p/app counts as installed only when read-only. The sample is share/sorbel's
    // when under bin/, else dataDir's even with sample.hex beside it. XDG_CONFIG_HOME is used only
    // when absolute, with a trailing slash dropped.
    const Case cases[] = {
        {"portable copy", root + "/p/app/", true, nullptr, "/home/u", false, "/home/u/.config",
         compiled},
        {"read-only folder", root + "/bin/", false, nullptr, "/home/u", true, "/home/u/.config",
         shared},
        {"root runs the installed copy", root + "/bin/", true, nullptr, "/root", true,
         "/root/.config", shared},
        {"read-only, data elsewhere", root + "/p/app/", false, "/x/cfg/", "/home/u", true, "/x/cfg",
         compiled},
        {"XDG_CONFIG_HOME wins", root + "/bin/", false, "/x/cfg", "/home/u", true, "/x/cfg",
         shared},
        {"relative XDG_CONFIG_HOME ignored", root + "/bin/", false, "cfg", "/home/u", true,
         "/home/u/.config", shared},
        {"empty XDG_CONFIG_HOME ignored", root + "/bin/", false, "", "/home/u", true,
         "/home/u/.config", shared},
    };
    for (const auto& c : cases) {
        PlaceProbe probe;
        // The probe fails the case if it is asked about any folder but the module folder.
        probe.writable = [&c](const std::string& dir) {
            EXPECT_EQ(dir, c.moduleDir);
            return c.writable;
        };
        probe.environment = [&c](const char* name) -> const char* {
            const std::string n = name;
            // A nullptr xdg stands for an unset variable, which is a separate case from the empty
            // string.
            return n == "XDG_CONFIG_HOME" ? c.xdg : n == "HOME" ? c.home : nullptr;
        };
        // Fixed here so the compiled sample path, dataDir plus "/sample.hex", can be checked.
        probe.dataDir = "/opt/sorbel-data";
        const SettingsPlaces places = settingsPlaces(c.moduleDir, probe);
        EXPECT_EQ(places.installed, c.installed) << c.what;
        EXPECT_EQ(places.configHome, c.configHome) << c.what;
        EXPECT_EQ(places.sampleFile, c.sampleFile) << c.what;
    }
}

} // namespace
} // namespace sorbel
