// WideText: UTF-8 inside the program, UTF-16 at the Win32 calls, and the system's words for
// a Windows error code. Only the Win32 side of each seam uses it (WideTextWin32.cpp); there
// is no POSIX side.
//
// Contract (plain functions, any thread; none throws):
//  - widen(text): a UTF-8 text as UTF-16 for the wide-character calls; "" stays empty.
//  - narrow(text, length), narrow(text): UTF-16 as UTF-8.
//  - systemText(error): FormatMessage's text for a Windows error code, on one line, without
//    the final period, blanks and line break; "error N" when the system has no text for it.
#pragma once

#include <cstddef>
#include <string>

namespace sorbel::win32 {

std::wstring widen(const std::string& text);
std::string narrow(const wchar_t* text, std::size_t length);
std::string narrow(const std::wstring& text);
std::string systemText(unsigned long error);

} // namespace sorbel::win32
