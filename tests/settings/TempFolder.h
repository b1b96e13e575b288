// TempFolder: a fresh folder under the system's temporary folder for one test, removed with
// everything in it when the test ends; plus small file helpers the settings tests share.
#pragma once

#include "system/Files.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

namespace sorbel::test {

// A new folder under the system's temporary folder, named prefix and a random number; its
// path with '/' separators, "" when none could be made.
inline std::string makeTempFolder(const std::string& prefix) {
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const auto candidate =
            std::filesystem::temp_directory_path() / (prefix + std::to_string(random()));
        std::error_code error;
        if (std::filesystem::create_directory(candidate, error))
            return candidate.generic_string();
    }
    return {};
}

class TempFolder {
public:
    TempFolder() : path_(makeTempFolder("sorbel-")) {}
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    std::string file(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Runs a test body in another working directory and comes back.
class WorkingDirectory {
public:
    explicit WorkingDirectory(const std::string& path) : old_(std::filesystem::current_path()) {
        std::filesystem::current_path(path);
    }
    ~WorkingDirectory() { std::filesystem::current_path(old_); }

private:
    std::filesystem::path old_;
};

inline void writeText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// A text with "\n" line endings as this program writes it into a file it makes: the
// platform's line endings ("\r\n" on Windows).
inline std::string newFileText(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c == '\n')
            out.append(files::newFileLineEnding());
        else
            out += c;
    }
    return out;
}

inline std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace sorbel::test
