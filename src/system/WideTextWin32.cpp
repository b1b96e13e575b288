// UTF-8 and UTF-16 at the Win32 calls, and the system's words for an error code; the
// contract is in WideText.h.
#include "system/WideText.h"

#include <algorithm>

#include <windows.h>

namespace sorbel::win32 {

std::wstring widen(const std::string& text) {
    if (text.empty()) {
        return {};
    }
    // The first call, with no output buffer, only counts the UTF-16 units the text needs; it
    // returns 0 when the bytes cannot be converted.
    const int size =
        ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    // A failed count leaves the result empty; otherwise the second call fills a buffer of exactly
    // that size.
    std::wstring wide(static_cast<std::size_t>(std::max(size, 0)), L'\0');
    if (size > 0) {
        ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                              size);
    }
    return wide;
}

std::string narrow(const wchar_t* text, std::size_t length) {
    if (text == nullptr || length == 0) {
        return {};
    }
    // The same two calls as in widen: count the UTF-8 bytes, then convert into a buffer of that
    // size, with a count of 0 giving an empty string.
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0,
                                           nullptr, nullptr);
    std::string out(static_cast<std::size_t>(std::max(size, 0)), '\0');
    if (size > 0) {
        ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), out.data(), size, nullptr,
                              nullptr);
    }
    return out;
}

std::string narrow(const std::wstring& text) {
    return narrow(text.c_str(), text.size());
}

std::string systemText(unsigned long error) {
    wchar_t* buffer = nullptr;
    // The system allocates the buffer itself, hence the cast of the pointer's address; the
    // returned length is in wide characters.
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text = length > 0 ? narrow(buffer, length) : std::string();
    if (buffer != nullptr) {
        ::LocalFree(buffer);
    }
    // System messages end in a period and a line break, so "text.\r\n" comes back as "text".
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                             text.back() == '.')) {
        text.pop_back();
    }
    // A code with no message, or one that trims to nothing, reads as "error 1234".
    return text.empty() ? "error " + std::to_string(error) : text;
}

} // namespace sorbel::win32
