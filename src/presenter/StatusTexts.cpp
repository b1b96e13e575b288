/*
 * Builds the texts the main window writes itself, as plain string functions with no shared state.
 * settingsFileLine picks its line from the profile check's state and whether the file was named,
 * adding a hint when the name already ends in a doubled .ini. commandFailureLine words the refusal
 * and no-answer counts, and repeatedLine folds consecutive repeats into one line.
 */
#include "presenter/StatusTexts.h"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace sorbel::presenter {

std::string repeatedLine(const std::string& text, int times) {
    // Any count of 1 or less, zero and negatives included, gives the text alone; 3 gives "Busy
    // (x3)".
    return times <= 1 ? text : text + " (x" + std::to_string(times) + ")";
}

namespace {

// The command line names the settings file without ".ini"; a name given with it is looked
// for as NAME.ini.ini (in any letter case, as Windows names files).
bool namedWithItsEnding(const std::string& file) {
    constexpr std::string_view doubled = ".ini.ini";
    if (file.size() < doubled.size()) {
        return false;
    }
    const std::string_view end = std::string_view(file).substr(file.size() - doubled.size());
    return std::equal(end.begin(), end.end(), doubled.begin(), [](char a, char b) {
        // Only the file's side is lowered, since the pattern is already lower case:
        // "board1.INI.ini" matches, "board1.ini" does not, and the size check above keeps any name
        // shorter than eight characters out.
        return std::tolower(static_cast<unsigned char>(a)) == b;
    });
}

} // namespace

std::string settingsFileLine(const std::string& file, const ProfileFileCheck& check, bool named) {
    const std::string head = "    Settings file " + file;
    switch (check.state) {
    case ProfileFileState::usable:
        return {};
    case ProfileFileState::missing:
        if (!named) {
            return {};
        }
        return head + (namedWithItsEnding(file) ? " not found: defaults in use (name the file "
                                                  "without .ini)."
                                                : " not found: defaults in use.");
    case ProfileFileState::noSection:
        return head + " " + check.fault + ": defaults in use.";
    case ProfileFileState::unusable:
        // The unusable state leaves the switch so that it shares the final return, which carries
        // its read failure reason.
        break;
    }
    return head + " cannot be read (" + check.fault + "): defaults in use.";
}

std::string commandFailureLine(const CommandFailure& failure) {
    // Singular only for exactly 1: 1 gives "1 time", 10 gives "10 times".
    const auto times = [](int n) { return std::to_string(n) + (n == 1 ? " time" : " times"); };
    if (failure.refused > 0 && failure.unanswered > 0)
        return "    The target refused the command " + times(failure.refused) +
               " and did not answer " + times(failure.unanswered) + ".";
    if (failure.refused > 0)
        return "    The target refused the command " + times(failure.refused) + ".";
    // Reached when nothing was refused, whatever unanswered holds.
    return "    The target did not answer.";
}

bool nothingToDo(const DownloadSettings& settings) {
    return !settings.massErase && !settings.program && !settings.verify;
}

std::string resetRefusedLine(const std::string& reason) {
    return "Reset error: " + reason;
}

} // namespace sorbel::presenter
