// The settings store: where the file is, what a first start reads, what a save writes, and
// that memory keeps a setting the disk refused.
#include "settings/DownloadSettings.h"
#include "settings/IniFile.h"

#include "TempFolder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

namespace sorbel {
namespace {

using test::readText;
using test::TempFolder;
using test::WorkingDirectory;
using test::writeText;

// The job, the dialog and sorbel-cli take an option as on for "yes" in any letter case.
TEST(OptionTexts, YesInAnyLetterCaseIsOn) {
    struct Case {
        const char* text;
        bool on;
    };
    for (const auto& c :
         {Case{"Yes", true}, Case{"yes", true}, Case{"YES", true}, Case{"yEs", true},
          Case{"No", false}, Case{"", false}, Case{" Yes", false}, Case{"Yess", false},
          Case{"Ye", false}, Case{"1", false}}) {
        EXPECT_EQ(optionOn(c.text), c.on) << c.text;
        EXPECT_EQ(optionChecked(c.text), c.on) << c.text;
    }
}

TEST(LocateSettingsFile, RelativePathIsResolvedOnceAtStartUp) {
    TempFolder first;
    TempFolder second;
    SettingsStore store;
    {
        WorkingDirectory inFirst(first.path());
        store.locateSettingsFile("/nowhere/", "board");
    }
    WorkingDirectory inSecond(second.path());
    store.saveHexFile("/x.hex");
    EXPECT_TRUE(std::filesystem::exists(first.file("board.ini")));
    EXPECT_FALSE(std::filesystem::exists(second.file("board.ini")));
    SettingsStore again;
    again.locateSettingsFile("/nowhere/", first.file("board"));
    again.loadSettings();
    EXPECT_EQ(again.snapshot().hexFile, "/x.hex");
}

TEST(SettingsPlaces, InstalledCopyKeepsItsSettingsInTheConfigHome) {
    TempFolder folder;
    SettingsPlaces places;
    places.installed = true;
    places.configHome = folder.file("config");
    places.sampleFile = "/usr/share/sorbel/sample.hex";
    SettingsStore store;
    store.locateSettingsFile("/usr/bin/", "", places);
    store.loadSettings();
    auto s = store.snapshot();
    EXPECT_EQ(s.moduleDir, "/usr/bin/");
    EXPECT_EQ(s.settingsBase, folder.file("config/sorbel/sorbel"));
    EXPECT_EQ(s.settingsFile, folder.file("config/sorbel/sorbel.ini"));
    EXPECT_EQ(s.hexFile, "/usr/share/sorbel/sample.hex");
    EXPECT_TRUE(std::filesystem::is_empty(folder.path())); // reading creates nothing

    store.saveHexFile("/boards/a.hex"); // the first save makes the folder
    EXPECT_EQ(readText(s.settingsFile), "[Sorbel]\nFile=/boards/a.hex\n");

    // A file named on the command line is used as it is, and no folder is made for it;
    // the installed sample stays the default.
    SettingsStore named;
    named.locateSettingsFile("/usr/bin/", folder.file("missing/board"), places);
    named.loadSettings();
    s = named.snapshot();
    EXPECT_EQ(s.settingsFile, folder.file("missing/board.ini"));
    EXPECT_EQ(s.hexFile, "/usr/share/sorbel/sample.hex");
    named.saveHexFile("/boards/b.hex");
    EXPECT_FALSE(std::filesystem::exists(folder.file("missing")));
}

TEST(LoadSettings, FirstStartGetsTheDefaultsAndCreatesNoFile) {
    TempFolder folder;
    SettingsStore store;
    store.locateSettingsFile(folder.path() + "/", "");
    store.loadSettings();
    const auto s = store.snapshot();
    EXPECT_EQ(s.hexFile, folder.path() + "/sample.hex");
    EXPECT_EQ(s.port, "COM1");
    EXPECT_EQ(s.baud, "9600");
    EXPECT_EQ(s.massErase, "No");
    EXPECT_EQ(s.program, "Yes");
    EXPECT_EQ(s.verify, "No");
    EXPECT_EQ(s.autorun, "No");
    EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

TEST(LoadSettings, ReadsEveryKeyAsStored) {
    TempFolder folder;
    writeText(folder.file("sorbel.ini"), "[sorbel]\nFile=\nport=ttyUSB0\nBaud = 115200\n"
                                         "MassErase=Yes\nProgram=no\nVerify=yes\n");
    SettingsStore store;
    store.locateSettingsFile(folder.path() + "/", "");
    store.loadSettings();
    const auto s = store.snapshot();
    EXPECT_EQ(s.hexFile, ""); // present and empty: not the default
    EXPECT_EQ(s.port, "ttyUSB0");
    EXPECT_EQ(s.baud, "115200");
    EXPECT_EQ(s.massErase, "Yes");
    EXPECT_EQ(s.program, "no");
    EXPECT_EQ(s.verify, "yes"); // the dialog shows it checked, the job does not verify
    EXPECT_EQ(s.autorun, "No");
}

// The reset keys are read with the others, never written by a save of the configuration.
TEST(LoadSettings, ResetKeysAreReadAndLeftAsTheyAre) {
    TempFolder folder;
    const auto file = folder.file("sorbel.ini");
    const std::string text = "[Sorbel]\nReset=RTS\nResetMs=120\nResetInvert=yes\n";
    writeText(file, text);
    SettingsStore store;
    store.locateSettingsFile(folder.path() + "/", "");
    store.loadSettings();
    DownloadSettings s = store.snapshot();
    ResetPlan plan;
    std::string error;
    ASSERT_TRUE(resetPlanOf(s, plan, error)) << error;
    EXPECT_EQ(plan.line, ResetLine::rts);
    EXPECT_EQ(plan.pulse, std::chrono::milliseconds(120));
    EXPECT_TRUE(plan.invert);
    s.reset = "none";
    store.saveConfiguration(s);
    EXPECT_TRUE(readText(file).starts_with(text)) << readText(file);
    EXPECT_EQ(store.snapshot().reset, "RTS");
}

TEST(ResetPlan, ReadsTheResetTexts) {
    struct Case {
        const char* reset;
        const char* ms;
        const char* invert;
        const char* error; // empty: read
        ResetLine line;
        int pulse;
    };
    for (const auto& c : {
             Case{"none", "50", "No", "", ResetLine::none, 50},
             Case{"", "50", "No", "", ResetLine::none, 50},
             Case{"Dtr", "1", "NO", "", ResetLine::dtr, 1},
             Case{"rts", "10000", "Yes", "", ResetLine::rts, 10000},
             Case{"cts", "50", "No", "Reset=cts: must be dtr, rts or none", ResetLine::none, 0},
             Case{"dtr", "0", "No",
                  "ResetMs=0: must be a whole number of milliseconds from 1 to "
                  "10000",
                  ResetLine::none, 0},
             Case{"dtr", "10001", "No", "ResetMs=10001", ResetLine::none, 0},
             Case{"dtr", "5.5", "No", "ResetMs=5.5", ResetLine::none, 0},
             Case{"dtr", "", "No", "ResetMs=:", ResetLine::none, 0},
             Case{"dtr", "99999999999999999999", "No", "ResetMs=9999", ResetLine::none, 0},
             Case{"dtr", "50", "1", "ResetInvert=1: must be Yes or No", ResetLine::none, 0},
         }) {
        DownloadSettings s;
        s.reset = c.reset;
        s.resetMs = c.ms;
        s.resetInvert = c.invert;
        ResetPlan plan;
        std::string error;
        const bool read = resetPlanOf(s, plan, error);
        EXPECT_EQ(read, std::string(c.error).empty()) << c.reset << " " << c.ms << " " << c.invert;
        if (read) {
            EXPECT_EQ(plan.line, c.line) << c.reset;
            EXPECT_EQ(plan.pulse.count(), c.pulse) << c.ms;
        } else {
            EXPECT_TRUE(error.starts_with(c.error)) << error;
            EXPECT_EQ(plan.line, ResetLine::none); // left as it was
        }
    }
}

TEST(SaveSettings, WritesTheKeysInOrderAndKeepsOtherLines) {
    TempFolder folder;
    const auto file = folder.file("sorbel.ini");
    writeText(file, "; mine\n[Sorbel]\nFile=/old.hex\n");
    SettingsStore store;
    store.locateSettingsFile(folder.path() + "/", "");
    store.loadSettings();

    DownloadSettings chosen;
    chosen.port = "COM4";
    chosen.baud = "57600";
    chosen.massErase = "Yes";
    chosen.program = "Yes";
    chosen.verify = "Yes";
    chosen.autorun = "No";
    chosen.hexFile = "/ignored.hex"; // saveConfiguration takes the six options only
    store.saveConfiguration(chosen);
    store.saveHexFile("/new.hex");

    EXPECT_EQ(readText(file), "; mine\n[Sorbel]\nFile=/new.hex\nPort=COM4\nBaud=57600\n"
                              "MassErase=Yes\nProgram=Yes\nVerify=Yes\nAutorun=No\n");
    const auto s = store.snapshot();
    EXPECT_EQ(s.hexFile, "/new.hex");
    EXPECT_EQ(s.port, "COM4");
    EXPECT_EQ(s.verify, "Yes");
}

TEST(SaveSettings, FailedWriteKeepsTheNewSettingInMemory) {
    TempFolder folder;
    SettingsStore store;
    store.locateSettingsFile(folder.path() + "/", folder.file("missing/board"));
    store.loadSettings();
    store.saveHexFile("/new.hex");
    DownloadSettings chosen = store.snapshot();
    chosen.port = "COM7";
    store.saveConfiguration(chosen);
    const auto s = store.snapshot();
    EXPECT_EQ(s.hexFile, "/new.hex");
    EXPECT_EQ(s.port, "COM7");
    EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

// The worker reads through snapshot() while the GUI thread confirms configurations: every
// copy it gets is one whole configuration, never half of each.
TEST(Snapshot, NeverHandsOutAHalfReplacedConfiguration) {
    TempFolder folder;
    SettingsStore store;
    store.locateSettingsFile(folder.path() + "/", "");
    store.loadSettings();
    DownloadSettings a = store.snapshot();
    a.port = "COM2";
    a.baud = "19200";
    DownloadSettings b = a;
    b.port = "/dev/ttyUSB0";
    b.baud = "115200";

    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!stop) {
            const auto s = store.snapshot();
            const bool isA = s.port == a.port && s.baud == a.baud;
            const bool isB = s.port == b.port && s.baud == b.baud;
            const bool isStart = s.port == "COM1" && s.baud == "9600";
            if (!isA && !isB && !isStart)
                ++torn;
        }
    });
    for (int i = 0; i < 20; ++i)
        store.saveConfiguration(i % 2 ? a : b);
    stop = true;
    reader.join();
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(readProfileString(store.snapshot().settingsFile, "Sorbel", "Port", ""), a.port);
}

} // namespace
} // namespace sorbel
