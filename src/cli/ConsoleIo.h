// ConsoleIo: sorbel-cli's side of the terminal or console, the command line and the
// operator's input, where POSIX and Windows differ (ConsoleIoPosix.cpp, ConsoleIoWin32.cpp).
//
// Contract (callable from the controlling thread; none prints, none throws):
//  - commandLineArguments(argc, argv): the words after the program's name, in UTF-8. On
//    Windows they come from the wide-character command line, so that file names with
//    non-ASCII letters arrive whole; on POSIX they are argv as it stands.
//  - prepareConsole(): on Windows the console shows UTF-8 output and interprets virtual
//    terminal sequences where it has them (Windows 10 and later). Nothing on POSIX.
//  - isTerminal(stream): the stream is a terminal that can draw the progress bars, not a
//    file or pipe: on Windows a console that interprets virtual terminal sequences (an older
//    console gets no bars rather than stray escape sequences).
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
