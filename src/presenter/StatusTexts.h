// StatusTexts: the texts the main window writes itself (not the worker's), as plain
// functions without Qt, so that every view builds them the same way.
//
//  repeatedLine(text, times): a status line shown once for consecutive arrivals
//  settingsFileLine(file, check, named): the line that says why defaults are in use
//  commandFailureLine(failure): how a command given up ended
//  nothingToDo(settings): mass erase, program and verify are all off
//  resetRefusedLine(reason): the line for a reset step the port could not carry out
//
// No state; any thread.
#pragma once

#include "loader/WorkerEvents.h"
#include "settings/DownloadSettings.h"
#include "settings/IniFile.h"

#include <string>

namespace sorbel::presenter {

inline constexpr const char* nothingToDoText =
    "nothing to do: mass erase, program and verify are all off";
inline constexpr const char* partialRunQuestion =
    "The last download failed, so the flash holds a partial program. Run it anyway?";
inline constexpr const char* stopWaitingQuestion = "Stop waiting for the target?";
inline constexpr const char* exitQuestionText = "A download is in progress. Stop it and exit?";
// After the first two lines of a window whose settings join commands (JoinRecords=Yes).
inline constexpr const char* joinedCommandsText = "    Joined commands: up to 128 bytes each.";

// A status line shown once for `times` consecutive arrivals: the text itself for 1,
// "text (xN)" from 2 on.
std::string repeatedLine(const std::string& text, int times);
// The line that says why defaults are in use, or "" when none is due. A file named on the
// command line that is not there: "    Settings file NAME.ini not found: defaults in use.",
// and when the name given already ended in .ini, "    Settings file board1.ini.ini not
// found: defaults in use (name the file without .ini)."; any file without the section: "...
// has no [Sorbel] section: defaults in use."; any file that cannot be read: "... cannot be
// read (REASON): defaults in use.". The default file missing is a first start: no line.
std::string settingsFileLine(const std::string& file, const ProfileFileCheck& check, bool named);
// After the box of a command given up, whether the target refused it ("    The target
// refused the command 10 times.") or never answered ("    The target did not answer."), or
// both.
std::string commandFailureLine(const CommandFailure& failure);
// True when mass erase, program and verify are all off.
bool nothingToDo(const DownloadSettings& settings);
// The window's line for a reset step the port could not carry out, "Reset error: " and the
// system's reason; a line, not a box: the reset goes on.
std::string resetRefusedLine(const std::string& reason);

} // namespace sorbel::presenter
