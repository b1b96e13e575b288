// The store factory: the stores this build has, an SQLite file or a PostgreSQL database.
#include "store/NumberStore.h"
#include "store/PostgresStore.h"
#include "store/SqliteStore.h"

namespace sorbel::store {

std::unique_ptr<NumberStore> openSerialStore(const std::string& location,
                                             const SequenceRequest& request, std::string& error) {
    if (request.first && request.last && *request.last < *request.first) {
        error = printableLocation(location) + ": serial-last " + std::to_string(*request.last) +
                " is below serial-first " + std::to_string(*request.first);
        return nullptr;
    }
    if (isPostgresLocation(location))
        return openPostgresStore(location, request, error);
    return openSqliteStore(location, request, error);
}

} // namespace sorbel::store
