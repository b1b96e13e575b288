#include "store/PostgresStore.h"
#include "store/SqlStore.h"

#include "system/Utf8Text.h"

#include "system/HostLookup.h"
#include "system/SharedLibrary.h"

#include <libpq-fe.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

namespace sorbel::store {

namespace {

constexpr const char* postgresLibrary = "libpq.so.5";

// The library's calls the store makes, bound at the first store of the process (SharedLibrary.h).
struct PostgresCalls {
    decltype(&::PQclear) clear = nullptr;
    decltype(&::PQconninfoFree) conninfoFree = nullptr;
    decltype(&::PQconninfoParse) conninfoParse = nullptr;
    decltype(&::PQcmdTuples) cmdTuples = nullptr;
    decltype(&::PQconnectPoll) connectPoll = nullptr;
    decltype(&::PQconnectStartParams) connectStartParams = nullptr;
    decltype(&::PQconsumeInput) consumeInput = nullptr;
    decltype(&::PQflush) flush = nullptr;
    decltype(&::PQgetResult) getResult = nullptr;
    decltype(&::PQisBusy) isBusy = nullptr;
    decltype(&::PQsendQuery) sendQuery = nullptr;
    decltype(&::PQsendQueryParams) sendQueryParams = nullptr;
    decltype(&::PQsetnonblocking) setnonblocking = nullptr;
    decltype(&::PQsocket) socket = nullptr;
    decltype(&::PQerrorMessage) errorMessage = nullptr;
    decltype(&::PQfinish) finish = nullptr;
    decltype(&::PQfreemem) freemem = nullptr;
    decltype(&::PQgetisnull) getisnull = nullptr;
    decltype(&::PQgetvalue) getvalue = nullptr;
    decltype(&::PQnfields) nfields = nullptr;
    decltype(&::PQntuples) ntuples = nullptr;
    decltype(&::PQresultErrorField) resultErrorField = nullptr;
    decltype(&::PQresultStatus) resultStatus = nullptr;
    decltype(&::PQstatus) status = nullptr;
    std::string error; // empty when every call is bound
};

const PostgresCalls& postgres() {
    static const PostgresCalls bound = [] {
        PostgresCalls c;
        void* library = openSharedLibrary(postgresLibrary, c.error);
        if (library == nullptr || !bindSymbol(library, "PQclear", c.clear, c.error) ||
            !bindSymbol(library, "PQconninfoFree", c.conninfoFree, c.error) ||
            !bindSymbol(library, "PQconninfoParse", c.conninfoParse, c.error) ||
            !bindSymbol(library, "PQcmdTuples", c.cmdTuples, c.error) ||
            !bindSymbol(library, "PQconnectPoll", c.connectPoll, c.error) ||
            !bindSymbol(library, "PQconnectStartParams", c.connectStartParams, c.error) ||
            !bindSymbol(library, "PQconsumeInput", c.consumeInput, c.error) ||
            !bindSymbol(library, "PQflush", c.flush, c.error) ||
            !bindSymbol(library, "PQgetResult", c.getResult, c.error) ||
            !bindSymbol(library, "PQisBusy", c.isBusy, c.error) ||
            !bindSymbol(library, "PQsendQuery", c.sendQuery, c.error) ||
            !bindSymbol(library, "PQsendQueryParams", c.sendQueryParams, c.error) ||
            !bindSymbol(library, "PQsetnonblocking", c.setnonblocking, c.error) ||
            !bindSymbol(library, "PQsocket", c.socket, c.error) ||
            !bindSymbol(library, "PQerrorMessage", c.errorMessage, c.error) ||
            !bindSymbol(library, "PQfinish", c.finish, c.error) ||
            !bindSymbol(library, "PQfreemem", c.freemem, c.error) ||
            !bindSymbol(library, "PQgetisnull", c.getisnull, c.error) ||
            !bindSymbol(library, "PQgetvalue", c.getvalue, c.error) ||
            !bindSymbol(library, "PQnfields", c.nfields, c.error) ||
            !bindSymbol(library, "PQntuples", c.ntuples, c.error) ||
            !bindSymbol(library, "PQresultErrorField", c.resultErrorField, c.error) ||
            !bindSymbol(library, "PQresultStatus", c.resultStatus, c.error) ||
            !bindSymbol(library, "PQstatus", c.status, c.error)) {
            c.error = "the PostgreSQL client library is not available (" + c.error + ")";
        }
        return c;
    }();
    return bound;
}

// The lock that serialises creating the tables is (tablesKey, 0). A session's own lock is
// (store key, session token), where the store key is its numbers table's object id: stores in
// other schemas of the same database number their sessions from 1 too, and neither waits for
// the other's locks nor takes them as proof that its own stations live.
constexpr int tablesKey = 0x534F5242;
// How soon the server notices a station that is gone (TCP keepalives and its connection
// check), well inside the minute after which a dead station's number must be void.
constexpr const char* keepaliveIdle = "10";
constexpr const char* keepaliveInterval = "5";
constexpr const char* keepaliveCount = "3";
// A link that drops (a server restart, a session the server ended) is reconnected: tries
// spaced from reconnectPause, doubling, until reconnectWindow has passed since the drop was
// seen. libpq waits at least 2 s for one try to connect.
constexpr std::chrono::milliseconds reconnectPause{250};
constexpr std::chrono::seconds minimumConnectWait{2};
// A call waits for the server's answer at most as long as the server lets a statement run
// (statementTimeout): a link that stopped carrying anything (a frozen proxy or route, where
// keepalives may still be answered) ends the call, and the connection is dropped.
// How long the kernel may hold data the server does not acknowledge (TCP_USER_TIMEOUT).
constexpr const char* tcpUserTimeoutMs = "10000";

// What PostgreSQL's statements say differently: $1 placeholders, BIGINT, and a reservation
// named by its session's token, whose advisory lock proves the station lives.
constexpr SqlDialect postgresDialect{
    '$',
    "BIGINT",
    "DOUBLE PRECISION",
    "BIGSERIAL PRIMARY KEY",
    "session BIGINT,\n    station TEXT,\n    reserved_at TIMESTAMPTZ",
    "CREATE SEQUENCE IF NOT EXISTS serial_sessions;\n",
};

// The reservations whose session no longer holds its advisory lock: voided, or counted.
constexpr const char* goneReserver = R"(state = 'reserved' AND NOT EXISTS (
    SELECT 1 FROM pg_locks l WHERE l.locktype = 'advisory' AND l.granted AND l.objsubid = 2
    AND l.database = (SELECT oid FROM pg_database WHERE datname = current_database())
    AND l.classid = ($1::int::bigint & 4294967295)::oid AND l.objid = serial_numbers.session::oid))";
