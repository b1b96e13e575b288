// WideText: UTF-8 texts of the engine and the presenter to and from Windows' UTF-16.
//
// Contract (no state; any thread): widen() and narrow() convert whole texts; a byte sequence
// that is not UTF-8 becomes U+FFFD, as MultiByteToWideChar does.
#pragma once

#include <string>

namespace sorbel::win32 {

std::wstring widen(const std::string& text);
std::string narrow(const std::wstring& text);

} // namespace sorbel::win32
