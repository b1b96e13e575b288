// ConsoleIo: sorbel-cli's side of the terminal or console, the command line and the
// operator's input, where POSIX and Windows differ (ConsoleIoPosix.cpp, ConsoleIoWin32.cpp).
//
// Contract (callable from the controlling thread; none prints, none throws):
//  - commandLineArguments(argc, argv): the words after the program's name, in UTF-8. On
//    Windows they come from the wide-character command line, so that file names with
//    non-ASCII letters arrive whole; on POSIX they are argv as it stands.
//  - prepareConsole(): on Windows the console shows UTF-8 output and, where it has them,
//    interprets virtual terminal sequences on standard error (the progress bars redraw with
//    carriage returns and erase sequences otherwise ignored). Nothing on POSIX.
//  - isTerminal(stream): the stream is a terminal (a console on Windows), not a file or pipe.
//  - terminalColumns(stream): the terminal's width in columns; 0 when unknown.
//  - readOperatorInput(buffer, size, wait): waits at most wait for the operator's input on
//    standard input; returns how many bytes were read into buffer (at least 1), 0 when none
//    came in time, -1 at the end of the input (Ctrl-D, Ctrl-Z and Enter on Windows, a closed
//    pipe).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace sorbel::cli {

std::vector<std::string> commandLineArguments(int argc, char** argv);
void prepareConsole();
bool isTerminal(std::FILE* stream);
std::size_t terminalColumns(std::FILE* stream);
long readOperatorInput(char* buffer, std::size_t size, std::chrono::milliseconds wait);

} // namespace sorbel::cli