const std::string reclaimSql =
    std::string("UPDATE serial_numbers SET state = 'void' WHERE ") + goneReserver;
const std::string goneSql =
    std::string("SELECT COUNT(*) FROM serial_numbers WHERE ") + goneReserver;

class Result {
public:
    explicit Result(PGresult* r) : r_(r) {}
    ~Result() { postgres().clear(r_); }
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;
    bool ok() const {
        const auto s = postgres().resultStatus(r_);
        return s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK;
    }
    int rows() const { return postgres().ntuples(r_); }
    int columns() const { return postgres().nfields(r_); }
    bool isNull(int row, int col) const { return postgres().getisnull(r_, row, col) != 0; }
    std::string text(int row, int col) const { return postgres().getvalue(r_, row, col); }
    long long integer(int row, int col) const {
        return std::atoll(postgres().getvalue(r_, row, col));
    }
    double real(int row, int col) const { return std::atof(postgres().getvalue(r_, row, col)); }
    int affected() const { return std::atoi(postgres().cmdTuples(r_)); }

private:
    PGresult* r_;
};

class PostgresStore final : public SqlStore {
public:
    explicit PostgresStore(const std::string& location)
        : SqlStore(postgresDialect), location_(location), uri_(libpqLocation(location)) {
        name_ = printableLocation(location_);
    }
    ~PostgresStore() override {
        if (conn_)
            postgres().finish(conn_);
        if (wake_[0] >= 0) {
            ::close(wake_[0]);
            ::close(wake_[1]);
        }
    }

