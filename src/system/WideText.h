// WideText: UTF-8 inside the program, UTF-16 at the Win32 calls, and the system's words for
// a Windows error code. Only the Win32 side of each seam uses it (WideTextWin32.cpp); there
// is no POSIX side.
//
//  widen(text): UTF-8 as UTF-16 for the wide-character calls
//  narrow(text, length), narrow(text): UTF-16 as UTF-8
//  systemText(error): the system's text for a Windows error code, on one line
//
// Plain functions, any thread; none throws.
#pragma once

#include <cstddef>
#include <string>

namespace sorbel::win32 {

// A UTF-8 text as UTF-16 for the wide-character calls; "" stays empty.
std::wstring widen(const std::string& text);
// UTF-16 as UTF-8.
std::string narrow(const wchar_t* text, std::size_t length);
std::string narrow(const std::wstring& text);
// FormatMessage's text for a Windows error code, on one line, without the final period,
// blanks and line break; "error N" when the system has no text for it.
std::string systemText(unsigned long error);

} // namespace sorbel::win32
