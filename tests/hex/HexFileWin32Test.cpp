// The HEX reader on Windows: a device name in the file's place is refused, not read, and a
// file another program holds open without sharing is named so.
#include "loader/HexFile.h"

#include "../settings/TempFolder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <utility>

#include <windows.h>

namespace sorbel {

std::pair<std::string, std::string> unreadableSpecialFile() {
    return {"NUL", "it is not a regular file (a device), not a HEX file"};
}

namespace {

TEST(HexFileWin32, FileHeldOpenWithoutSharingNamesTheOtherProgram) {
    test::TempFolder folder;
    const std::string path = folder.file("held.hex");
    std::ofstream(path) << ":00000001FF\n";
    // What an editor or another programmer does: the file open, no sharing at all.
    const std::wstring wide(path.begin(), path.end());
    HANDLE holder = ::CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    HexFile held = openHexFile(path);
    EXPECT_TRUE(held.failed());
    EXPECT_EQ(held.openFailure(), "another program holds it open; close it there and try again");
    closeHexFile(held);
    ::CloseHandle(holder);
    HexFile free = openHexFile(path);
    EXPECT_FALSE(free.failed());
    closeHexFile(free);
}

} // namespace
} // namespace sorbel