    bool open(const SequenceRequest& request, std::string& error);

private:
    bool query(const std::string& sql, const SqlValues& params, SqlRows* rows, std::string& error,
               const char* what) override;
    bool script(const std::string& sql, std::string& error, const char* what) override {
        return exec(sql.c_str(), error, what);
    }
    Reserve beginReservation(std::string& error) override {
        return begin(error) ? Reserve::ok : Reserve::failed;
    }
    // One reservation at a time over the whole line: the lowest free number is then free.
    bool lockNumbers(std::string& error) override {
        return run("LOCK TABLE serial_numbers IN EXCLUSIVE MODE").ok() ||
               fail(error, "cannot lock the numbers");
    }
    int voidGone(std::string& error) override {
        Result r = run(reclaimSql.c_str(), {std::to_string(storeKey_)});
        if (!r.ok()) {
            fail(error, "cannot void the numbers of stations that are gone");
            return -1;
        }
        return r.affected();
    }
    bool countGone(std::uint64_t& count, std::string& error) override {
        Result q = run(goneSql.c_str(), {std::to_string(storeKey_)});
        if (!q.ok())
            return fail(error, "cannot count the numbers of stations that are gone");
        count = static_cast<std::uint64_t>(q.integer(0, 0));
        return true;
    }
    Reserver reserver() override { return {"session, reserved_at", "?2, now()", {session_}}; }
    const char* ownerColumn() const override { return "session"; }
    std::int64_t owner() const override { return session_; }
    bool reconnected(std::string& error) override { return linkLost() && reconnect(error); }
    bool startReserving() override {
        std::lock_guard wakeLock(wakeMutex_);
        if (stopReserving_.load())
            return false;
        reserving_ = true;
        return true;
    }
    void endReserving() override {
        std::lock_guard wakeLock(wakeMutex_);
        reserving_ = false;
    }
    void wakeReservation() override {
        // libpq's cancel request is not used: it opens a connection of its own, which a frozen
        // link or a name lookup would hold up. A reservation waiting on the server drops its
        // connection instead (the server rolls its transaction back); the byte is written only
        // while reserving_ holds, and a reservation clears it under the same lock, so no later
        // call (a give-back, a row) is woken by it.
        std::lock_guard lock(wakeMutex_);
        if (reserving_ && wake_[1] >= 0) {
            const char byte = 1;
            [[maybe_unused]] const auto written = ::write(wake_[1], &byte, 1);
        }
    }
    bool hasColumn(const char* table, const char* column, bool& has, std::string& error) override {
        Result found = run("SELECT COUNT(*) FROM pg_attribute WHERE attrelid = to_regclass($1) "
                           "AND attname = $2 AND NOT attisdropped",
                           {std::string(table), std::string(column)});
        if (!found.ok() || found.rows() != 1)
            return fail(error, "cannot read the tables");
        has = found.integer(0, 0) > 0;
        return true;
    }
    // Whether the database holds the store's three tables.
    bool hasTables(bool& has, std::string& error) {
        Result tables = run("SELECT to_regclass('serial_sequence') IS NOT NULL AND "
                            "to_regclass('serial_numbers') IS NOT NULL AND "
                            "to_regclass('boards') IS NOT NULL");
        if (!tables.ok() || tables.rows() != 1)
            return fail(error, "cannot read the tables");
        has = tables.text(0, 0) == "t";
        return true;
    }
    bool openReadOnly(const SequenceRequest& request, std::string& error);
    // Connects and sets the session's time-outs, within about `wait`.
    bool connect(std::chrono::seconds wait, std::string& error);
    // Looks up the server's host names here, bounded by `deadline` and ended by a stop, and
    // adds each name's addresses as hostaddr entries beside it to keys and values (libpq
    // would look them up itself, blocking for as long as the system's resolver takes). Adds
    // nothing when the location has no name to look up. False, with dropped_ saying why, when
    // no name gave an address and nothing else is left to try.
    bool lookUpServer(std::chrono::steady_clock::time_point deadline,
                      std::vector<std::pair<std::string, std::string>>& server);
    // Whether a stop ends the connection being made: a reservation's, or one after the
    // server stopped answering (as reconnect() decides between its tries).
    bool stopEndsConnecting() {
        std::lock_guard lock(wakeMutex_);
        return stopReserving_.load() && (reserving_ || droppedLate_);
    }
    // The session's own lock, held until the connection ends: its reservations live by it.
    bool lockSession(std::string& error) {
        return run("SELECT pg_advisory_lock($1::int, $2::int)",
                   {std::to_string(storeKey_), std::to_string(session_)})
                   .ok() ||
               fail(error, "cannot take the session's lock");
    }
    // True when the last call found the connection gone: libpq says so, or the call failed
    // without an answer from the server (a failure the server reports carries its SQLSTATE;
    // libpq may not yet have marked a connection whose server went down as bad).
    bool linkLost() const {
        return !conn_ || postgres().status(conn_) == CONNECTION_BAD || unanswered_;
    }
    Result take(PGresult* r) {
        const auto s = r ? postgres().resultStatus(r) : PGRES_FATAL_ERROR;
        unanswered_ =
            s == PGRES_FATAL_ERROR && (!r || !postgres().resultErrorField(r, PG_DIAG_SQLSTATE));
        return Result(r);
    }
    bool reconnect(std::string& error);
    // Runs sql with text parameters (null for std::nullopt).
    Result run(const char* sql, const std::vector<std::optional<std::string>>& params = {}) {
        std::vector<const char*> values;
        for (const auto& p : params)
            values.push_back(p ? p->c_str() : nullptr);
        return take(call(sql, &values));
    }
    // Sends sql (with values: one statement with parameters; without: fixed text, several
    // statements allowed) and waits for its last result, never past the call's deadline nor
    // past an interrupt. Null when no answer came; the connection is then dropped.
    PGresult* call(const char* sql, const std::vector<const char*>* values);
    enum class Wait { ready, late, interrupted };
    Wait waitFor(short events, std::chrono::steady_clock::time_point deadline);
    // Drops the connection after a call that got no answer, with what to report.
    PGresult* abandon(Wait why);
    bool fail(std::string& error, const std::string& what) {
        std::string message = !dropped_.empty() ? dropped_
                              : conn_           ? postgres().errorMessage(conn_)
                                                : "out of memory";
        while (!message.empty() && (message.back() == '\n' || message.back() == ' '))
            message.pop_back();
        error = name_ + ": " + what + ": " + printableLibpqText(location_, message);
        return false;
    }
    // Fixed text without parameters, several statements allowed.
    bool exec(const char* sql, std::string& error, const char* what) {
        return take(call(sql, nullptr)).ok() || fail(error, what);
    }
    void rollback() override { run("ROLLBACK"); }
    bool begin(std::string& error) override { return exec("BEGIN", error, "cannot begin"); }
    bool commit(std::string& error) override {
        if (exec("COMMIT", error, "cannot commit"))
            return true;
        rollback();
        return false;
    }
    // The numbers table's object id, as the signed first key of its sessions' locks.
    bool readStoreKey(std::string& error) {
        Result key = run("SELECT 'serial_numbers'::regclass::oid::bigint::bit(32)::int");
        if (!key.ok() || key.rows() != 1)
            return fail(error, "cannot read the store's lock key");
        storeKey_ = static_cast<int>(key.integer(0, 0));
        return true;
    }
    std::string location_;                  // as given
    std::string uri_;                       // as libpq reads it
    std::vector<ConnectionOption> options_; // as libpq read it at open
    PGconn* conn_ = nullptr;
    int wake_[2] = {-1, -1}; // stopReserving() writes a byte: the reservation waiting on it ends
    std::string dropped_;    // why the connection was dropped, while it is
    std::mutex wakeMutex_;
    bool reserving_ = false;   // a reservation runs (written under wakeMutex_)
    bool droppedLate_ = false; // the connection was dropped because the server did not answer
    bool unanswered_ = false;  // the last call failed without the server's answer
    long long session_ = 0;
    int storeKey_ = 0; // the first key of the session's lock: the numbers table's object id
};

