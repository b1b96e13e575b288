// The settings store: where the file is, what a first start reads, what a save writes, and
// that memory keeps a setting the disk refused.
#include "settings/DownloadSettings.h"
#include "settings/IniFile.h"
#include "system/Files.h"

#include "TempFolder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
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
    EXPECT_EQ(s.settingsBase, files::nativeSeparators(folder.file("config/sorbel/sorbel")));
    EXPECT_EQ(s.settingsFile, files::nativeSeparators(folder.file("config/sorbel/sorbel.ini")));
    EXPECT_EQ(s.hexFile, files::nativeSeparators("/usr/share/sorbel/sample.hex"));
    EXPECT_TRUE(std::filesystem::is_empty(folder.path())); // reading creates nothing

    store.saveHexFile("/boards/a.hex"); // the first save makes the folder
    EXPECT_EQ(readText(s.settingsFile), test::newFileText("[Sorbel]\nFile=/boards/a.hex\n"));

    // A file named on the command line is used as it is, and no folder is made for it;
    // the installed sample stays the default.
    SettingsStore named;
    named.locateSettingsFile("/usr/bin/", folder.file("missing/board"), places);
    named.loadSettings();
    s = named.snapshot();
    EXPECT_EQ(s.settingsFile, files::nativeSeparators(folder.file("missing/board.ini")));
    EXPECT_EQ(s.hexFile, files::nativeSeparators("/usr/share/sorbel/sample.hex"));
    named.saveHexFile("/boards/b.hex");
    EXPECT_FALSE(std::filesystem::exists(folder.file("missing")));
}

TEST(LoadSettings, FirstStartGetsTheDefaultsAndCreatesNoFile) {
    TempFolder folder;
    SettingsStore store;
    store.locateSettingsFile(folder.path() + "/", "");
    store.loadSettings();
    const auto s = store.snapshot();
    EXPECT_EQ(s.hexFile, files::nativeSeparators(folder.path() + "/sample.hex"));
    EXPECT_EQ(s.port, "COM1");
    EXPECT_EQ(s.baud, 9600);
    EXPECT_FALSE(s.massErase);
    EXPECT_TRUE(s.program);
    EXPECT_FALSE(s.verify);
    EXPECT_FALSE(s.autorun);
    EXPECT_EQ(s.reset, ResetPlan{});
    EXPECT_TRUE(store.faults().empty());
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
    EXPECT_EQ(s.baud, 115200);
    EXPECT_TRUE(s.massErase);
    EXPECT_FALSE(s.program);
    EXPECT_TRUE(s.verify); // "yes" in any letter case is on, for the dialog and the job alike
    EXPECT_FALSE(s.autorun);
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
    EXPECT_TRUE(store.faults().empty());
    EXPECT_EQ(s.reset.line, ResetLine::rts);
    EXPECT_EQ(s.reset.pulse, std::chrono::milliseconds(120));
    EXPECT_TRUE(s.reset.invert);
    s.reset = ResetPlan{};
    store.saveConfiguration(s);
    EXPECT_TRUE(readText(file).starts_with(text)) << readText(file);
    EXPECT_EQ(store.snapshot().reset.line, ResetLine::rts);
}

