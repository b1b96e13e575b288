// PostgresStore: the serial store in a PostgreSQL database shared by several stations (see
// NumberStore.h).
//
//  openPostgresStore(uri, request, error): connects, and for a create request makes the tables
//  stopReserving(): wakes a reservation waiting on the server
//  parseConnectionText(text, options, error): libpq's own reading of a connection text
#pragma once

#include "store/NumberStore.h"
#include "store/StoreLocation.h"

namespace sorbel::store {

// Connects through libpq with connect_timeout (5 s for each host a location names: libpq
// tries them in turn) and TCP keepalives, sets a statement time-out and the server's
// keepalives for the session, creates the tables for a create request only (under a
// transaction-level advisory lock, so that two creators make them once; a line's open finds
// them there or makes nothing) and takes a session-level advisory lock of its own: a
// reservation names that lock, and a reservation whose lock no session holds any more (the
// station died or was cut off) is voided by the next open, reserve() or reclaim() of any
// station. The lock belongs to the store (its numbers table), not to the database: stores in
// other schemas of one database never wait for each other's locks. A store made before stores
// had an identity gets its identity column and identity at a line's open, under the
// transaction-level lock. A readOnly open makes none of these: its session is read-only, it
// only looks for the tables and reads them, so SELECT on the three tables is all it needs.
// The store's stopReserving() wakes a reservation waiting on the server, and only a
// reservation (NumberStore.h); no request goes over the link for it.
std::unique_ptr<NumberStore> openPostgresStore(const std::string& uri,
                                               const SequenceRequest& request, std::string& error);

// libpq's own reading of a URI or key=value connection string (PQconninfoParse): the options
// it sets, in libpq's order, each marked secret when libpq hides it (a password). False with
// libpq's message when it refuses the text (the message may quote the text), or in a build
// without libpq.
bool parseConnectionText(const std::string& text, std::vector<ConnectionOption>& options,
                         std::string& error);

} // namespace sorbel::store
