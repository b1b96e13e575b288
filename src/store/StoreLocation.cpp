/*
 * Decides whether a serial store's location names a PostgreSQL database or an SQLite file, and
 * renders a PostgreSQL location for display. Every public function first reads the location
 * through readPostgresLocation, which hands the lower-cased text to libpq's parser. The parsed
 * options are then rewritten by uriText (for a URI) or pairsText (for key=value text), with each
 * secret as ***. Text libpq produced is cleaned by replacing the location and secret values, or by
 * blanking quoted parts when libpq could not read the location.
 */
#include "store/StoreLocation.h"

#include "store/PostgresStore.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string_view>

namespace sorbel::store {

namespace {

constexpr std::string_view schemes[] = {"postgresql://", "postgres://"};

// The scheme a URI begins with, in lower case; empty when it is not a PostgreSQL URI.
std::string uriScheme(const std::string& location) {
    // The lambda lowers only the location's character, so the scheme literals must stay lower
    // case; the result is always the lower-case literal, whatever case the location used.
    for (const std::string_view scheme : schemes) {
        if (location.size() >= scheme.size() &&
            std::equal(scheme.begin(), scheme.end(), location.begin(), [](char a, char b) {
                return a == std::tolower(static_cast<unsigned char>(b));
            }))
            return std::string(scheme);
    }
    return {};
}

bool isKeyCharacter(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

// libpq's key=value form: the first word a key, then '=' (blanks allowed around it).
bool isConnectionString(const std::string& location) {
    // Example: "  host = db" skips two blanks, reads the key "host", skips a blank and finds '=',
    // so it is true; "./a=b.db" stops at '.' with an empty key, so it is false.
    std::size_t i = 0;
    while (i < location.size() && std::isspace(static_cast<unsigned char>(location[i])))
        ++i;
    const std::size_t key = i;
    while (i < location.size() && isKeyCharacter(location[i]))
        ++i;
    if (i == key)
        return false;
    while (i < location.size() && std::isspace(static_cast<unsigned char>(location[i])))
        ++i;
    return i < location.size() && location[i] == '=';
}

// Percent-encoding for a URI part: unreserved characters and `keep` as they are.
std::string encoded(const std::string& text, std::string_view keep = {}) {
    // Each other byte becomes '%' followed by its high and low nibble; a space (0x20) becomes
    // "%20".
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) || c == '-' || c == '.' || c == '_' || c == '~' ||
            keep.find(c) != std::string_view::npos) {
            out += c;
        } else {
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 0xF];
        }
    }
    return out;
}