// Each refused value is named with its key when the file is read, and its key's default is
// used; an empty reset value means the default.
TEST(LoadSettings, RefusedValuesAreNamedWithTheirKeys) {
    struct Case {
        const char* keys;
        std::vector<std::string> faults; // beginnings of the fault texts
        long baud;
        ResetPlan reset;
    };
    using std::chrono::milliseconds;
    const Case cases[] = {
        {"Reset=\nResetMs=\nResetInvert=\n", {}, 9600, {}},
        {"Reset=Dtr\nResetMs=1\nResetInvert=NO\n",
         {},
         9600,
         {ResetLine::dtr, milliseconds(1), false}},
        {"Reset=rts\nResetMs=10000\nResetInvert=Yes\n",
         {},
         9600,
         {ResetLine::rts, milliseconds(10000), true}},
        {"Baud= 19200 baud\n", {}, 19200, {}},
        {"Baud=abc\n", {"Baud=abc: must be a positive number of baud"}, 9600, {}},
        {"Baud=-9600\nReset=cts\n",
         {"Baud=-9600: must be", "Reset=cts: must be dtr, rts or none"},
         9600,
         {}},
        {"Reset=dtr\nResetMs=0\n",
         {"ResetMs=0: must be a whole number of milliseconds from 1 to 10000"},
         9600,
         {ResetLine::dtr, milliseconds(50), false}},
        {"ResetMs=10001\n", {"ResetMs=10001:"}, 9600, {}},
        {"ResetMs=5.5\n", {"ResetMs=5.5:"}, 9600, {}},
        {"ResetMs=99999999999999999999\n", {"ResetMs=9999"}, 9600, {}},
        {"ResetInvert=1\n", {"ResetInvert=1: must be Yes or No"}, 9600, {}},
    };
    for (const Case& c : cases) {
        TempFolder folder;
        writeText(folder.file("sorbel.ini"), std::string("[Sorbel]\n") + c.keys);
        SettingsStore store;
        store.locateSettingsFile(folder.path() + "/", "");
        store.loadSettings();
        const auto faults = store.faults();
        ASSERT_EQ(faults.size(), c.faults.size()) << c.keys;
        for (std::size_t i = 0; i < faults.size(); ++i) {
            EXPECT_TRUE(faults[i].text.starts_with(c.faults[i])) << faults[i].text;
            EXPECT_TRUE(faults[i].text.starts_with(faults[i].key + "=")) << faults[i].text;
        }
        const auto s = store.snapshot();
        EXPECT_EQ(s.baud, c.baud) << c.keys;
        EXPECT_EQ(s.reset, c.reset) << c.keys;
    }
}

