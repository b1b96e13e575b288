// The store factory of the Windows build, which has no store: the line's numbers and records need
// libsqlite3 and libpq.
#include "store/NumberStore.h"
#include "store/PostgresStore.h"

namespace sorbel::store {

std::unique_ptr<NumberStore> openSerialStore(const std::string& location,
                                             const SequenceRequest& request, std::string& error) {
    (void)location;
    (void)request;
    error = serialsUnavailable;
    return nullptr;
}

bool parseConnectionText(const std::string& text, std::vector<ConnectionOption>& options,
                         std::string& error) {
    (void)text;
    options.clear();
    error = serialsUnavailable;
    return false;
}

} // namespace sorbel::store
