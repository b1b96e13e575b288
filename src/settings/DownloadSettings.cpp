// SettingsStore: the settings record in memory and in its INI file.
//
// Memory is the truth for the running program: a save changes memory first and then writes
// the file; a write that fails (read-only file or folder, full disk) keeps the memory and
// hands the system's reason to the caller. Saves are
// serialised by saveMutex_ so that the file is written in the order the memory changed;
// mutex_ guards the record itself and is never held across disk work, so a reader on the
// worker thread never waits for an fsync.
#include "settings/DownloadSettings.h"

#include "settings/IniFile.h"
#include "system/Files.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string_view>
#include <system_error>
#include <utility>

namespace sorbel {

namespace fs = std::filesystem;

namespace {

// The keys of the file that only this file names; the others are in the header.
constexpr const char* portKey = "Port";
constexpr const char* massEraseKey = "MassErase";
constexpr const char* programKey = "Program";
constexpr const char* verifyKey = "Verify";
constexpr const char* autorunKey = "Autorun";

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

long baudNumber(const std::string& text) {
    std::size_t i = 0;
    auto isBlank = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
    };
    while (i < text.size() && isBlank(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // Accumulated as a negative number so that LONG_MIN fits; saturates instead of
    // overflowing.
    long value = 0;
    constexpr long lowest = std::numeric_limits<long>::min();
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const long digit = text[i] - '0';
        if (value < (lowest + digit) / 10)
            value = lowest;
        else
            value = value * 10 - digit;
    }
    if (negative)
        return value;
    return value == lowest ? std::numeric_limits<long>::max() : -value;
}

bool parseBaud(const std::string& text, long& value, std::string& error) {
    const long baud = baudNumber(text);
    if (baud <= 0) {
        error = std::string(baudKey) + "=" + text + ": must be a positive number of baud";
        return false;
    }
    value = baud;
    return true;
}

bool parseResetLine(const std::string& text, ResetLine& value, std::string& error) {
    const std::string line = lowerCase(text);
    if (line == "none" || line.empty()) {
        value = ResetLine::none;
    } else if (line == "dtr") {
        value = ResetLine::dtr;
    } else if (line == "rts") {
        value = ResetLine::rts;
    } else {
        error = std::string(resetKey) + "=" + text + ": must be dtr, rts or none";
        return false;
    }
    return true;
}

bool parseResetPulse(const std::string& text, std::chrono::milliseconds& value,
                     std::string& error) {
    if (text.empty()) {
        value = defaultResetPulse;
        return true;
    }
    long number = 0;
    bool digits = text.size() <= 6;
    for (const char c : text) {
        digits = digits && c >= '0' && c <= '9';
        if (digits)
            number = number * 10 + (c - '0');
    }
    if (!digits || number < 1 || number > longestResetPulse.count()) {
        error = std::string(resetMsKey) + "=" + text +
                ": must be a whole number of milliseconds from 1 to " +
                std::to_string(longestResetPulse.count());
        return false;
    }
    value = std::chrono::milliseconds(number);
    return true;
}

bool parseResetInvert(const std::string& text, bool& value, std::string& error) {
    const std::string invert = lowerCase(text);
    if (!invert.empty() && invert != "yes" && invert != "no") {
        error = std::string(resetInvertKey) + "=" + text + ": must be Yes or No";
        return false;
    }
    value = invert == "yes";
    return true;
}

bool parseResetSequenceSetting(const std::string& text, ResetSequence& value, std::string& error) {
    if (text.empty()) {
        value = ResetSequence{};
        return true;
    }
    std::string cause;
    if (!parseResetSequence(text, value, cause)) {
        error = std::string(resetSequenceKey) + "=" + text + ": " + cause;
        return false;
    }
    return true;
}

ResetSequence resetSequenceOf(const DownloadSettings& settings) {
    if (!settings.resetSequence.empty())
        return settings.resetSequence;
    if (settings.reset.line == ResetLine::none)
        return {};
    return pulseSequence(settings.reset.line == ResetLine::dtr ? ModemLine::dtr : ModemLine::rts,
                         settings.reset.invert, settings.reset.pulse);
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
    // Shown in the platform's own separators, whatever the places were built with.
    base = files::nativeSeparators(base);
    std::lock_guard lock(mutex_);
    settings_.moduleDir = moduleDir;
    settings_.settingsBase = base;
    settings_.settingsFile = base + ".ini";
    defaultHexFile_ =
        files::nativeSeparators(places.installed ? places.sampleFile : moduleDir + "sample.hex");
    folderToCreate_ = folder;
    fileNamed_ = !commandLineText.empty();
}

namespace {

using KeyTexts = std::vector<std::pair<std::string, std::string>>;

// One key of the file: its name, its default text, where it is written, and how its text
// becomes its member of the record and back. The table below is every key the program reads,
// in the order it reads and writes them; load, both saves, the "every setting" save and the
// checks all go through it.
struct SettingField {
    enum Written {
        never,         // read only (the serial keys)
        whenGone,      // only into a file that has gone (every setting held)
        whenGoneIfSet, // the same, and only when it holds something
        byConfigure,   // by the window's Configure (and when the file has gone)
        byBrowse,      // by Browse (and when the file has gone)
    };
    const char* key;
    const char* fallback; // nullptr: the default HEX file of this copy
    Written written;
    // Sets the member from the text; false with "Key=value: must be ..." in error and the
    // member untouched for a text the key's rule refuses.
    bool (*parse)(const std::string& text, DownloadSettings& settings, std::string& error);
    std::string (*format)(const DownloadSettings& settings);
    // Copies the member from one record to another.
    void (*take)(DownloadSettings& to, const DownloadSettings& from);
};

// A key held as a plain text member.
template <auto member>
constexpr SettingField textField(const char* key, const char* fallback,
                                 SettingField::Written written) {
    return {key,
            fallback,
            written,
            [](const std::string& text, DownloadSettings& s, std::string&) {
                s.*member = text;
                return true;
            },
            [](const DownloadSettings& s) { return std::string(s.*member); },
            [](DownloadSettings& to, const DownloadSettings& from) { to.*member = from.*member; }};
}

// An option held as a bool: on for "yes" in any letter case, written "Yes" or "No".
template <auto member>
constexpr SettingField optionField(const char* key, const char* fallback,
                                   SettingField::Written written) {
    return {key,
            fallback,
            written,
            [](const std::string& text, DownloadSettings& s, std::string&) {
                s.*member = optionOn(text);
                return true;
            },
            [](const DownloadSettings& s) { return std::string(optionText(s.*member)); },
            [](DownloadSettings& to, const DownloadSettings& from) { to.*member = from.*member; }};
}

// A serial key: a text of NumberKeys, read only.
template <auto member> constexpr SettingField serialField(const char* key) {
    return {key,
            "",
            SettingField::never,
            [](const std::string& text, DownloadSettings& s, std::string&) {
                s.serials.*member = text;
                return true;
            },
            [](const DownloadSettings& s) { return s.serials.*member; },
            [](DownloadSettings& to, const DownloadSettings& from) {
                to.serials.*member = from.serials.*member;
            }};
}

const char* resetLineWord(ResetLine line) {
    return line == ResetLine::dtr ? "dtr" : line == ResetLine::rts ? "rts" : "none";
}

constexpr SettingField settingFields[] = {
    textField<&DownloadSettings::hexFile>(hexFileKey, nullptr, SettingField::byBrowse),
    textField<&DownloadSettings::port>(portKey, "COM1", SettingField::byConfigure),
    {baudKey, "9600", SettingField::byConfigure,
     [](const std::string& text, DownloadSettings& s, std::string& error) {
         return parseBaud(text, s.baud, error);
     },
     [](const DownloadSettings& s) { return std::to_string(s.baud); },
     [](DownloadSettings& to, const DownloadSettings& from) { to.baud = from.baud; }},
    optionField<&DownloadSettings::massErase>(massEraseKey, optionNo, SettingField::byConfigure),
    optionField<&DownloadSettings::program>(programKey, optionYes, SettingField::byConfigure),
    optionField<&DownloadSettings::verify>(verifyKey, optionNo, SettingField::byConfigure),
    optionField<&DownloadSettings::autorun>(autorunKey, optionNo, SettingField::byConfigure),
    {resetKey, "none", SettingField::whenGone,
     [](const std::string& text, DownloadSettings& s, std::string& error) {
         return parseResetLine(text, s.reset.line, error);
     },
     [](const DownloadSettings& s) { return std::string(resetLineWord(s.reset.line)); },
     [](DownloadSettings& to, const DownloadSettings& from) { to.reset.line = from.reset.line; }},
    {resetMsKey, "50", SettingField::whenGone,
     [](const std::string& text, DownloadSettings& s, std::string& error) {
         return parseResetPulse(text, s.reset.pulse, error);
     },
     [](const DownloadSettings& s) { return std::to_string(s.reset.pulse.count()); },
     [](DownloadSettings& to, const DownloadSettings& from) { to.reset.pulse = from.reset.pulse; }},
    {resetInvertKey, optionNo, SettingField::whenGone,
     [](const std::string& text, DownloadSettings& s, std::string& error) {
         return parseResetInvert(text, s.reset.invert, error);
     },
     [](const DownloadSettings& s) { return std::string(optionText(s.reset.invert)); },
     [](DownloadSettings& to, const DownloadSettings& from) {
         to.reset.invert = from.reset.invert;
     }},
    optionField<&DownloadSettings::joinRecords>(joinRecordsKey, optionNo, SettingField::whenGone),
    // Written only when there is one: a file without it resets by the keys before.
    {resetSequenceKey, "", SettingField::whenGoneIfSet,
     [](const std::string& text, DownloadSettings& s, std::string& error) {
         return parseResetSequenceSetting(text, s.resetSequence, error);
     },
     [](const DownloadSettings& s) { return resetSequenceText(s.resetSequence); },
     [](DownloadSettings& to, const DownloadSettings& from) {
         to.resetSequence = from.resetSequence;
     }},
    serialField<&NumberKeys::field>(serialKey),
    serialField<&NumberKeys::store>(serialStoreKey),
    serialField<&NumberKeys::first>(serialFirstKey),
    serialField<&NumberKeys::last>(serialLastKey),
    serialField<&NumberKeys::station>(stationKey),
    serialField<&NumberKeys::operatorName>(operatorKey),
    serialField<&NumberKeys::order>(orderKey),
};

// The keys one kind of save writes, with the values held, in the table's order.
KeyTexts textsWritten(const DownloadSettings& settings, SettingField::Written kind) {
    KeyTexts keys;
    for (const SettingField& field : settingFields)
        if (field.written == kind)
            keys.emplace_back(field.key, field.format(settings));
    return keys;
}

// Every key the program writes, with the values held.
KeyTexts everySettingText(const DownloadSettings& settings) {
    KeyTexts keys;
    for (const SettingField& field : settingFields) {
        if (field.written == SettingField::never)
            continue;
        std::string text = field.format(settings);
        if (field.written == SettingField::whenGoneIfSet && text.empty())
            continue;
        keys.emplace_back(field.key, std::move(text));
    }
    return keys;
}

} // namespace

void SettingsStore::loadSettings() {
    DownloadSettings where;
    std::string defaultHexFile;
    {
        std::lock_guard lock(mutex_);
        where = settings_;
        defaultHexFile = defaultHexFile_;
    }
    const ProfileFileCheck fileCheck = checkProfileFile(where.settingsFile, settingsSection);
    // Each key starts from its default; a text its rule refuses leaves the default.
    DownloadSettings loaded;
    std::vector<SettingsFault> faults;
    std::string resetText;
    for (const SettingField& field : settingFields) {
        const std::string text =
            readProfileString(where.settingsFile, settingsSection, field.key,
                              field.fallback != nullptr ? field.fallback : defaultHexFile.c_str());
        if (std::string error; !field.parse(text, loaded, error))
            faults.push_back({field.key, error});
        if (field.key == std::string_view(resetKey))
            resetText = text;
    }
    std::vector<std::string> notes;
    if (!loaded.resetSequence.empty() && loaded.reset.line != ResetLine::none)
        notes.push_back(std::string(resetSequenceKey) + "= is used; " + resetKey + "=" + resetText +
                        " is ignored");
    std::lock_guard lock(mutex_);
    loaded.moduleDir = settings_.moduleDir;
    loaded.settingsBase = settings_.settingsBase;
    loaded.settingsFile = settings_.settingsFile;
    settings_ = loaded;
    faults_ = std::move(faults);
    notes_ = std::move(notes);
    loadedFileCheck_ = fileCheck;
    fileSeen_ = fileCheck.state != ProfileFileState::missing;
}

std::vector<SettingsFault> SettingsStore::faults() const {
    std::lock_guard lock(mutex_);
    return faults_;
}

std::vector<std::string> SettingsStore::notes() const {
    std::lock_guard lock(mutex_);
    return notes_;
}

std::string SettingsStore::saveHexFile(const std::string& path) {
    std::lock_guard saving(saveMutex_);
    DownloadSettings held;
    std::string folder;
    {
        std::lock_guard lock(mutex_);
        settings_.hexFile = path;
        held = settings_;
        folder = folderToCreate_;
    }
    makeFolder(folder);
    return writeKeys(held, textsWritten(held, SettingField::byBrowse));
}

std::string SettingsStore::saveConfiguration(const DownloadSettings& settings) {
    std::lock_guard saving(saveMutex_);
    DownloadSettings held;
    std::string folder;
    {
        std::lock_guard lock(mutex_);
        for (const SettingField& field : settingFields)
            if (field.written == SettingField::byConfigure)
                field.take(settings_, settings);
        held = settings_;
        folder = folderToCreate_;
    }
    makeFolder(folder);
    return writeKeys(held, textsWritten(held, SettingField::byConfigure));
}

std::string SettingsStore::writeKeys(const DownloadSettings& held, KeyTexts keys) {
    // A file that was there (at load or since a save) and is not now, deleted while the
    // program ran, gets every setting held, so that the next start finds them all and not
    // only the keys of this save. A first save into no file writes its own keys only.
    std::error_code error;
    if (fileSeen_ && !fs::exists(files::pathOf(held.settingsFile), error) && !error)
        keys = everySettingText(held);
    // Key by key; the first failure is the one reported.
    std::string reason;
    for (const auto& [key, value] : keys) {
        std::string failed;
        if (!writeProfileString(held.settingsFile, settingsSection, key, value, failed) &&
            reason.empty())
            reason = failed;
    }
    if (reason.empty())
        fileSeen_ = true;
    return reason;
}

ProfileFileCheck SettingsStore::loadedFileCheck() const {
    std::lock_guard lock(mutex_);
    return loadedFileCheck_;
}

bool SettingsStore::fileNamed() const {
    std::lock_guard lock(mutex_);
    return fileNamed_;
}

DownloadSettings SettingsStore::snapshot() const {
    std::lock_guard lock(mutex_);
    return settings_;
}

} // namespace sorbel
