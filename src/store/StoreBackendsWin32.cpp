// The Windows build has no store: the line's numbers and records need libsqlite3 and libpq.
#include "store/SerialStore.h"

namespace sorbel::store {

std::unique_ptr<SerialStore> openSerialStore(const std::string& location,
                                             const SequenceRequest& request, std::string& error) {
    (void)location;
    (void)request;
    error = serialsUnavailable;
    return nullptr;
}

} // namespace sorbel::store
