// The gate shared by the ports of one run: closed for good by a lost record, or by a change
// of the file pinned for the line; the message about the file is given once, whichever port
// asks first.
#include "cli/LineGate.h"

#include "system/Sha256.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

namespace sorbel::cli::test {
namespace {

namespace fs = std::filesystem;

class LineGateFile : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "sorbel-gate-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        path_ = (dir_ / "fw.hex").string();
        write(":00000001FF\n");
        std::string error;
        ASSERT_TRUE(sha256File(path_, digest_, error)) << error;
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    void write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }

    LineGate gateSaying() {
        return LineGate([this](const std::string& text) {
            std::lock_guard lock(mutex_);
            said_.push_back(text);
        });
    }

    fs::path dir_;
    std::string path_;
    std::string digest_;
    std::mutex mutex_;
    std::vector<std::string> said_;
};

TEST(LineGate, LostRecordClosesItForEveryone) {
    LineGate gate;
    EXPECT_TRUE(gate.mayBeginBoard());
    gate.markRecordLost();
    EXPECT_TRUE(gate.recordLost());
    EXPECT_FALSE(gate.mayBeginBoard());
    EXPECT_FALSE(gate.mayBeginBoard());
    EXPECT_EQ(gate.exitStatus(), 0); // the reporters give the lost record's status
}

// Rewritten with the same bytes the file is still the one pinned; other bytes of the same
// length are not, and the gate stays closed even when the old bytes come back.
TEST_F(LineGateFile, ChangedContentClosesItOnceAndForGood) {
    LineGate gate = gateSaying();
    gate.pinFile(path_, "fw.hex", digest_);
    EXPECT_TRUE(gate.mayBeginBoard());
    write(":00000001FF\n");
    EXPECT_TRUE(gate.mayBeginBoard());
    write(":00000001EE\n");
    EXPECT_FALSE(gate.mayBeginBoard());
    write(":00000001FF\n");
    EXPECT_FALSE(gate.mayBeginBoard());
    EXPECT_TRUE(gate.fileChanged());
    EXPECT_EQ(gate.exitStatus(), 4);
    EXPECT_EQ(said_, std::vector<std::string>{
                         "fw.hex changed since the line started; restart to program the new file"});
}

TEST_F(LineGateFile, RemovedFileCountsAsChanged) {
    LineGate gate = gateSaying();
    gate.pinFile(path_, path_, digest_);
    fs::remove(path_);
    EXPECT_FALSE(gate.mayBeginBoard());
    EXPECT_EQ(said_.size(), 1u);
}

// Ports asking at once: one message, every answer no.
TEST_F(LineGateFile, ManyPortsAtOnceGetOneMessage) {
    LineGate gate = gateSaying();
    gate.pinFile(path_, "fw.hex", digest_);
    write("changed\n");
    std::atomic<int> yes{0};
    std::vector<std::thread> ports;
    for (int i = 0; i < 8; ++i)
        ports.emplace_back([&] {
            for (int n = 0; n < 50; ++n)
                yes += gate.mayBeginBoard() ? 1 : 0;
        });
    for (auto& port : ports)
        port.join();
    EXPECT_EQ(yes.load(), 0);
    EXPECT_EQ(said_.size(), 1u);
}

} // namespace
} // namespace sorbel::cli::test