PostgresStore::Wait PostgresStore::waitFor(short events,
                                           std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return Wait::late;
        pollfd fds[2] = {{postgres().socket(conn_), events, 0}, {wake_[0], POLLIN, 0}};
        const int n = ::poll(fds, 2, static_cast<int>(left.count()));
        if (n < 0 && errno != EINTR)
            return Wait::ready; // libpq meets the fault itself
        if (n > 0 && (fds[1].revents & POLLIN) != 0)
            return Wait::interrupted;
        if (n > 0 && fds[0].revents != 0)
            return Wait::ready;
    }
}

PGresult* PostgresStore::abandon(Wait why) {
    postgres().finish(conn_);
    conn_ = nullptr;
    droppedLate_ = why == Wait::late;
    dropped_ = why == Wait::late ? "no answer from the server within " +
                                       std::to_string(statementTimeout.count()) +
                                       " s (the connection was dropped)"
                                 : "stopped while waiting for the server";
    return nullptr;
}

PGresult* PostgresStore::call(const char* sql, const std::vector<const char*>* values) {
    // An interrupt that came while no call was waiting is for no call.
    char drained[64];
    while (wake_[0] >= 0 && ::read(wake_[0], drained, sizeof drained) > 0) {
    }
    if (!conn_ || postgres().status(conn_) != CONNECTION_OK)
        return nullptr;
    const bool sent =
        values ? postgres().sendQueryParams(conn_, sql, static_cast<int>(values->size()), nullptr,
                                            values->data(), nullptr, nullptr, 0) != 0
               : postgres().sendQuery(conn_, sql) != 0;
    if (!sent)
        return nullptr;
    const auto deadline = std::chrono::steady_clock::now() + statementTimeout;
    for (int left; (left = postgres().flush(conn_)) != 0;) {
        if (left < 0)
            return nullptr;
        if (const Wait w = waitFor(POLLIN | POLLOUT, deadline); w != Wait::ready)
            return abandon(w);
        if (!postgres().consumeInput(conn_))
            return nullptr;
    }
    // The last result; after a failed statement the server runs no more of the text.
    PGresult* last = nullptr;
    for (;;) {
        while (postgres().isBusy(conn_)) {
            if (const Wait w = waitFor(POLLIN, deadline); w != Wait::ready) {
                if (last)
                    postgres().clear(last);
                return abandon(w);
            }
            if (!postgres().consumeInput(conn_)) {
                if (last)
                    postgres().clear(last);
                return nullptr;
            }
        }
        PGresult* next = postgres().getResult(conn_);
        if (!next)
            return last;
        if (last)
            postgres().clear(last);
        last = next;
    }
}

