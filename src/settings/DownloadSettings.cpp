// SettingsStore: the settings record in memory and in its INI file.
//
// Memory is the truth for the running program: a save changes memory first and then writes
// the file, and a write that fails (read-only folder, full disk) is not reported. Saves are
// serialised by saveMutex_ so that the file is written in the order the memory changed;
// mutex_ guards the record itself and is never held across disk work, so a reader on the
// worker thread never waits for an fsync.
#include "settings/DownloadSettings.h"

#include "settings/IniFile.h"
#include "system/Files.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <system_error>

namespace sorbel {

namespace fs = std::filesystem;

namespace {

struct KeyDefault {
    const char* key;
    std::string DownloadSettings::*member;
    const char* fallback;
};

// The keys written by saveConfiguration, in the order they are read and written.
constexpr KeyDefault configurationKeys[] = {
    {"Port", &DownloadSettings::port, "COM1"},
    {"Baud", &DownloadSettings::baud, "9600"},
    {"MassErase", &DownloadSettings::massErase, optionNo},
    {"Program", &DownloadSettings::program, optionYes},
    {"Verify", &DownloadSettings::verify, optionNo},
    {"Autorun", &DownloadSettings::autorun, optionNo},
};

// Read with the others but never written: the window has no control for them.
constexpr KeyDefault resetKeys[] = {
    {resetKey, &DownloadSettings::reset, "none"},
    {resetMsKey, &DownloadSettings::resetMs, "50"},
    {resetInvertKey, &DownloadSettings::resetInvert, optionNo},
};

constexpr std::span<const KeyDefault> readKeys[] = {configurationKeys, resetKeys};

constexpr const char* hexFileKey = "File";

std::string lowerCase(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return text;
}

// Creates the installed copy's settings folder (and its parents) when it is missing. A
// failure is left for the write to meet, which does not report it either.
void makeFolder(const std::string& folder) {
    if (folder.empty())
        return;
    std::error_code ignored;
    fs::create_directories(files::pathOf(folder), ignored);
}

} // namespace

bool resetPlanOf(const DownloadSettings& settings, ResetPlan& plan, std::string& error) {
    ResetPlan read;
    const std::string line = lowerCase(settings.reset);
    if (line == "none" || line.empty()) {
        read.line = ResetLine::none;
    } else if (line == "dtr") {
        read.line = ResetLine::dtr;
    } else if (line == "rts") {
        read.line = ResetLine::rts;
    } else {
        error = std::string(resetKey) + "=" + settings.reset + ": must be dtr, rts or none";
        return false;
    }
    const std::string& ms = settings.resetMs;
    long value = 0;
    bool digits = !ms.empty() && ms.size() <= 6;
    for (const char c : ms) {
        digits = digits && c >= '0' && c <= '9';
        if (digits)
            value = value * 10 + (c - '0');
    }
    if (!digits || value < 1 || value > longestResetPulse.count()) {
        error = std::string(resetMsKey) + "=" + ms +
                ": must be a whole number of milliseconds from 1 to " +
                std::to_string(longestResetPulse.count());
        return false;
    }
    read.pulse = std::chrono::milliseconds(value);
    const std::string invert = lowerCase(settings.resetInvert);
    if (invert != "yes" && invert != "no") {
        error = std::string(resetInvertKey) + "=" + settings.resetInvert + ": must be Yes or No";
        return false;
    }
    read.invert = invert == "yes";
    plan = read;
    return true;
}

const char* resetLineName(ResetLine line) {
    switch (line) {
    case ResetLine::dtr:
        return "DTR";
    case ResetLine::rts:
        return "RTS";
    case ResetLine::none:
        break;
    }
    return "none";
}

bool optionOn(const std::string& text) {
    const std::string yes = "yes";
    if (text.size() != yes.size())
        return false;
    for (std::size_t i = 0; i < yes.size(); ++i) {
        const char c = text[i];
        const char lower = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
        if (lower != yes[i])
            return false;
    }
    return true;
}

std::string executableDirectory() {
    return files::executableDirectory();
}

void SettingsStore::locateSettingsFile(const std::vector<std::string>& arguments) {
    std::string text;
    for (const auto& word : arguments) {
        if (&word != &arguments.front())
            text += ' ';
        text += word;
    }
    const std::string moduleDir = executableDirectory();
    locateSettingsFile(moduleDir, text, settingsPlaces(moduleDir));
}

void SettingsStore::locateSettingsFile(const std::string& moduleDir,
                                       const std::string& commandLineText) {
    locateSettingsFile(moduleDir, commandLineText, SettingsPlaces{});
}

void SettingsStore::locateSettingsFile(const std::string& moduleDir,
                                       const std::string& commandLineText,
                                       const SettingsPlaces& places) {
    std::string folder;
    std::string base = commandLineText;
    if (base.empty()) {
        if (places.installed) {
            folder = places.configHome + "/" + places.folder;
            base = folder + "/sorbel";
        } else {
            base = moduleDir + "sorbel";
        }
    }
    // Resolved once, now, so that reading and writing use the same file even if the working
    // directory changes later.
    if (!files::isAbsolutePath(base)) {
        std::string cwd = files::workingDirectory();
        if (!cwd.empty())
            base = (cwd.ends_with('/') ? cwd : cwd + "/") + base;
    }
    std::lock_guard lock(mutex_);
    settings_.moduleDir = moduleDir;
    settings_.settingsBase = base;
    settings_.settingsFile = base + ".ini";
    defaultHexFile_ = places.installed ? places.sampleFile : moduleDir + "sample.hex";
    folderToCreate_ = folder;
}

void SettingsStore::loadSettings() {
    DownloadSettings where;
    std::string defaultHexFile;
    {
        std::lock_guard lock(mutex_);
        where = settings_;
        defaultHexFile = defaultHexFile_;
    }
    DownloadSettings loaded = where;
    loaded.hexFile =
        readProfileString(where.settingsFile, settingsSection, hexFileKey, defaultHexFile);
    for (const auto keys : readKeys)
        for (const auto& entry : keys)
            loaded.*entry.member =
                readProfileString(where.settingsFile, settingsSection, entry.key, entry.fallback);
    std::lock_guard lock(mutex_);
    settings_.hexFile = loaded.hexFile;
    for (const auto keys : readKeys)
        for (const auto& entry : keys)
            settings_.*entry.member = loaded.*entry.member;
}

void SettingsStore::saveHexFile(const std::string& path) {
    std::lock_guard saving(saveMutex_);
    std::string file;
    std::string folder;
    {
        std::lock_guard lock(mutex_);
        settings_.hexFile = path;
        file = settings_.settingsFile;
        folder = folderToCreate_;
    }
    makeFolder(folder);
    (void)writeProfileString(file, settingsSection, hexFileKey, path);
}

void SettingsStore::saveConfiguration(const DownloadSettings& settings) {
    std::lock_guard saving(saveMutex_);
    std::string file;
    std::string folder;
    {
        std::lock_guard lock(mutex_);
        for (const auto& entry : configurationKeys)
            settings_.*entry.member = settings.*entry.member;
        file = settings_.settingsFile;
        folder = folderToCreate_;
    }
    makeFolder(folder);
    for (const auto& entry : configurationKeys)
        (void)writeProfileString(file, settingsSection, entry.key, settings.*entry.member);
}

DownloadSettings SettingsStore::snapshot() const {
    std::lock_guard lock(mutex_);
    return settings_;
}

} // namespace sorbel
