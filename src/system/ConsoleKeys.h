// ConsoleKeys: the keys the platform's console uses, as the program's messages name them.
//
//  endOfInputKeys(): what the operator types to end standard input at a prompt
//  interruptKeys(): the keys that stop the program from its console
//
// Plain functions, any thread, constant text.
#pragma once

#include <string_view>

namespace sorbel::console {

// "Ctrl-D" on POSIX, "Ctrl-Z then Enter" on Windows (Ctrl-Z at the start of a line, then
// Enter).
std::string_view endOfInputKeys();
// "Ctrl-C" on POSIX, "Ctrl-C or Ctrl-Break" on Windows.
std::string_view interruptKeys();

} // namespace sorbel::console
