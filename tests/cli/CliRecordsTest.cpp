// The pieces behind --json and --log: the SHA-256 that names the file, the JSON string
// escaping that keeps every line valid whatever the target sends, and the log's one-write
// lines that two processes can append to at once without interleaving.
#include "cli/JsonText.h"
#include "system/Sha256.h"
#include "cli/TraceLog.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace sorbel::cli {
namespace {

class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/sorbel-records-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    std::string dir_;
};

std::string writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

// Known digests, one of them larger than a read block, and a file that is not there.
TEST_F(TempDir, FileDigests) {
    std::string large;
    for (int i = 0; i < 200000; ++i)
        large += static_cast<char>(i * 7);
    const std::pair<std::string, std::string> known[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& [bytes, hex] : known) {
        std::string digest;
        std::string error;
        ASSERT_TRUE(sha256File(writeFile(dir_ + "/f.hex", bytes), digest, error)) << error;
        EXPECT_EQ(digest, hex) << bytes.size() << " bytes";
    }
    std::string digest;
    std::string error;
    EXPECT_FALSE(sha256File(dir_ + "/absent.hex", digest, error));
    EXPECT_EQ(error, dir_ + "/absent.hex: No such file or directory");
}

// The text reaches the JSON library as UTF-8: every byte that is not part of a well-formed
// sequence stands for the code point of its value, so the meaning of a target's text is kept
// and the line stays valid JSON.
TEST(JsonString, EscapesWhatJsonForbidsAndKeepsEveryByteThatIsNotUtf8) {
    const std::pair<std::string, std::string> cases[] = {
        {"QZKV5160  V3Y received.", R"("QZKV5160  V3Y received.")"},
        {"a\"b\\c/d", R"("a\"b\\c/d")"},
        {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
        {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
         "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
        {"\xE9t\xE9", "\"\xC3\xA9t\xC3\xA9\""},                       // Latin-1 bytes
        {"\xE2\x82", "\"\xC3\xA2\xC2\x82\""},                         // a cut sequence
        {"\x80\xBF", "\"\xC2\x80\xC2\xBF\""},                         // stray continuations
        {"\xC0\xAF", "\"\xC3\x80\xC2\xAF\""},                         // overlong '/'
        {"\xED\xA0\x80", "\"\xC3\xAD\xC2\xA0\xC2\x80\""},             // a surrogate
        {"\xF4\x90\x80\x80", "\"\xC3\xB4\xC2\x90\xC2\x80\xC2\x80\""}, // beyond U+10FFFF
        {"\xFF\xC3\xA9", "\"\xC3\xBF\xC3\xA9\""},                     // good after bad
    };
    for (const auto& [bytes, json] : cases) {
        EXPECT_EQ(jsonString(bytes), json);
        EXPECT_EQ(Json::parse(jsonString(bytes)).get<std::string>(), utf8Text(bytes));
    }
}

// Two processes append long lines to one log at once: every line comes out whole.
TEST_F(TempDir, LinesOfTwoProcessesNeverInterleave) {
    const std::string path = dir_ + "/trace.log";
    constexpr int linesEach = 3000;
    pid_t children[2] = {};
    for (int c = 0; c < 2; ++c) {
        children[c] = ::fork();
        ASSERT_GE(children[c], 0);
        if (children[c] == 0) {
            TraceLog log;
            std::string error;
            if (!log.open(path, error))
                ::_exit(10);
            for (int i = 0; i < linesEach; ++i) {
                const std::string line =
                    std::to_string(c) + ":" + std::to_string(i) + ":" +
                    std::string(static_cast<std::size_t>(100 + i % 900), c == 0 ? 'a' : 'b');
                if (!log.append(line, error))
                    ::_exit(11);
            }
            ::_exit(0);
        }
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    std::ifstream in(path);
    int counts[2] = {};
    int next[2] = {};
    for (std::string line; std::getline(in, line);) {
        const auto first = line.find(':');
        const auto second = line.find(':', first + 1);
        ASSERT_NE(second, std::string::npos) << line.substr(0, 40);
        const int c = std::stoi(line.substr(0, first));
        const int i = std::stoi(line.substr(first + 1, second - first - 1));
        ASSERT_TRUE(c == 0 || c == 1);
        EXPECT_EQ(i, next[c]++) << "lines of one process out of order";
        EXPECT_EQ(line.substr(second + 1),
                  std::string(static_cast<std::size_t>(100 + i % 900), c == 0 ? 'a' : 'b'));
        ++counts[c];
    }
    EXPECT_EQ(counts[0], linesEach);
    EXPECT_EQ(counts[1], linesEach);
}

TEST_F(TempDir, LogThatCannotBeOpenedOrWritten) {
    TraceLog log;
    std::string error;
    EXPECT_FALSE(log.open(dir_ + "/missing/trace.log", error));
    EXPECT_EQ(error, dir_ + "/missing/trace.log: cannot open it for appending (No such file or "
                            "directory)");
    EXPECT_FALSE(log.open(dir_, error));
    EXPECT_FALSE(log.open("/dev/null", error));
    EXPECT_EQ(error, "/dev/null: not a regular file");

    // A full disk, as a file-size limit gives it: the line is refused, not cut silently.
    const std::string path = dir_ + "/trace.log";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        TraceLog full;
        std::string reason;
        if (!full.open(path, reason) || !full.append("first", reason))
            ::_exit(10);
        const rlimit limit{10, 10};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        const bool written = full.append(std::string(100, 'x'), reason);
        ::_exit(!written && reason.starts_with(path + ": ") ? 0 : 11);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(TraceLog, TimestampIsUtcIso8601) {
    const std::string stamp = utcTimestamp();
    ASSERT_EQ(stamp.size(), 24u) << stamp;
    EXPECT_EQ(stamp[4], '-');
    EXPECT_EQ(stamp[10], 'T');
    EXPECT_EQ(stamp[19], '.');
    EXPECT_EQ(stamp.back(), 'Z');
    EXPECT_FALSE(hostName().empty());
}

} // namespace
} // namespace sorbel::cli
