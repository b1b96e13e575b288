// SharedLibrary: a system library opened when a feature first needs it, not at program start.
// The SQLite and PostgreSQL stores and the file digest reach their libraries this way, so a
// download that uses none of them does not pay for loading and relocating them (tens of
// libraries behind libpq alone) each time the program starts.
//
//  openSharedLibrary(name, error): the library's handle, or nullptr
//  sharedSymbol(library, name, error): the address of the function named, or nullptr
//  bindSymbol(library, name, function, error): the function's address in a typed pointer
//
// Callable from any thread; none prints, none throws.
#pragma once

#include <string>

namespace sorbel {

// The library's handle (dlopen on POSIX, LoadLibrary on Windows), or nullptr with the
// system's reason in error. The handle is never closed: the library stays loaded until the
// process ends.
void* openSharedLibrary(const char* name, std::string& error);
// The address of the function named, or nullptr with the system's reason in error.
void* sharedSymbol(void* library, const char* name, std::string& error);

// sharedSymbol() stored in a function pointer of the function's own type
// (decltype(&::the_function)); false when it is not there.
template <typename Function>
bool bindSymbol(void* library, const char* name, Function& function, std::string& error) {
    void* address = sharedSymbol(library, name, error);
    // POSIX guarantees that a function's address survives the round trip through void*.
    function = reinterpret_cast<Function>(address);
    return address != nullptr;
}

} // namespace sorbel
