// ConsoleKeys on POSIX terminals; the contract is in ConsoleKeys.h.
#include "system/ConsoleKeys.h"

namespace sorbel::console {

std::string_view endOfInputKeys() {
    return "Ctrl-D";
}

std::string_view interruptKeys() {
    return "Ctrl-C";
}

} // namespace sorbel::console