namespace {

std::vector<std::string> splitList(const std::string& text) {
    std::vector<std::string> items;
    std::size_t from = 0;
    for (;;) {
        const std::size_t comma = text.find(',', from);
        items.push_back(text.substr(from, comma - from));
        if (comma == std::string::npos)
            return items;
        from = comma + 1;
    }
}

std::string joinList(const std::vector<std::string>& items) {
    std::string text;
    for (const std::string& item : items)
        text += (text.empty() ? "" : ",") + item;
    return text;
}

// A value of the location, else libpq's environment default for it.
std::string valueOf(const std::vector<ConnectionOption>& options, const char* key,
                    const char* variable) {
    for (const ConnectionOption& o : options)
        if (o.key == key)
            return o.value;
    const char* fromEnvironment = std::getenv(variable);
    return fromEnvironment ? fromEnvironment : "";
}

} // namespace

bool PostgresStore::lookUpServer(std::chrono::steady_clock::time_point deadline,
                                 std::vector<std::pair<std::string, std::string>>& server) {
    const std::string hostText = valueOf(options_, "host", "PGHOST");
    // Addresses given by the location are libpq's to use as they are.
    if (hostText.empty() || !valueOf(options_, "hostaddr", "PGHOSTADDR").empty())
        return true;
    const std::vector<std::string> hosts = splitList(hostText);
    std::vector<std::string> ports = splitList(valueOf(options_, "port", "PGPORT"));
    const bool portEach = ports.size() > 1;
    if (portEach && ports.size() != hosts.size())
        return true; // libpq refuses the lists itself
    // A socket folder ('/', or '@' for an abstract one) and an address need no lookup.
    std::vector<std::unique_ptr<HostLookup>> lookups(hosts.size());
    bool anyName = false;
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        const std::string& h = hosts[i];
        if (!h.empty() && h[0] != '/' && h[0] != '@' && !isNumericAddress(h)) {
            lookups[i] = std::make_unique<HostLookup>(h);
            anyName = true;
        }
    }
    if (!anyName)
        return true;
    const auto waited = std::chrono::steady_clock::now();
    std::vector<std::string> hostList, addressList, portList, faults;
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        const std::string port = portEach ? ports[i] : "";
        if (!lookups[i]) {
            hostList.push_back(hosts[i]);
            addressList.emplace_back();
            portList.push_back(port);
            continue;
        }
        switch (lookups[i]->wait(deadline, [this] { return stopEndsConnecting(); })) {
        case HostLookup::Outcome::found:
            for (const std::string& address : lookups[i]->addresses()) {
                hostList.push_back(hosts[i]);
                addressList.push_back(address);
                portList.push_back(port);
            }
            break;
        case HostLookup::Outcome::failed:
            faults.push_back("could not translate host name \"" + hosts[i] +
                             "\" to address: " + lookups[i]->error());
            break;
        case HostLookup::Outcome::late:
            faults.push_back(
                "no answer from the name server for \"" + hosts[i] + "\" within " +
                std::to_string(std::chrono::ceil<std::chrono::seconds>(deadline - waited).count()) +
                " s");
            break;
        case HostLookup::Outcome::stopped:
            dropped_ = "stopped while looking up the server's name";
            return false;
        }
    }
    if (hostList.empty()) {
        for (const std::string& fault : faults)
            dropped_ += (dropped_.empty() ? "" : "; ") + fault;
        return false;
    }
    server.emplace_back("host", joinList(hostList));
    server.emplace_back("hostaddr", joinList(addressList));
    if (portEach)
        server.emplace_back("port", joinList(portList));
    return true;
}

