// The sorbel-target program as a child process of a test, and its packet log.
#include "TargetProcess.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace sorbel::cli::test {

namespace {

using namespace std::chrono_literals;

const char* const timeoutProgram = "/usr/bin/timeout";
constexpr auto portWait = 10s;
constexpr auto killGrace = 30s;

} // namespace

TargetProcess::TargetProcess(std::vector<std::string> arguments, std::string logPath,
                             std::chrono::seconds limit)
    : logPath_(std::move(logPath)) {
    ChildOptions options;
    options.program = timeoutProgram;
    // The program's own limit; the harness's, a little later, ends timeout itself. timeout
    // arms its kill-after grace on any signal it passes on, so stop()'s SIGTERM starts it too:
    // it must outlast a slow exit on a loaded machine, while a target that ignores SIGTERM
    // still ends well within the test's own limit. In the foreground timeout hands the
    // target stop()'s one SIGTERM as a plain kill would, instead of SIGTERM and SIGCONT twice
    // (to the target and to its own process group).
    options.arguments = {"--foreground", "--kill-after=" + std::to_string(killGrace.count()),
                         std::to_string(limit.count()), SORBEL_TARGET_PROGRAM};
    // Under the address sanitizer the target's leak check at exit is left out: twice, on a
    // loaded machine, a target that had written its report hung in its exit until killed.
    // The simulated target's code is leak-checked in its own tests (tests/sim), in-process.
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    options.extraEnvironment = {"ASAN_OPTIONS=" + std::string(sanitizer ? sanitizer : "") +
                                (sanitizer && *sanitizer ? ":" : "") + "detect_leaks=0"};
    options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
    options.arguments.insert(options.arguments.end(), {"--log", logPath_});
    options.limit = limit + killGrace + 5s;
    options.signal = SIGTERM;
    options.signalWhen = [this](const std::string& out, const std::string&) {
        {
            std::lock_guard lock(mutex_);
            const auto end = out.find('\n');
            if (port_.empty() && end != std::string::npos) {
                port_ = out.substr(0, end);
                changed_.notify_all();
            }
        }
        return stopWanted_.load();
    };
    thread_ = std::thread([this, options] {
        ChildResult result = runChild(options);
        std::lock_guard lock(mutex_);
        result_ = std::move(result);
        ended_ = true;
        changed_.notify_all();
    });
}

TargetProcess::~TargetProcess() {
    stop();
}

std::string TargetProcess::port() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, portWait, [this] { return !port_.empty() || ended_; });
    return port_;
}

ChildResult TargetProcess::stop() {
    stopWanted_ = true;
    if (thread_.joinable())
        thread_.join();
    std::lock_guard lock(mutex_);
    return result_;
}

std::vector<LoggedPacket> readPacketLog(const std::string& path) {
    std::vector<LoggedPacket> packets;
    std::ifstream in(path);
    EXPECT_TRUE(in.is_open()) << "no packet log " << path;
    std::string line;
    while (std::getline(in, line)) {
        // "    5 W 0x00000010  16 11 12 ... checksum ok answer 06"
        std::istringstream words(line);
        LoggedPacket p;
        std::string address;
        std::size_t length = 0;
        words >> p.number >> p.command >> address >> length;
        if (!words || address.rfind("0x", 0) != 0) {
            ADD_FAILURE() << "packet log " << path << ": cannot read " << line;
            return packets;
        }
        p.address = static_cast<std::uint32_t>(std::stoul(address, nullptr, 16));
        for (std::size_t i = 0; i < length; ++i) {
            std::string byte;
            words >> byte;
            p.data.push_back(static_cast<std::uint8_t>(std::stoul(byte, nullptr, 16)));
        }
        std::string word, state, answerWord, answer;
        words >> word >> state >> answerWord >> answer;
        if (!words || word != "checksum" || answerWord != "answer") {
            ADD_FAILURE() << "packet log " << path << ": cannot read " << line;
            return packets;
        }
        p.checksumOk = state == "ok";
        p.answer = answer == "none" ? -1 : static_cast<int>(std::stoul(answer, nullptr, 16));
        packets.push_back(std::move(p));
    }
    return packets;
}

std::vector<std::vector<LoggedPacket>> packetsByBoard(const std::vector<LoggedPacket>& packets) {
    std::vector<std::vector<LoggedPacket>> boards;
    for (const LoggedPacket& p : packets) {
        if (boards.empty() || (p.command == 'E' && boards.back().back().command != 'E'))
            boards.emplace_back();
        boards.back().push_back(p);
    }
    return boards;
}

std::vector<std::uint8_t> flashOf(const std::vector<LoggedPacket>& boardPackets) {
    std::vector<std::uint8_t> flash(0x10000, 0xFF);
    for (const LoggedPacket& p : boardPackets) {
        if (p.command != 'W' || p.answer != 0x06)
            continue;
        for (std::size_t i = 0; i < p.data.size() && p.address + i < flash.size(); ++i)
            flash[p.address + i] &= p.data[i];
    }
    return flash;
}

std::string commandLetters(const std::vector<LoggedPacket>& boardPackets) {
    std::string letters;
    for (const LoggedPacket& p : boardPackets)
        letters += p.command;
    return letters;
}

} // namespace sorbel::cli::test
