// DownloadSettings: the operator's choices as typed values (a long baud rate, bools for the
// options, a ResetPlan), and SettingsStore, which keeps them in memory and in the INI file
// (section "Sorbel"), where they stay the texts they have always been.
//
//  resetSequenceOf(settings): the reset the worker makes, as a sequence
//  parseBaud, parseResetLine, parseResetPulse, parseResetInvert, parseResetSequenceSetting:
//    the typed values' parse rules, shared with sorbel-cli
//  baudNumber(text): a baud text's integer reading
//  resetLineName(line): "DTR", "RTS" or "none"
//  optionOn(text), optionText(on): an option's text, read and written
//  settingsPlaces(moduleDir, probe): where a copy keeps its settings and finds its sample
//  SettingsStore::locateSettingsFile(...): once at start-up, the settings file's name
//  SettingsStore::loadSettings(), faults(), notes(): reads and parses the keys
//  SettingsStore::saveHexFile(path), saveConfiguration(settings): replace and write keys
//  SettingsStore::snapshot(): a consistent copy, any thread
//  SettingsStore::loadedFileCheck(), fileNamed(): what the load found of the file
//  executableDirectory(): the running executable's folder
//
// Every key is one entry of one table (DownloadSettings.cpp): its name, its default text,
// where it is written, and how its text becomes its member and back. Load, both saves, the
// "every setting" save and the checks read that table; a new key is one entry there.
// The serial keys (NumberKeys) are read as texts with the others and never written. Reset,
// ResetMs and ResetInvert are read with the others into the ResetPlan, and JoinRecords (an
// option: on for "Yes" in any letter case) into joinRecords; all four are written only into a
// file that has gone: the window has no control for them; they are set in the file by hand.
#pragma once

#include "serial/ResetSequence.h"
#include "settings/IniFile.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace sorbel {

inline constexpr const char* settingsSection = "Sorbel";
inline constexpr const char* optionYes = "Yes";
inline constexpr const char* optionNo = "No";

inline constexpr const char* baudKey = "Baud";
inline constexpr const char* resetKey = "Reset";
inline constexpr const char* resetMsKey = "ResetMs";
inline constexpr const char* resetInvertKey = "ResetInvert";
inline constexpr const char* resetSequenceKey = "ResetSequence";
inline constexpr const char* joinRecordsKey = "JoinRecords";
inline constexpr const char* serialKey = "Serial";
inline constexpr const char* serialStoreKey = "SerialStore";
inline constexpr const char* serialFirstKey = "SerialFirst";
inline constexpr const char* serialLastKey = "SerialLast";
inline constexpr const char* stationKey = "Station";
inline constexpr const char* operatorKey = "Operator";
inline constexpr const char* orderKey = "Order";
inline constexpr long defaultBaud = 9600;
inline constexpr std::chrono::milliseconds defaultResetPulse{50};
inline constexpr std::chrono::milliseconds longestResetPulse{10000};

enum class ResetLine { none, dtr, rts };

// How the worker resets a board: the line moves away from its rest level for `pulse`, then
// back. The rest level is the one the port gives the line at open (DTR raised, RTS low), or
// the other one when `invert` is set.
struct ResetPlan {
    ResetLine line = ResetLine::none;
    std::chrono::milliseconds pulse = defaultResetPulse;
    bool invert = false;
    bool operator==(const ResetPlan&) const = default;
};

// A line's serial numbers as the settings file gives them: Serial=, SerialStore=,
// SerialFirst=, SerialLast=, Station=, Operator=, Order=. They stay texts here (empty: the key
// is absent or empty); the front end resolves them when a line starts, with the serial
// store's rules. Read with the other keys, never written.
struct NumberKeys {
    std::string field;
    std::string store;
    std::string first;
    std::string last;
    std::string station;
    std::string operatorName;
    std::string order;
    bool operator==(const NumberKeys&) const = default;
};

// The operator's choices, read once from the settings file (or the command line) and held as
// the values they stand for.
struct DownloadSettings {
    std::string hexFile;
    std::string moduleDir;
    std::string settingsBase;
    std::string settingsFile;
    std::string port;
    long baud = defaultBaud;
    bool massErase = false;
    bool program = true;
    bool verify = false;
    bool autorun = false; // stored and shown only
    // Data bytes that follow each other in the file go out as one write or verify command
    // of up to maxCommandData bytes (JoinRecords=Yes); off, one command per record.
    bool joinRecords = false;
    ResetPlan reset;
    // A reset written as steps (ResetSequence=, --reset-sequence); empty: the ResetPlan's.
    ResetSequence resetSequence;
    NumberKeys serials;
    bool operator==(const DownloadSettings&) const = default;
};

// The reset the worker makes: the written sequence when there is one, else the ResetPlan's
// pulse as a named sequence; empty when the board is reset by hand.
ResetSequence resetSequenceOf(const DownloadSettings& settings);

// A settings value that its rule refuses, found when the file was read: the key and a text
// "Key=value: must be ..." naming the value and what it may be.
struct SettingsFault {
    std::string key;
    std::string text;
};