// ResetSequence= is read as steps and wins over Reset= in the same file, with one note; a
// text its parser refuses is a fault named with its key, and the pulse of Reset= stays.
TEST(LoadSettings, ResetSequenceWinsOverResetWithOneNote) {
    struct Case {
        const char* keys;
        const char* sequence; // as the worker will make it; empty: none
        std::vector<std::string> notes;
        const char* fault; // beginning of the one fault; empty: none
    };
    const Case cases[] = {
        {"ResetSequence=dtr=0,rts=1,wait=100,rts=0,wait=50,dtr=1\n",
         "dtr=0,rts=1,wait=100,rts=0,wait=50,dtr=1",
         {},
         ""},
        {"Reset=DTR\nResetSequence=rts=1,wait=20,rts=0\n",
         "rts=1,wait=20,rts=0",
         {"ResetSequence= is used; Reset=DTR is ignored"},
         ""},
        {"Reset=none\nResetSequence=rts=1\n", "rts=1", {}, ""},
        {"Reset=dtr\nResetSequence=\n", "dtr=0,wait=50,dtr=1", {}, ""},
        {"Reset=rts\nResetMs=30\nResetSequence=rts=2\n",
         "rts=1,wait=30,rts=0",
         {},
         "ResetSequence=rts=2: at character 1 (step 1, 'rts=2'): a line is set to 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        TempFolder folder;
        writeText(folder.file("sorbel.ini"), std::string("[Sorbel]\n") + c.keys);
        SettingsStore store;
        store.locateSettingsFile(folder.path() + "/", "");
        store.loadSettings();
        EXPECT_EQ(resetSequenceText(resetSequenceOf(store.snapshot())), c.sequence);
        EXPECT_EQ(store.notes(), c.notes);
        const auto faults = store.faults();
        if (*c.fault == '\0') {
            EXPECT_TRUE(faults.empty());
        } else {
            ASSERT_EQ(faults.size(), 1u);
            EXPECT_EQ(faults[0].key, "ResetSequence");
            EXPECT_TRUE(faults[0].text.starts_with(c.fault)) << faults[0].text;
        }
    }
}

// A file that has gone gets a written sequence back with every other setting.
TEST(SaveSettings, AFileThatHasGoneGetsItsResetSequenceBack) {
    TempFolder folder;
    const auto file = folder.file("sorbel.ini");
    writeText(file, "[Sorbel]\nResetSequence=dtr=0, wait=10 ,DTR=1\n");
    SettingsStore store;
    store.locateSettingsFile(folder.path() + "/", "");
    store.loadSettings();
    ASSERT_TRUE(std::filesystem::remove(file));
    ASSERT_EQ(store.saveHexFile("/boards/b.hex"), "");
    EXPECT_NE(readText(file).find("ResetSequence=dtr=0,wait=10,dtr=1"), std::string::npos)
        << readText(file);
}

// Every key the program writes comes back from a file that had gone as it was read: no
// value is lost or changed on the way through the save of every setting.
TEST(SaveSettings, EverySettingWrittenIsReadBackAsItWas) {
    TempFolder folder;
    const auto file = folder.file("sorbel.ini");
    writeText(file, "[Sorbel]\nFile=/boards/a.hex\nPort=/dev/ttyUSB1\nBaud=57600\n"
                    "MassErase=Yes\nProgram=No\nVerify=Yes\nAutorun=Yes\nReset=rts\n"
                    "ResetMs=120\nResetInvert=Yes\nJoinRecords=Yes\n"
                    "ResetSequence=rts=1,wait=20,rts=0\n");
    SettingsStore store;
    store.locateSettingsFile(folder.path() + "/", "");
    store.loadSettings();
    const DownloadSettings held = store.snapshot();
    ASSERT_TRUE(std::filesystem::remove(file));
    ASSERT_EQ(store.saveHexFile(held.hexFile), "");

    SettingsStore again;
    again.locateSettingsFile(folder.path() + "/", "");
    again.loadSettings();
    EXPECT_TRUE(again.faults().empty());
    EXPECT_TRUE(again.snapshot() == held) << readText(file);
}

TEST(BaudText, ReadLikeAtoi) {
    struct Case {
        const char* text;
        long baud;
    };
    const Case cases[] = {
        {"9600", 9600},
        {"  115200", 115200},
        {"\t+38400", 38400},
        {"19200 baud", 19200},
        {"12 34", 12},
        {"-9600", -9600},
        {"", 0},
        {"abc", 0},
        {"+", 0},
        {"0x10", 0},
        {"99999999999999999999999", LONG_MAX},
        {"-99999999999999999999999", LONG_MIN},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(baudNumber(c.text), c.baud) << "baud text \"" << c.text << "\"";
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
    chosen.baud = 57600;
    chosen.massErase = true;
    chosen.program = true;
    chosen.verify = true;
    chosen.autorun = false;
    chosen.hexFile = "/ignored.hex"; // saveConfiguration takes the six options only
    store.saveConfiguration(chosen);
    store.saveHexFile("/new.hex");

    EXPECT_EQ(readText(file), "; mine\n[Sorbel]\nFile=/new.hex\nPort=COM4\nBaud=57600\n"
                              "MassErase=Yes\nProgram=Yes\nVerify=Yes\nAutorun=No\n");
    const auto s = store.snapshot();
    EXPECT_EQ(s.hexFile, "/new.hex");
    EXPECT_EQ(s.port, "COM4");
    EXPECT_TRUE(s.verify);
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

// The file deleted while the program runs: the next save writes every setting held, not
// only its own keys, so that nothing falls back to a default. While the file is there, and
// into a file that never was, a save writes its own keys only.
TEST(SaveSettings, AFileThatHasGoneGetsEverySettingBack) {
    struct Case {
        const char* what;
        bool present; // the file is there at load
        bool deleted; // and removed before the save
        bool browse;  // the save is Browse's (else the configuration's)
        std::string expected;
    };
    const std::string held = "[Sorbel]\nFile=/boards/new.hex\nPort=/dev/ttyUSB1\nBaud=115200\n"
                             "MassErase=No\nProgram=Yes\nVerify=Yes\nAutorun=No\nReset=dtr\n"
                             "ResetMs=20\nResetInvert=Yes\nJoinRecords=Yes\n";
    const std::string stored = "[Sorbel]\nFile=/boards/a.hex\nPort=/dev/ttyUSB1\nBaud=115200\n"
                               "Verify=Yes\nReset=dtr\nResetMs=20\nResetInvert=Yes\n"
                               "JoinRecords=Yes\n";
    const Case cases[] = {
        {"deleted, Browse", true, true, true, held},
        {"deleted, Configure", true, true, false,
         "[Sorbel]\nFile=/boards/a.hex\nPort=/dev/ttyUSB1\nBaud=115200\nMassErase=No\n"
         "Program=No\nVerify=Yes\nAutorun=No\nReset=dtr\nResetMs=20\nResetInvert=Yes\n"
         "JoinRecords=Yes\n"},
        {"still there, Browse", true, false, true,
         "[Sorbel]\nFile=/boards/new.hex\nPort=/dev/ttyUSB1\nBaud=115200\nVerify=Yes\n"
         "Reset=dtr\nResetMs=20\nResetInvert=Yes\nJoinRecords=Yes\n"},
        {"never there, Browse", false, false, true, "[Sorbel]\nFile=/boards/new.hex\n"},
    };
    for (const auto& c : cases) {
        TempFolder folder;
        const auto file = folder.file("sorbel.ini");
        if (c.present)
            writeText(file, stored);
        SettingsStore store;
        store.locateSettingsFile(folder.path() + "/", "");
        store.loadSettings();
        if (c.deleted) {
            ASSERT_TRUE(std::filesystem::remove(file));
        }
        if (c.browse) {
            EXPECT_EQ(store.saveHexFile("/boards/new.hex"), "") << c.what;
        } else {
            DownloadSettings chosen = store.snapshot();
            chosen.massErase = false;
            chosen.program = false;
            EXPECT_EQ(store.saveConfiguration(chosen), "") << c.what;
        }
        // A file made again, or for the first time, ends its lines as the platform's do.
        EXPECT_EQ(readText(file),
                  c.present && !c.deleted ? c.expected : test::newFileText(c.expected))
            << c.what;
    }

    // Deleted again after the save that brought it back: the next save restores it again.
    TempFolder folder;
    const auto file = folder.file("sorbel.ini");
    SettingsStore store;
    store.locateSettingsFile(folder.path() + "/", "");
    store.loadSettings();
    DownloadSettings chosen = store.snapshot();
    chosen.port = "COM3";
    ASSERT_EQ(store.saveConfiguration(chosen), "");
    ASSERT_TRUE(std::filesystem::remove(file));
    ASSERT_EQ(store.saveHexFile("/boards/b.hex"), "");
    EXPECT_NE(readText(file).find(test::newFileText("File=/boards/b.hex\nPort=COM3\nBaud=9600\n")),
              std::string::npos)
        << readText(file);
}

// What the load found of the file, for the window's line about defaults.
TEST(LoadSettings, TellsWhatItFoundOfTheFile) {
    TempFolder folder;
    writeText(folder.file("other.ini"), "[Elsewhere]\nPort=COM2\n");
    writeText(folder.file("good.ini"), "[Sorbel]\nPort=COM2\n");
    std::filesystem::create_directory(folder.file("dir.ini"));
    const struct {
        std::string name;
        ProfileFileState state;
        const char* fault;
    } cases[] = {
        {"absent", ProfileFileState::missing, "not found"},
        {"other", ProfileFileState::noSection, "has no [Sorbel] section"},
        {"good", ProfileFileState::usable, ""},
        {"dir", ProfileFileState::unusable, "not a regular file (a folder)"},
    };
    for (const auto& c : cases) {
        SettingsStore store;
        store.locateSettingsFile(folder.path() + "/", folder.file(c.name));
        store.loadSettings();
        EXPECT_EQ(store.loadedFileCheck().state, c.state) << c.name;
        EXPECT_EQ(store.loadedFileCheck().fault, c.fault) << c.name;
        EXPECT_TRUE(store.fileNamed());
    }
    SettingsStore unnamed;
    unnamed.locateSettingsFile(folder.path() + "/", "");
    EXPECT_FALSE(unnamed.fileNamed());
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
    a.baud = 19200;
    DownloadSettings b = a;
    b.port = "/dev/ttyUSB0";
    b.baud = 115200;

    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!stop) {
            const auto s = store.snapshot();
            const bool isA = s.port == a.port && s.baud == a.baud;
            const bool isB = s.port == b.port && s.baud == b.baud;
            const bool isStart = s.port == "COM1" && s.baud == 9600;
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