bool PostgresStore::connect(std::chrono::seconds wait, std::string& error) {
    const std::string timeout = std::to_string(wait.count());
    if (wake_[0] < 0 && ::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        wake_[0] = wake_[1] = -1;
        error = name_ + ": cannot connect: no pipe for interrupts";
        return false;
    }
    if (conn_)
        postgres().finish(conn_);
    conn_ = nullptr;
    dropped_.clear();
    // Without waiting in libpq: the names are looked up and each step of the connection
    // waits here, bounded by `wait` (every host of the location together) and ended by an
    // interrupt. Names that took all of it leave the connection its least time still.
    auto deadline = std::chrono::steady_clock::now() + wait;
    std::vector<std::pair<std::string, std::string>> server;
    if (!lookUpServer(deadline, server))
        return fail(error, "cannot connect");
    deadline = std::max(deadline, std::chrono::steady_clock::now() + minimumConnectWait);
    // Later keywords override what the URI says about them.
    std::vector<const char*> keys = {"dbname",           "connect_timeout",     "keepalives",
                                     "keepalives_idle",  "keepalives_interval", "keepalives_count",
                                     "tcp_user_timeout", "application_name"};
    std::vector<const char*> values = {uri_.c_str(),     timeout.c_str(),   "1",
                                       keepaliveIdle,    keepaliveInterval, keepaliveCount,
                                       tcpUserTimeoutMs, "sorbel"};
    for (const auto& [key, value] : server) {
        keys.push_back(key.c_str());
        values.push_back(value.c_str());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
    conn_ = postgres().connectStartParams(keys.data(), values.data(), 1);
    if (!conn_ || postgres().status(conn_) == CONNECTION_BAD)
        return fail(error, "cannot connect");
    for (PostgresPollingStatusType step = PGRES_POLLING_WRITING;;) {
        if (step == PGRES_POLLING_OK)
            break;
        if (step == PGRES_POLLING_FAILED)
            return fail(error, "cannot connect");
        const Wait w = waitFor(step == PGRES_POLLING_READING ? POLLIN : POLLOUT, deadline);
        if (w != Wait::ready) {
            postgres().finish(conn_);
            conn_ = nullptr;
            dropped_ = w == Wait::late ? "no answer from the server within " +
                                             std::to_string(wait.count()) + " s"
                                       : "stopped while connecting";
            return fail(error, "cannot connect");
        }
        step = postgres().connectPoll(conn_);
    }
    if (postgres().setnonblocking(conn_, 1) != 0)
        return fail(error, "cannot connect");
    const std::string settings =
        "SET statement_timeout = '" + std::to_string(statementTimeout.count()) +
        "s'; SET lock_timeout = '" + std::to_string(statementTimeout.count()) +
        "s'; SET idle_in_transaction_session_timeout = '" +
        std::to_string(idleTransactionLimit.count()) +
        "s'; SET tcp_keepalives_idle = " + keepaliveIdle +
        "; SET tcp_keepalives_interval = " + keepaliveInterval +
        "; SET tcp_keepalives_count = " + keepaliveCount + "; SET client_min_messages = warning";
    if (!exec(settings.c_str(), error, "cannot set the session's time-outs"))
        return false;
    // From PostgreSQL 14 on, the server also checks an idle station's connection; older
    // servers go by the keepalives alone.
    const std::string check =
        std::string("SET client_connection_check_interval = '") + keepaliveIdle + "s'";
    const Result ignored(call(check.c_str(), nullptr));
    return true;
}

bool PostgresStore::open(const SequenceRequest& request, std::string& error) {
    if (!postgres().error.empty()) {
        error = name_ + ": " + postgres().error;
        return false;
    }
    // Never handed to libpq unread: its messages about a text it cannot read quote the text.
    std::vector<ConnectionOption> options;
    if (std::string cause; !readPostgresLocation(location_, options, cause)) {
        error = name_ + ": " + cause;
        return false;
    }
    options_ = std::move(options);
    if (!connect(connectTimeout, error))
        return false;
    if (request.readOnly)
        return openReadOnly(request, error);
    if (!begin(error))
        return false;
    if (!run("SELECT pg_advisory_xact_lock($1::int, 0)", {std::to_string(tablesKey)}).ok()) {
        fail(error, "cannot lock the tables");
        rollback();
        return false;
    }
    // A line makes no table: only the store's creation does.
    if (!request.create) {
        bool tables = false;
        if (!hasTables(tables, error)) {
            rollback();
            return false;
        }
        if (!tables) {
            rollback();
            error = name_ + ": " + noStoreYet(name_);
            return false;
        }
    }
    if (!makeOrRead(request, error)) {
        rollback();
        return false;
    }
    Result token = run("SELECT nextval('serial_sessions')");
    if (!token.ok()) {
        fail(error, "cannot take a session number");
        rollback();
        return false;
    }
    session_ = token.integer(0, 0);
    if (!readStoreKey(error)) {
        rollback();
        return false;
    }
    if (!commit(error) || !lockSession(error))
        return false;
    return voidGone(error) >= 0;
}

// A new session: a new token, its lock taken before anything else, then the numbers the old
// session reserved and this station still holds taken over, if no other station voided them
// meanwhile (the old session's lock went with it). The store key stays the one read at open.
bool PostgresStore::reconnect(std::string& error) {
    const auto deadline = std::chrono::steady_clock::now() + reconnectWindow;
    auto pause = std::chrono::duration_cast<std::chrono::steady_clock::duration>(reconnectPause);
    const long long old = session_;
    std::string cause = error;
    for (;;) {
        // After a stop, neither a reservation nor a link that stopped answering is tried
        // again: the line ends within the call's bound. A link the server closed is, for the
        // work already begun (a give-back, a row, still needs it).
        if (stopReserving_.load() && (droppedLate_ || reserving_)) {
            error = name_ + ": the connection was lost (" + cause +
                    "), and the line was stopped before it was back";
            return false;
        }
        const auto left = std::chrono::duration_cast<std::chrono::seconds>(
            deadline - std::chrono::steady_clock::now());
        std::string attempt;
        if (connect(std::clamp<std::chrono::seconds>(left, minimumConnectWait, connectTimeout),
                    attempt)) {
            Result token = run("SELECT nextval('serial_sessions')");
            if (!token.ok())
                return fail(error, "cannot take a session number after reconnecting");
            session_ = token.integer(0, 0);
            if (!lockSession(error))
                return false;
            if (!run("UPDATE serial_numbers SET session = $1 WHERE state = 'reserved' AND "
                     "session = $2",
                     {std::to_string(session_), std::to_string(old)})
                     .ok())
                return fail(error, "cannot keep the numbers reserved before reconnecting");
            return true;
        }
        cause = attempt;
        if (std::chrono::steady_clock::now() + pause >= deadline) {
            error = cause + " (the connection was lost; no reconnection within " +
                    std::to_string(reconnectWindow.count()) + " s)";
            return false;
        }
        std::this_thread::sleep_for(pause);
        pause *= 2;
    }
}

// Reads only, in read-only transactions: no table, sequence or lock is made, so that a user
// who may only SELECT can read the figures.
bool PostgresStore::openReadOnly(const SequenceRequest& request, std::string& error) {
    if (!exec("SET default_transaction_read_only = on", error, "cannot set read-only"))
        return false;
    bool tables = false;
    if (!hasTables(tables, error))
        return false;
    if (!tables) {
        error = name_ + ": " + noStoreHere;
        return false;
    }
    if (!readSequence(request, error))
        return false;
    return readStoreKey(error);
}

bool PostgresStore::query(const std::string& sql, const SqlValues& params, SqlRows* rows,
                          std::string& error, const char* what) {
    // The database keeps UTF-8: a text that is not (a settings file saved in a Windows code
    // page) is kept with each such byte as U+0080-U+00FF, as the JSON records show it, rather
    // than refused, which would lose every board's row.
    std::vector<std::optional<std::string>> texts;
    for (const SqlValue& value : params) {
        if (const auto* text = std::get_if<std::string>(&value))
            texts.emplace_back(utf8Text(*text));
        else if (const auto* integer = std::get_if<std::int64_t>(&value))
            texts.emplace_back(std::to_string(*integer));
        else if (const auto* real = std::get_if<double>(&value))
            texts.emplace_back(std::to_string(*real));
        else
            texts.emplace_back();
    }
    Result r = run(sql.c_str(), texts);
    if (!r.ok())
        return fail(error, what);
    if (rows) {
        for (int i = 0; i < r.rows(); ++i) {
            auto& row = rows->rows.emplace_back();
            for (int column = 0; column < r.columns(); ++column)
                row.push_back(r.isNull(i, column) ? std::nullopt
                                                  : std::optional(r.text(i, column)));
        }
        rows->affected = r.affected();
    }
    return true;
}

} // namespace

std::unique_ptr<NumberStore> openPostgresStore(const std::string& uri,
                                               const SequenceRequest& request, std::string& error) {
    auto store = std::make_unique<PostgresStore>(uri);
    if (!store->open(request, error))
        return nullptr;
    return store;
}

bool parseConnectionText(const std::string& text, std::vector<ConnectionOption>& options,
                         std::string& error) {
    options.clear();
    if (!postgres().error.empty()) {
        error = postgres().error;
        return false;
    }
    char* message = nullptr;
    PQconninfoOption* read = postgres().conninfoParse(text.c_str(), &message);
    if (!read) {
        error = message ? message : "out of memory";
        while (!error.empty() && (error.back() == '\n' || error.back() == ' '))
            error.pop_back();
        if (message)
            postgres().freemem(message);
        return false;
    }
    for (const PQconninfoOption* o = read; o->keyword; ++o)
        if (o->val)
            options.push_back({o->keyword, o->val, o->dispchar && o->dispchar[0] == '*'});
    postgres().conninfoFree(read);
    return true;
}

} // namespace sorbel::store
