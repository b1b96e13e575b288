// SharedLibrary through LoadLibrary; the contract is in SharedLibrary.h.
#include "system/SharedLibrary.h"

#include <windows.h>

namespace sorbel {

namespace {

// GetLastError must be read before another system call can overwrite it; the result reads "NAME:
// Windows error N".
std::string systemReason(const char* name) {
    return std::string(name) + ": Windows error " + std::to_string(::GetLastError());
}

} // namespace

void* openSharedLibrary(const char* name, std::string& error) {
    // A bare name is found along the system's DLL search order; the name is taken in the ANSI code
    // page.
    HMODULE library = ::LoadLibraryA(name);
    if (library == nullptr) {
        error = systemReason(name);
    }
    return reinterpret_cast<void*>(library);
}

void* sharedSymbol(void* library, const char* name, std::string& error) {
    // Looked up by exact exported name; the FARPROC is returned as void* and retyped by
    // bindSymbol.
    FARPROC address = ::GetProcAddress(reinterpret_cast<HMODULE>(library), name);
    if (address == nullptr) {
        error = systemReason(name);
        return nullptr;
    }
    return reinterpret_cast<void*>(address);
}

} // namespace sorbel
