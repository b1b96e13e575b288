// The INI layer on what only POSIX has: a FIFO in the file's place, a file's mode and a
// symbolic link to it, a read-only folder, a read-only settings file.
#include "settings/DownloadSettings.h"
#include "settings/IniFile.h"

#include "TempFolder.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>

namespace sorbel {
namespace {

using test::readText;
using test::TempFolder;
using test::writeText;

TEST(ProfileReadFile, FifoAtThePathDoesNotBlock) {
    TempFolder folder;
    const auto path = folder.file("fifo.ini");
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    EXPECT_EQ(readProfileString(path, "Sorbel", "Port", "COM1"), "COM1");
    EXPECT_FALSE(writeProfileString(path, "Sorbel", "Port", "COM3"));
}

TEST(ProfileWriteFile, KeepsTheFilesModeAndFollowsASymbolicLink) {
    TempFolder folder;
    const auto real = folder.file("real.ini");
    const auto link = folder.file("link.ini");
    writeText(real, "[Sorbel]\nPort=COM1\n");
    ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
    ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);

    ASSERT_TRUE(writeProfileString(link, "Sorbel", "Port", "COM3"));

    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(readText(real), "[Sorbel]\nPort=COM3\n");
    struct stat info {};
    ASSERT_EQ(::stat(real.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
}

TEST(ProfileWriteFile, ReadOnlyFolderKeepsTheOldFile) {
    if (::geteuid() == 0)
        GTEST_SKIP() << "root writes into read-only folders";
    TempFolder folder;
    const auto path = folder.file("s.ini");
    writeText(path, "[Sorbel]\nPort=COM1\n");
    ASSERT_EQ(::chmod(folder.path().c_str(), 0555), 0);
    EXPECT_FALSE(writeProfileString(path, "Sorbel", "Port", "COM3"));
    ::chmod(folder.path().c_str(), 0755);
    EXPECT_EQ(readText(path), "[Sorbel]\nPort=COM1\n");
}

// A file the operator made read-only is not replaced behind their back.
TEST(SaveSettings, AReadOnlyFileIsNotReplaced) {
    if (::geteuid() == 0)
        GTEST_SKIP() << "root may write into read-only files";
    TempFolder folder;
    const auto file = folder.file("sorbel.ini");
    writeText(file, "[Sorbel]\nPort=COM2\n");
    ASSERT_EQ(::chmod(file.c_str(), 0444), 0);
    SettingsStore store;
    store.locateSettingsFile(folder.path() + "/", "");
    store.loadSettings();
    EXPECT_EQ(store.saveHexFile("/new.hex"), "Permission denied");
    EXPECT_EQ(readText(file), "[Sorbel]\nPort=COM2\n");
    EXPECT_EQ(store.snapshot().hexFile, "/new.hex");
}

// A save that cannot be written says why, in the system's words; one that can says nothing.
TEST(SaveSettings, AFailedWriteGivesTheSystemsReason) {
    TempFolder folder;
    SettingsStore store;
    store.locateSettingsFile(folder.path() + "/", folder.file("missing/board"));
    store.loadSettings();
    EXPECT_EQ(store.saveHexFile("/new.hex"), "No such file or directory");
    EXPECT_EQ(store.saveConfiguration(store.snapshot()), "No such file or directory");

    // A file in the way of the folder.
    writeText(folder.file("plain"), "x");
    SettingsStore blocked;
    blocked.locateSettingsFile(folder.path() + "/", folder.file("plain/board"));
    blocked.loadSettings();
    EXPECT_EQ(blocked.saveHexFile("/new.hex"), "Not a directory");

    SettingsStore fine;
    fine.locateSettingsFile(folder.path() + "/", folder.file("board"));
    fine.loadSettings();
    EXPECT_EQ(fine.saveHexFile("/new.hex"), "");
    EXPECT_EQ(fine.saveConfiguration(fine.snapshot()), "");
}

} // namespace
} // namespace sorbel
