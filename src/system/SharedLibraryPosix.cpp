// SharedLibrary through dlopen; the contract is in SharedLibrary.h.
#include "system/SharedLibrary.h"

#include <dlfcn.h>

namespace sorbel {

namespace {

// dlerror's message, or the fallback when it has none.
std::string lastDlError(const char* fallback) {
    const char* reason = ::dlerror();
    return reason != nullptr ? reason : fallback;
}

} // namespace

void* openSharedLibrary(const char* name, std::string& error) {
    // RTLD_NOW resolves every symbol at open, so a missing dependency fails here and not at a
    // later call; RTLD_LOCAL keeps the library's symbols from resolving those of libraries loaded
    // later.
    void* library = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        error = lastDlError(name);
    }
    return library;
}

void* sharedSymbol(void* library, const char* name, std::string& error) {
    ::dlerror();
    void* address = ::dlsym(library, name);
    if (address == nullptr) {
        error = lastDlError(name);
    }
    return address;
}

} // namespace sorbel
