// StoreLocation: what a serial store's location names, and the one way it is ever shown.
//
//  isPostgresLocation(location): a PostgreSQL URI or connection string, else an SQLite file
//  libpqLocation(location): the text handed to libpq
//  readPostgresLocation(location, options, error): the location as libpq reads it
//  printableLocation(location): the location as every output shows it, secrets as ***
//  printableLibpqText(location, text): a text of libpq's about location, as it may be shown
//  hasSecret(location): the location names a secret (a password) libpq reads
#pragma once

#include <string>
#include <vector>

namespace sorbel::store {

struct ConnectionOption {
    std::string key;
    std::string value;
    bool secret = false;
};

// A URI whose scheme is postgresql:// or postgres:// (in any case: URI schemes are
// case-insensitive), or a libpq connection string, whose first word is a key followed by '='
// ("host=db dbname=line3"). Anything else names an SQLite file ("./a=b.db" for a file whose
// name looks like a key).
bool isPostgresLocation(const std::string& location);
// The text handed to libpq, which knows the schemes only in lower case: a URI's scheme
// lowered, the rest as given.
std::string libpqLocation(const std::string& location);
// The location read by libpq's own parser (PQconninfoParse), the options it names in libpq's
// order, each with whether libpq counts it as a secret (a password). False when libpq refuses
// it, with error the reason without any text of the location, or when a '@' lands in its
// host, port or database name: an unencoded '@' of a user name or password, so the text before
// it may be a secret. Always false in a build without libpq (Windows).
bool readPostgresLocation(const std::string& location, std::vector<ConnectionOption>& options,
                          std::string& error);
// The location as every output shows it (messages, JSON, log lines, the window's boxes). An
// SQLite path as given. A PostgreSQL location written again from what libpq read, in its own
// form (a URI, or key=value pairs), every secret as ***; one that cannot be read as
// "postgresql://(not readable)" or "(connection string not readable)", none of its text
// shown.
std::string printableLocation(const std::string& location);
// A text of libpq's about location (an error message) as it may be shown: the location's own
// text as printableLocation() shows it, every secret's value as ***, and when libpq cannot
// read the location every quoted part of the text longer than one character (libpq quotes
// what it could not read) as "...".
std::string printableLibpqText(const std::string& location, const std::string& text);
// Whether the location names a secret (a password) libpq reads.
bool hasSecret(const std::string& location);

} // namespace sorbel::store
