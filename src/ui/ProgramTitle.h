// ProgramTitle: the caption of every message box the desktop program shows.
//
// Contract:
//  - programTitle(): the running executable's file name without its extension, read from
//    /proc/self/exe (so a link or an argv[0] of another name does not change it; renaming
//    the file does). " (deleted)", which the kernel appends once the file is replaced, is
//    not part of the name. Where /proc cannot be read: the application name. Read once.
//  - titleOfExecutable(path): the same for a path, "/usr/bin/sorbel" -> "sorbel",
//    "/opt/sorbel.bin" -> "sorbel".
#pragma once

#include <QString>

namespace sorbel::ui {

QString programTitle();
QString titleOfExecutable(const QString& path);

} // namespace sorbel::ui
