// Reading and saving a settings file costs memory in proportion to the file: the peak
// resident set stays below three times the file's size plus a few MB, up to the size cap,
// for the files that cost most per byte (blank lines, long comments).
//
// Each measurement runs in a fresh process (this executable again, with only the probe case
// selected), so that the peak (VmHWM) belongs to the reading alone.
#include "settings/DownloadSettings.h"
#include "settings/IniFile.h"

#include "TempFolder.h"

#include <gtest/gtest.h>

#include <ostream>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace sorbel {
namespace {

using test::TempFolder;

constexpr const char* probeVariable = "SORBEL_INI_MEMORY_PROBE";
// The reader's cap is 64 MiB; the files stay just below it.
constexpr std::size_t largeFileSize = 64 * 1024 * 1024 - 4096;
// What the process holds besides the file (program, libraries, stacks).
constexpr long fixedAllowanceKiB = 8 * 1024;
constexpr auto probeLimit = std::chrono::seconds(50);

// A field of /proc/self/status in KiB, or -1.
long statusKiB(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string head = std::string(field) + ":";
    while (std::getline(status, line)) {
        if (line.starts_with(head))
            return std::strtol(line.c_str() + head.size(), nullptr, 10);
    }
    return -1;
}

// The probe, run only in the child: loads the settings as the programs do, saves one key as
// the configuration dialog does, and prints the peak resident set.
TEST(IniFileMemoryProbe, LoadAndSave) {
    const char* base = std::getenv(probeVariable);
    if (base == nullptr)
        GTEST_SKIP() << "runs as the child of IniFileMemory cases";
    SettingsStore store;
    store.locateSettingsFile("/nonexistent/", base);
    store.loadSettings();
    const DownloadSettings loaded = store.snapshot();
    ASSERT_EQ(loaded.port, "/dev/ttyUSB7");
    ASSERT_TRUE(loaded.verify);
    ASSERT_TRUE(writeProfileString(loaded.settingsFile, settingsSection, "Baud", "57600"));
    ASSERT_EQ(readProfileString(loaded.settingsFile, settingsSection, "Baud", ""), "57600");
    std::printf("VmHWM %ld\n", statusKiB("VmHWM"));
}

// Runs the probe on the settings file base + ".ini"; returns its peak in KiB, or -1.
long probePeakKiB(const std::string& base) {
    const std::string self = "/proc/self/exe";
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::string filter = "--gtest_filter=IniFileMemoryProbe.LoadAndSave";
    std::string variable = std::string(probeVariable) + "=" + base;
    std::vector<char*> argv = {const_cast<char*>(self.c_str()), filter.data(), nullptr};
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e)
        envp.push_back(*e);
    envp.push_back(variable.data());
    envp.push_back(nullptr);
    pid_t child = -1;
    const int spawned =
        ::posix_spawn(&child, self.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(out[0]);
        return -1;
    }
    std::string text;
    char buffer[4096];
    ssize_t got = 0;
    const auto deadline = std::chrono::steady_clock::now() + probeLimit;
    ::fcntl(out[0], F_SETFL, O_NONBLOCK);
    int status = 0;
    for (;;) {
        while ((got = ::read(out[0], buffer, sizeof buffer)) > 0)
            text.append(buffer, static_cast<std::size_t>(got));
        if (::waitpid(child, &status, WNOHANG) == child)
            break;
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            ADD_FAILURE() << "the probe did not end within its limit";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    while ((got = ::read(out[0], buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(got));
    ::close(out[0]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
    const auto at = text.find("VmHWM ");
    return at == std::string::npos ? -1 : std::strtol(text.c_str() + at + 6, nullptr, 10);
}

// Writes a settings file of `size` bytes: filler lines from `line`, then the section.
void writeLargeSettings(const std::string& path, const std::string& line, std::size_t size) {
    const std::string tail = "[Sorbel]\nPort=/dev/ttyUSB7\nVerify=Yes\n";
    std::ofstream out(path, std::ios::binary);
    std::size_t written = 0;
    while (written + line.size() + tail.size() <= size) {
        out << line;
        written += line.size();
    }
    out << std::string(size - written - tail.size(), '\n') << tail;
}

struct MemoryCase {
    const char* name;
    std::string line; // the filler, repeated up to the file's size
};

// The case's name where GoogleTest prints the parameter.
void PrintTo(const MemoryCase& c, std::ostream* out) {
    *out << c.name;
}

class IniFileMemory : public testing::TestWithParam<MemoryCase> {};

TEST_P(IniFileMemory, PeakStaysBelowThreeTimesTheFileSize) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's shadow memory and quarantine count in the resident set";
#endif
    TempFolder folder;
    const std::string base = folder.file("large");
    writeLargeSettings(base + ".ini", GetParam().line, largeFileSize);
    const long peakKiB = probePeakKiB(base);
    ASSERT_GT(peakKiB, 0);
    const long boundKiB = static_cast<long>(3 * largeFileSize / 1024) + fixedAllowanceKiB;
    EXPECT_LT(peakKiB, boundKiB) << "peak " << peakKiB << " KiB for a file of "
                                 << largeFileSize / 1024 << " KiB";
    std::printf("peak resident set %ld KiB for a %zu KiB file of %s (%.2f x)\n", peakKiB,
                largeFileSize / 1024, GetParam().name,
                static_cast<double>(peakKiB) * 1024 / static_cast<double>(largeFileSize));
}

INSTANTIATE_TEST_SUITE_P(
    Files, IniFileMemory,
    testing::Values(MemoryCase{"BlankLines", "\n"}, MemoryCase{"CrLfBlankLines", "\r\n"},
                    MemoryCase{"ShortComments", ";\n"},
                    MemoryCase{"LongComments", "; " + std::string(1024 * 1024, 'c') + "\n"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace sorbel