// The parse rules of the typed values, shared by the settings file and sorbel-cli's command
// line. Each returns false, with "Key=value: must be ..." in `error` and `value` untouched,
// for a text its rule refuses.
//  - baud: the standard text-to-integer reading (blanks, sign, digits; a number beyond the
//    range of long saturates), which must give a positive rate.
//  - reset line: "none", "dtr" or "rts" in any letter case; empty means none.
//  - reset pulse: a whole number of milliseconds from 1 to 10000, at most six characters;
//    empty means the default 50.
//  - reset invert: "yes" or "no" in any letter case; empty means no.
//  - reset sequence: the written steps of ResetSequence.h ("ResetSequence=text: at
//    character N (step M, 'word'): ..."); empty means none.
bool parseBaud(const std::string& text, long& value, std::string& error);
bool parseResetLine(const std::string& text, ResetLine& value, std::string& error);
bool parseResetPulse(const std::string& text, std::chrono::milliseconds& value, std::string& error);
bool parseResetInvert(const std::string& text, bool& value, std::string& error);
bool parseResetSequenceSetting(const std::string& text, ResetSequence& value, std::string& error);
// The standard text-to-integer reading of a baud text (0 when it has no digits).
long baudNumber(const std::string& text);
// "DTR", "RTS" or "none".
const char* resetLineName(ResetLine line);

// True when an option text is "yes" in any letter case: the one rule of the programming
// job, the configuration dialog and sorbel-cli, so that a box shown ticked is a step done.
// It refuses nothing: any other text is off.
bool optionOn(const std::string& text);
// "Yes" or "No", as the settings file holds an option.
inline const char* optionText(bool on) {
    return on ? optionYes : optionNo;
}

// Where a copy of the program keeps its settings and finds its sample file.
struct SettingsPlaces {
    // A copy is installed when its folder is not writable, or when it has no sample.hex
    // beside it but one in ../share/sorbel (an installed copy that root runs). A portable
    // copy keeps both beside the executable.
    bool installed = false;
    std::string configHome;        // $XDG_CONFIG_HOME when absolute, else $HOME/.config
    std::string sampleFile;        // the installed sample.hex
    std::string folder = "sorbel"; // the settings folder's name in configHome
};

// What settingsPlaces() looks at; each part can be replaced by a test.
struct PlaceProbe {
    std::function<bool(const std::string& folder)> writable;  // default: access(W_OK)
    std::function<const char*(const char* name)> environment; // default: getenv
    std::string dataDir;                                      // default: the install's
};

// The places for the copy whose executable is in moduleDir (ending in '/').
SettingsPlaces settingsPlaces(const std::string& moduleDir, const PlaceProbe& probe = {});

class SettingsStore {
public:
    // Once at start-up. arguments: the program's command-line words after its name. Uses
    // settingsPlaces() for the running executable. moduleDir is the running executable's
    // folder with a trailing '/'; settingsBase is the arguments joined by single blanks (a
    // relative path is resolved against the working directory now), or, when there are none,
    // moduleDir + "sorbel" for a portable copy and <config home>/sorbel/sorbel for an
    // installed one (settingsPlaces() tells which); settingsFile is settingsBase + ".ini".
    void locateSettingsFile(const std::vector<std::string>& arguments);
    // For tests and callers that know the files already: a portable copy in moduleDir.
    void locateSettingsFile(const std::string& moduleDir, const std::string& commandLineText);
    void locateSettingsFile(const std::string& moduleDir, const std::string& commandLineText,
                            const SettingsPlaces& places);
    // Reads File, Port, Baud, MassErase, Program, Verify, Autorun (and the keys above) with
    // their defaults (File: moduleDir + "sample.hex" when portable, the installed sample.hex
    // when installed); never creates the file. Each value is parsed as it is read, by the
    // parse rules above; a value that its rule refuses leaves the key's default in the record
    // and is kept in faults() with its key (in the order of the keys). ResetSequence (a reset
    // written as steps) wins over Reset: when the file holds both, the sequence is kept and
    // notes() says once that Reset= is ignored.
    void loadSettings();
    std::vector<SettingsFault> faults() const;
    // What the load settled without refusing anything: "ResetSequence= is used; Reset=dtr is
    // ignored" when the file holds both.
    std::vector<std::string> notes() const;
    // Both saves replace the values in memory, then write the keys (atomically, under a lock
    // against other copies of the program), one by one: File, or Port to Autorun; the baud
    // rate as its decimal digits, the options as "Yes" or "No". When the file was there (at
    // load or since a save) and is not now (deleted while the program runs), every setting
    // held is written instead: File, Port to Autorun and the reset keys. They return "" when
    // the file was written, else the system's reason for the first key that was not
    // ("Permission denied", "No space left on device", ...); the memory keeps the new values
    // either way. A read-only file is not written. The first save of an installed copy's
    // default settings file creates its folder (<config home>/sorbel); a file named on the
    // command line gets no folder made for it.
    std::string saveHexFile(const std::string& path);
    // Takes port, baud, massErase, program, verify and autorun from settings.
    std::string saveConfiguration(const DownloadSettings& settings);

    // A consistent copy, callable from any thread (the worker reads settings through it
    // while the GUI thread may save).
    DownloadSettings snapshot() const;
    // What loadSettings() found of the file (usable, missing, without the section, unusable
    // and why).
    ProfileFileCheck loadedFileCheck() const;
    // The file was named on the command line.
    bool fileNamed() const;

private:
    // Writes keys, or every setting of held when its file is not there; the first failure's
    // reason, "" when written.
    using KeyTexts = std::vector<std::pair<std::string, std::string>>;
    std::string writeKeys(const DownloadSettings& held, KeyTexts keys);

    mutable std::mutex mutex_; // guards settings_; never held across disk work
    std::mutex saveMutex_;     // one save at a time, so the file follows the memory's order
    DownloadSettings settings_;
    std::vector<SettingsFault> faults_;
    std::vector<std::string> notes_;
    std::string defaultHexFile_; // the File key's default
    std::string folderToCreate_; // made on save when missing; empty for a named file
    bool fileNamed_ = false;
    std::atomic<bool> fileSeen_{false}; // the file was there at load or has been written since
    ProfileFileCheck loadedFileCheck_;
};

// The folder of the running executable, ending in '/'.
std::string executableDirectory();

} // namespace sorbel
