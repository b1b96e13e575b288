// The HEX reader on what only POSIX has: a FIFO or a device in the file's place is refused
// without blocking.
#include "loader/HexFile.h"

#include "../settings/TempFolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>

#include <sys/stat.h>

namespace sorbel {

std::pair<std::string, std::string> unreadableSpecialFile() {
    return {"/dev/null", "it is not a regular file (a device), not a HEX file"};
}

namespace {

TEST(HexFilePosix, FifoIsRefusedWithoutBlocking) {
    test::TempFolder folder;
    const std::string fifo = folder.file("fifo.hex");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    HexFile file = openHexFile(fifo);
    EXPECT_TRUE(file.failed());
    EXPECT_EQ(file.openFailure(), "it is not a regular file (a FIFO), not a HEX file");
}

} // namespace
} // namespace sorbel
