// ConsoleIo on Windows; the contract is in ConsoleIo.h.
//
// Standard input may be a console, a pipe or a file, and only a pipe can be asked whether
// bytes are waiting; a reader thread of its own therefore reads it and hands what it read
// over through a queue, so that the controlling thread never blocks on the operator.
#include "cli/ConsoleIo.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <windows.h>

#include <io.h>
#include <shellapi.h>

namespace sorbel::cli {

namespace {

std::string narrow(const wchar_t* text) {
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1) {
        return {};
    }
    std::string out(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
    out.pop_back(); // the terminating zero
    return out;
}

HANDLE handleOf(std::FILE* stream) {
    return reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(stream)));
}

bool isConsole(HANDLE handle) {
    DWORD mode = 0;
    return handle != INVALID_HANDLE_VALUE && ::GetConsoleMode(handle, &mode) != 0;
}

// What the reader thread has read and not yet handed over.
class InputQueue {
public:
    static InputQueue& instance() {
        // Never destroyed: the reader thread may still block in ReadFile at exit.
        static InputQueue* queue = new InputQueue;
        return *queue;
    }

    long take(char* buffer, std::size_t size, std::chrono::milliseconds wait) {
        std::unique_lock lock(mutex_);
        if (!started_) {
            started_ = true;
            std::thread([this] { readLoop(); }).detach();
        }
        changed_.wait_for(lock, wait, [this] { return !bytes_.empty() || ended_; });
        if (bytes_.empty()) {
            return ended_ ? -1 : 0;
        }
        std::size_t n = 0;
        while (n < size && !bytes_.empty()) {
            buffer[n++] = bytes_.front();
            bytes_.pop_front();
        }
        return static_cast<long>(n);
    }

private:
    void readLoop() {
        HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
        char chunk[256];
        for (;;) {
            DWORD n = 0;
            const bool ok = input != nullptr && input != INVALID_HANDLE_VALUE &&
                            ::ReadFile(input, chunk, sizeof chunk, &n, nullptr) != 0;
            std::lock_guard lock(mutex_);
            // Ctrl-Z at the start of a console line reads as the end of the input.
            const bool endMark = n == 3 && chunk[0] == 0x1A;
            if (!ok || n == 0 || endMark) {
                ended_ = true;
                changed_.notify_all();
                return;
            }
            bytes_.insert(bytes_.end(), chunk, chunk + n);
            changed_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<char> bytes_;
    bool started_ = false;
    bool ended_ = false;
};

} // namespace

std::vector<std::string> commandLineArguments(int argc, char** argv) {
    int count = 0;
    wchar_t** words = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (words == nullptr) {
        return std::vector<std::string>(argv + 1, argv + argc);
    }
    std::vector<std::string> arguments;
    for (int i = 1; i < count; ++i) {
        arguments.push_back(narrow(words[i]));
    }
    ::LocalFree(words);
    return arguments;
}

void prepareConsole() {
    ::SetConsoleOutputCP(CP_UTF8);
    for (const DWORD which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
        HANDLE handle = ::GetStdHandle(which);
        DWORD mode = 0;
        if (isConsole(handle) && ::GetConsoleMode(handle, &mode)) {
            // Refused by consoles older than Windows 10, which then get no bars.
            ::SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
        }
    }
}

bool isTerminal(std::FILE* stream) {
    DWORD mode = 0;
    return ::GetConsoleMode(handleOf(stream), &mode) != 0 &&
           (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

std::size_t terminalColumns(std::FILE* stream) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!::GetConsoleScreenBufferInfo(handleOf(stream), &info)) {
        return 0;
    }
    const int columns = info.srWindow.Right - info.srWindow.Left + 1;
    return columns > 0 ? static_cast<std::size_t>(columns) : 0;
}

long readOperatorInput(char* buffer, std::size_t size, std::chrono::milliseconds wait) {
    return InputQueue::instance().take(buffer, size, wait);
}

} // namespace sorbel::cli
