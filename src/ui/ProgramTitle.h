// ProgramTitle: the caption of every message box the desktop program shows.
//
//  programTitle(): the running executable's file name without its extension
//  titleOfExecutable(path): the same for a path
#pragma once

#include <QString>

namespace sorbel::ui {

// Read from /proc/self/exe (so a link or an argv[0] of another name does not change it;
// renaming the file does). " (deleted)", which the kernel appends once the file is replaced,
// is not part of the name. Where /proc cannot be read: the application name. Read once.
QString programTitle();
// "/usr/bin/sorbel" -> "sorbel", "/opt/sorbel.bin" -> "sorbel".
QString titleOfExecutable(const QString& path);

} // namespace sorbel::ui
