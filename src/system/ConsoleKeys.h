// ConsoleKeys: the keys the platform's console uses, as the program's messages name them.
//
// Contract (plain functions, any thread, constant text):
//  - endOfInputKeys(): what the operator types to end standard input at a prompt: "Ctrl-D"
//    on POSIX, "Ctrl-Z then Enter" on Windows (Ctrl-Z at the start of a line, then Enter).
//  - interruptKeys(): the keys that stop the program from its console: "Ctrl-C" on POSIX,
//    "Ctrl-C or Ctrl-Break" on Windows.
#pragma once

#include <string_view>

namespace sorbel::console {

std::string_view endOfInputKeys();
std::string_view interruptKeys();

} // namespace sorbel::console
