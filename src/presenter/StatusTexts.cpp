#include "presenter/StatusTexts.h"

namespace sorbel::presenter {

std::string repeatedLine(const std::string& text, int times) {
    return times <= 1 ? text : text + " (x" + std::to_string(times) + ")";
}

std::string settingsFileLine(const std::string& file, const ProfileFileCheck& check, bool named) {
    const std::string head = "    Settings file " + file;
    switch (check.state) {
    case ProfileFileState::usable:
        return {};
    case ProfileFileState::missing:
        return named ? head + " not found: defaults in use." : std::string();
    case ProfileFileState::noSection:
        return head + " " + check.fault + ": defaults in use.";
    case ProfileFileState::unusable:
        break;
    }
    return head + " cannot be read (" + check.fault + "): defaults in use.";
}

std::string commandFailureLine(const CommandFailure& failure) {
    const auto times = [](int n) { return std::to_string(n) + (n == 1 ? " time" : " times"); };
    if (failure.refused > 0 && failure.unanswered > 0)
        return "    The target refused the command " + times(failure.refused) +
               " and did not answer " + times(failure.unanswered) + ".";
    if (failure.refused > 0)
        return "    The target refused the command " + times(failure.refused) + ".";
    return "    The target did not answer.";
}

bool nothingToDo(const DownloadSettings& settings) {
    return !settings.massErase && !settings.program && !settings.verify;
}

} // namespace sorbel::presenter
