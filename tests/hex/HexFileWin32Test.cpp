// The HEX reader on Windows: a device name in the file's place is refused, not read.
#include <string>
#include <utility>

namespace sorbel {

std::pair<std::string, std::string> unreadableSpecialFile() {
    return {"NUL", "it is not a regular file (a device), not a HEX file"};
}

} // namespace sorbel