// A value of the key=value form, quoted when libpq needs it.
std::string quotedValue(const std::string& value) {
    // An empty value is quoted too, so it shows as '' rather than vanishing after "key=".
    const bool plain = !value.empty() && std::none_of(value.begin(), value.end(), [](char c) {
        return std::isspace(static_cast<unsigned char>(c)) || c == '\'' || c == '\\';
    });
    if (plain)
        return value;
    std::string out = "'";
    for (const char c : value) {
        if (c == '\'' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "'";
}

std::vector<std::string> splitAtCommas(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t from = 0;
    for (;;) {
        const auto comma = text.find(',', from);
        // Text without commas gives one part, and "a,,b" gives an empty middle part, which
        // netLocation rejects.
        parts.push_back(text.substr(from, comma == std::string::npos ? comma : comma - from));
        if (comma == std::string::npos)
            return parts;
        from = comma + 1;
    }
}

const ConnectionOption* find(const std::vector<ConnectionOption>& options, std::string_view key) {
    for (const ConnectionOption& o : options)
        if (o.key == key)
            return &o;
    return nullptr;
}

// "host:port,host:port" when libpq's host and port lists pair up as a URI writes them;
// nullopt when they must go among the parameters (a socket folder, lists that differ).
std::optional<std::string> netLocation(const ConnectionOption* host, const ConnectionOption* port) {
    // With no host and no port, the empty net location still lets dbname follow as "/name"; a lone
    // port returns nullopt so that it goes among the query parameters.
    if (!host)
        return port ? std::nullopt : std::optional<std::string>("");
    const std::vector<std::string> hosts = splitAtCommas(host->value);
    // Without a port list, every host pairs with an empty port, which adds no ":port".
    const std::vector<std::string> ports =
        port ? splitAtCommas(port->value) : std::vector<std::string>(hosts.size());
    if (ports.size() != hosts.size())
        return std::nullopt;
    std::string text;
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        // A '/' marks a Unix socket folder, which a URI cannot carry in its authority.
        if (hosts[i].find('/') != std::string::npos || hosts[i].empty())
            return std::nullopt;
        if (i > 0)
            text += ',';
        // A host holding ':' (an IPv6 address) is bracketed with its colons kept: hosts "db1,::1"
        // and ports "5432,5433" give "db1:5432,[::1]:5433".
        text += hosts[i].find(':') != std::string::npos ? "[" + encoded(hosts[i], ":") + "]"
                                                        : encoded(hosts[i]);
        if (!ports[i].empty())
            text += ":" + encoded(ports[i]);
    }
    return text;
}

std::string uriText(const std::string& scheme, const std::vector<ConnectionOption>& options) {
    const ConnectionOption* user = find(options, "user");
    const ConnectionOption* password = find(options, "password");
    const ConnectionOption* host = find(options, "host");
    const ConnectionOption* port = find(options, "port");
    const ConnectionOption* dbname = find(options, "dbname");
    std::string text = scheme;
    if (user)
        text += encoded(user->value);
    // Only ":***" is written, so a password's value never reaches the text, even an empty one.
    if (password)
        text += ":***";
    if (user || password)
        text += '@';
    const std::optional<std::string> net = netLocation(host, port);
    if (net)
        text += *net;
    if (dbname)
        text += "/" + encoded(dbname->value);
    // Where the server is first (host, hostaddr, port), then the rest in libpq's order.
    std::string query;
    const auto add = [&](const ConnectionOption& o) {
        query += (query.empty() ? "?" : "&") + o.key + "=" +
                 (o.secret ? std::string("***") : encoded(o.value, "/:,@"));
    };
    const auto isServer = [](const ConnectionOption& o) {
        return o.key == "host" || o.key == "hostaddr" || o.key == "port";
    };
    // Two passes put host, hostaddr and port ahead of the other options, each pass keeping libpq's
    // order. Options already written into the authority or path are skipped by pointer identity.
    for (const bool server : {true, false})
        for (const ConnectionOption& o : options)
            if (isServer(o) == server && &o != user && &o != password && &o != dbname &&
                !(net && (&o == host || &o == port)))
                add(o);
    // Without a database name the '/' still separates the query from the net location.
    if (!query.empty() && !dbname)
        text += '/';
    return text + query;
}

std::string pairsText(const std::vector<ConnectionOption>& options) {
    std::string text;
    for (const ConnectionOption& o : options) {
        if (!text.empty())
            text += ' ';
        // A secret is written as *** whatever its value, never passed through quotedValue.
        text += o.key + "=" + (o.secret ? std::string("***") : quotedValue(o.value));
    }
    return text;
}

void replaceAll(std::string& text, const std::string& what, const std::string& with) {
    // An empty pattern would match at every position, so it replaces nothing.
    if (what.empty())
        return;
    for (std::size_t at = text.find(what); at != std::string::npos;
         at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
}

// Every "quoted" part of text longer than one character as "...".
std::string withoutQuotedParts(const std::string& text) {
    std::string out;
    std::size_t from = 0;
    for (;;) {
        const auto open = text.find('"', from);
        // An unmatched '"' leaves the rest of the text as it stands.
        const auto close = open == std::string::npos ? open : text.find('"', open + 1);
        if (close == std::string::npos)
            return out + text.substr(from);
        out += text.substr(from, open - from + 1);
        // Parts of zero or one character stay as they are; for example "x" stays, while "abc"
        // becomes "...".
        out += close - open - 1 > 1 ? "..." : text.substr(open + 1, close - open - 1);
        out += '"';
        from = close + 1;
    }
}

} // namespace

bool isPostgresLocation(const std::string& location) {
    return !uriScheme(location).empty() || isConnectionString(location);
}

std::string libpqLocation(const std::string& location) {
    const std::string scheme = uriScheme(location);
    if (scheme.empty())
        return location;
    // Only the scheme is lowered; the rest keeps its case, since user names and database names can
    // be case-sensitive.
    return scheme + location.substr(scheme.size());
}

bool readPostgresLocation(const std::string& location, std::vector<ConnectionOption>& options,
                          std::string& error) {
    // The options are cleared first, so any failure leaves them empty.
    options.clear();
    std::vector<ConnectionOption> read;
    if (!parseConnectionText(libpqLocation(location), read, error)) {
        // libpq quotes the parts of the location it could not read, so these parts are dropped to
        // keep location text out of the error.
        error = withoutQuotedParts(error);
        return false;
    }
    if (!uriScheme(location).empty()) {
        // Only a URI is checked: an unencoded '@' in a user name or password makes libpq split the
        // authority at the wrong '@', so that the secret's tail lands in these values.
        for (const char* key : {"host", "port", "dbname"}) {
            const ConnectionOption* o = find(read, key);
            if (o && o->value.find('@') != std::string::npos) {
                error = std::string("a '@' in its ") + (o->key == "dbname" ? "database" : key) +
                        " name: write a '@', '/' or ':' of a user name or password as %40, %2F "
                        "or %3A";
                return false;
            }
        }
    }
    options = std::move(read);
    return true;
}

std::string printableLocation(const std::string& location) {
    if (!isPostgresLocation(location))
        return location;
    const std::string scheme = uriScheme(location);
    std::vector<ConnectionOption> options;
    std::string ignored;
    if (!readPostgresLocation(location, options, ignored))
        return scheme.empty() ? "(connection string not readable)" : scheme + "(not readable)";
    return scheme.empty() ? pairsText(options) : uriText(scheme, options);
}

std::string printableLibpqText(const std::string& location, const std::string& text) {
    if (!isPostgresLocation(location))
        return text;
    std::vector<ConnectionOption> options;
    std::string ignored;
    if (!readPostgresLocation(location, options, ignored))
        return withoutQuotedParts(text);
    std::string shown = text;
    // The whole location is replaced before the individual secrets: replacing a secret first would
    // change the location's text inside the message, so it would no longer match. An empty secret
    // value is skipped by replaceAll.
    replaceAll(shown, location, printableLocation(location));
    for (const ConnectionOption& o : options)
        if (o.secret)
            replaceAll(shown, o.value, "***");
    return shown;
}

bool hasSecret(const std::string& location) {
    std::vector<ConnectionOption> options;
    std::string ignored;
    if (!isPostgresLocation(location) || !readPostgresLocation(location, options, ignored))
        return false;
    // A secret option given with an empty value does not count.
    return std::any_of(options.begin(), options.end(),
                       [](const ConnectionOption& o) { return o.secret && !o.value.empty(); });
}

} // namespace sorbel::store
