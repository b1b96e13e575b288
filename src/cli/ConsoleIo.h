// ConsoleIo: sorbel-cli's side of the terminal or console, the command line and the
// operator's input, where POSIX and Windows differ (ConsoleIoPosix.cpp, ConsoleIoWin32.cpp).
//
//  commandLineArguments(argc, argv): the words after the program's name, in UTF-8
//  prepareConsole(): the console set for UTF-8 and terminal sequences (Windows)
//  isTerminal(stream): the stream is a terminal that can draw the progress bars
//  terminalColumns(stream): the terminal's width in columns
//  readOperatorInput(buffer, size, wait): the operator's input, waiting at most wait
//
// Callable from the controlling thread; none prints, none throws.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace sorbel::cli {

// The words after the program's name, in UTF-8. On Windows they come from the wide-character
// command line, so that file names with non-ASCII letters arrive whole; on POSIX they are
// argv as it stands.
std::vector<std::string> commandLineArguments(int argc, char** argv);
// On Windows the console shows UTF-8 output and interprets virtual terminal sequences where
// it has them (Windows 10 and later). Nothing on POSIX.
void prepareConsole();
// The stream is a terminal that can draw the progress bars, not a file or pipe: on Windows a
// console that interprets virtual terminal sequences (an older console gets no bars rather
// than stray escape sequences).
bool isTerminal(std::FILE* stream);
// The terminal's width in columns; 0 when unknown.
std::size_t terminalColumns(std::FILE* stream);
// Waits at most wait for the operator's input on standard input; returns how many bytes were
// read into buffer (at least 1), 0 when none came in time, -1 at the end of the input
// (Ctrl-D, Ctrl-Z and Enter on Windows, a closed pipe).
long readOperatorInput(char* buffer, std::size_t size, std::chrono::milliseconds wait);

} // namespace sorbel::cli
