// ConsoleKeys in a Windows console; the contract is in ConsoleKeys.h.
#include "system/ConsoleKeys.h"

namespace sorbel::console {

std::string_view endOfInputKeys() {
    return "Ctrl-Z then Enter";
}

std::string_view interruptKeys() {
    return "Ctrl-C or Ctrl-Break";
}

} // namespace sorbel::console
