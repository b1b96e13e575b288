/*
 * Keeps the serial store in SQL in a form shared by database dialects. The schema and queries are
 * written once, with {INT}, {REAL}, {KEY} and {RESERVER} tokens and ?N placeholders; storeSchema()
 * and sql() fill these from the dialect. An open goes through makeOrRead() (create or check) or
 * readSequence() (read and check), and both set sequence_ and identity_. Each public operation
 * takes mutex_ and runs its body through retried(). A reservation checks sameStore(), locks the
 * numbers, voids gone reservations, then inserts a reserved row for the lowest free number;
 * finish() and release() touch only rows this station owns.
 */
#include "store/SqlStore.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <limits>

namespace sorbel::store {

namespace {

// The store's tables; a number that is free has no row.
constexpr const char* schema = R"(
CREATE TABLE IF NOT EXISTS serial_sequence (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    first {INT} NOT NULL,
    last {INT},
    identity TEXT);
CREATE TABLE IF NOT EXISTS serial_numbers (
    number {INT} PRIMARY KEY,
    state TEXT NOT NULL,
    {RESERVER});
CREATE TABLE IF NOT EXISTS boards (
    id {KEY},
    time TEXT, station TEXT, operator TEXT, order_text TEXT, label TEXT, port TEXT,
    board INTEGER, serial {INT}, serial_state TEXT, file TEXT, file_sha256 TEXT,
    result TEXT, exit_status INTEGER, bytes {INT}, seconds {REAL}, retries INTEGER);
)";

// The lowest free number from ?1 on; null when every number up to the largest integer is
// taken (a number at the top has no successor to offer).
constexpr const char* lowestFree = R"(
SELECT CASE WHEN NOT EXISTS (SELECT 1 FROM serial_numbers WHERE number = CAST(?1 AS {INT}))
THEN CAST(?1 AS {INT})
ELSE (SELECT MIN(s.number) + 1 FROM serial_numbers s WHERE s.number >= CAST(?1 AS {INT}) AND
      s.number < 9223372036854775807 AND
      NOT EXISTS (SELECT 1 FROM serial_numbers t WHERE t.number = s.number + 1)) END)";

// The order here must match the ?1..?16 values in insertBoard() and the column indices 0..15 read
// back in boards().
constexpr const char* boardColumns =
    "time, station, operator, order_text, label, port, board, serial, serial_state, file, "
    "file_sha256, result, exit_status, bytes, seconds, retries";

// Searching resumes after the inserted text, so a replacement that contains the token is not
// replaced again. For example, replacing {INT} by BIGINT in "{INT} {INT}" gives "BIGINT BIGINT".
std::string replaced(std::string text, const std::string& token, const std::string& by) {
    for (std::size_t at = 0; (at = text.find(token, at)) != std::string::npos; at += by.size())
        text.replace(at, token.size(), by);
    return text;
}

// A value above the largest int64 comes out negative (modulo 2^64); reserveOnce() keeps the
// numbers it reserves at or below that largest value.
std::int64_t asInteger(std::uint64_t value) {
    return static_cast<std::int64_t>(value);
}

} // namespace

// A null reads as 0, so callers that must tell null from zero check isNull() first. The text is
// parsed in base 10.
long long SqlRows::integer(int row, int column) const {
    const auto& value = rows[row][column];
    return value ? std::strtoll(value->c_str(), nullptr, 10) : 0;
}

// A null reads as 0.0.
double SqlRows::real(int row, int column) const {
    const auto& value = rows[row][column];
    return value ? std::strtod(value->c_str(), nullptr) : 0.0;
}

// {RESERVER} is filled first, so the dialect's reserver column text may itself use {INT}, which
// the next step fills. moreSchema is appended after every replacement and gets none.
std::string storeSchema(const SqlDialect& dialect) {
    std::string text = replaced(schema, "{RESERVER}", dialect.reserverTypes);
    text = replaced(text, "{INT}", dialect.integer);
    text = replaced(text, "{REAL}", dialect.real);
    text = replaced(text, "{KEY}", dialect.boardKey);
    return text + dialect.moreSchema;
}

// Each '?' followed by a digit becomes the dialect's placeholder and keeps its digits: with a
// placeholder of $, "?1 AND ?2" becomes "$1 AND $2". A '?' with no digit after it stays as it is.
std::string SqlStore::sql(const char* text) const {
    std::string out;
    for (const char* p = text; *p; ++p)
        out += (*p == '?' && std::isdigit(static_cast<unsigned char>(p[1]))) ? dialect_.placeholder
                                                                             : *p;
    return replaced(out, "{INT}", dialect_.integer);
}

bool SqlStore::startReserving() {
    return !stopReserving_.load();
}

// Sets the flag before waking, so a woken reservation that fails is seen by reserve() as stopped
// and reported busy rather than as an error.
void SqlStore::stopReserving() {
    stopReserving_.store(true);
    wakeReservation();
}

std::string SqlStore::notReservedHere(std::uint64_t number) const {
    return name_ + ": the number " + std::to_string(number) +
           " is no longer reserved to this station (voided while its connection was lost)";
}

// Adds the identity column to a store made without one. It sets an identity only where none is
// stored yet (IS NULL), so an existing identity is kept, then reads back whatever is stored. No
// sequence row gives noStoreHere.
bool SqlStore::readIdentity(std::string& error) {
    bool has = false;
    if (!hasColumn("serial_sequence", "identity", has, error))
        return false;
    if (!has && !script("ALTER TABLE serial_sequence ADD COLUMN identity TEXT", error,
                        "cannot add the store's identity"))
        return false;
    if (!query(sql("UPDATE serial_sequence SET identity = ?1 WHERE id = 1 AND identity IS NULL"),
               {newStoreIdentity()}, nullptr, error, "cannot give the store its identity"))
        return false;
    SqlRows read;
    if (!query("SELECT identity FROM serial_sequence WHERE id = 1", {}, &read, error,
               "cannot read the store's identity"))
        return false;
    if (read.count() != 1) {
        error = name_ + ": cannot read the store's identity: " + noStoreHere;
        return false;
    }
    identity_ = read.text(0, 0);
    return true;
}

// The tables are made with IF NOT EXISTS, so this is harmless on an existing store. With a
// sequence row, a create request fails with storeExists, and any other request loads the row and
// checks it against the request. With no row, only a create request inserts one, with first
// defaulting to 1.
bool SqlStore::makeOrRead(const SequenceRequest& request, std::string& error) {
    if (!script(storeSchema(dialect_), error, "cannot create the tables") || !upgrade(error))
        return false;
    SqlRows read;
    if (!query("SELECT first, last FROM serial_sequence WHERE id = 1", {}, &read, error,
               "cannot read the sequence"))
        return false;
    if (read.count() == 1) {
        if (request.create) {
            error = name_ + ": " + storeExists;
            return false;
        }
        sequence_.first = static_cast<std::uint64_t>(read.integer(0, 0));
        if (!read.isNull(0, 1))
            sequence_.last = static_cast<std::uint64_t>(read.integer(0, 1));
        if (const std::string fault = sequenceMismatch(sequence_, request); !fault.empty()) {
            error = name_ + ": " + fault;
            return false;
        }
    } else if (!request.create) {
        error = name_ + ": " + noStoreYet(name_);
        return false;
    } else {
        sequence_.first = request.first.value_or(1);
        sequence_.last = request.last;
        // The null in the second slot stores no last number unless one was requested.
        SqlValues values{asInteger(sequence_.first), std::monostate{}, newStoreIdentity()};
        if (sequence_.last)
            values[1] = asInteger(*sequence_.last);
        if (!query(sql("INSERT INTO serial_sequence (id, first, last, identity) "
                       "VALUES (1, ?1, ?2, ?3)"),
                   values, nullptr, error, "cannot create the sequence"))
            return false;
    }
    // A new store's identity also goes through readIdentity(), which leaves it as inserted and
    // reads it back into identity_.
    return readIdentity(error);
}

// Writes nothing: a store without the identity column reads '' as its identity instead of being
// given one.
bool SqlStore::readSequence(const SequenceRequest& request, std::string& error) {
    bool identity = false;
    if (!hasColumn("serial_sequence", "identity", identity, error))
        return false;
    SqlRows read;
    if (!query(identity ? "SELECT first, last, identity FROM serial_sequence WHERE id = 1"
                        : "SELECT first, last, '' FROM serial_sequence WHERE id = 1",
               {}, &read, error, "cannot read the sequence"))
        return false;
    if (read.count() != 1) {
        error = name_ + ": " + noStoreHere;
        return false;
    }
    sequence_.first = static_cast<std::uint64_t>(read.integer(0, 0));
    if (!read.isNull(0, 1))
        sequence_.last = static_cast<std::uint64_t>(read.integer(0, 1));
    identity_ = read.text(0, 2);
    if (const std::string fault = sequenceMismatch(sequence_, request); !fault.empty()) {
        error = name_ + ": " + fault;
        return false;
    }
    return true;
}

// Within a transaction: whether the location still names the store this object opened (a
// store removed, or put back from a copy or made again, holds other files or another
// identity).
bool SqlStore::sameStore(std::string& error) {
    // Different files mean removed or replaced. A failed read counts as replaced only when
    // unreadableIsReplaced() says so; otherwise the query's error is returned. A null or different
    // identity also counts as replaced.
    if (sameFiles()) {
        SqlRows read;
        if (query("SELECT identity FROM serial_sequence WHERE id = 1", {}, &read, error,
                  "cannot read the store's identity")) {
            if (read.count() == 1 && !read.isNull(0, 0) && read.text(0, 0) == identity_)
                return true;
        } else if (!unreadableIsReplaced()) {
            return false;
        }
    }
    error = name_ + removedOrReplaced;
    return false;
}

// mutex_ keeps this object's operations one at a time. A stop seen before starting returns busy
// without touching the database. The lambda counts every outcome other than failed as done, so
// busy and exhausted are not repeated.
Reservation SqlStore::reserve(std::uint64_t largest, std::string& error) {
    std::lock_guard lock(mutex_);
    if (!startReserving())
        return {Reserve::busy, 0};
    Reservation r;
    retried(error, [&] {
        r = reserveOnce(largest, error);
        return r.outcome != Reserve::failed;
    });
    endReserving();
    // Only a failure with the stop flag set becomes busy with no error. Any other failure keeps
    // its message.
    if (r.outcome == Reserve::failed && stopReserving_.load()) {
        error.clear(); // ended by stopReserving(): nothing was reserved
        return {Reserve::busy, 0};
    }
    return r;
}

// Runs in a single transaction: the store check, the number lock and the voiding of gone
// reservations all come before the pick, and the insert follows. Every failure after the
// transaction began rolls it back, except a failed commit.
Reservation SqlStore::reserveOnce(std::uint64_t largest, std::string& error) {
    if (const Reserve began = beginReservation(error); began != Reserve::ok)
        return {began, 0};
    const auto abort = [&] {
        rollback();
        return Reservation{};
    };
    // voidGone() returns a negative count on failure.
    if (!sameStore(error) || !lockNumbers(error) || voidGone(error) < 0)
        return abort();
    SqlRows pick;
    if (!query(sql(lowestFree), {asInteger(sequence_.first)}, &pick, error,
               "cannot find a free number"))
        return abort();
    if (pick.count() != 1) {
        error = name_ + ": cannot find a free number";
        return abort();
    }
    // Null means every number from first up to the largest int64 is taken.
    if (pick.isNull(0, 0)) {
        rollback();
        return {Reserve::exhausted, 0};
    }
    const auto number = static_cast<std::uint64_t>(pick.integer(0, 0));
    // Capped at the largest int64 because numbers are stored signed. With largest at the uint64
    // maximum and last 1000, the ceiling is 1000, and a pick of 1001 gives exhausted.
    std::uint64_t ceiling =
        std::min<std::uint64_t>(largest, std::numeric_limits<std::int64_t>::max());
    if (sequence_.last)
        ceiling = std::min(ceiling, *sequence_.last);
    if (number > ceiling) {
        rollback();
        return {Reserve::exhausted, 0};
    }
    // The reserver's params follow the number, so its values take ?2 onward.
    Reserver by = reserver();
    SqlValues params{asInteger(number)};
    params.insert(params.end(), by.params.begin(), by.params.end());
    const std::string insert = std::string("INSERT INTO serial_numbers (number, state, ") +
                               by.columns + ") VALUES (?1, 'reserved', " + by.values + ")";
    if (!query(sql(insert.c_str()), params, nullptr, error, "cannot reserve a number"))
        return abort();
    // A failed commit returns a default Reservation without a rollback.
    if (!commit(error))
        return {};
    return {Reserve::ok, number};
}

bool SqlStore::release(std::uint64_t number, std::string& error) {
    std::lock_guard lock(mutex_);
    return retried(error, [&] { return releaseOnce(number, error); });
}

// Deletes only a row still reserved and owned by this station, which makes the number free for
// lowestFree again. A used, voided or foreign number matches no row, and the result is the
// notReservedHere error.
bool SqlStore::releaseOnce(std::uint64_t number, std::string& error) {
    const std::string drop = std::string("DELETE FROM serial_numbers WHERE number = ?1 AND "
                                         "state = 'reserved' AND ") +
                             ownerColumn() + " = ?2";
    SqlRows r;
    if (!query(sql(drop.c_str()), {asInteger(number), owner()}, &r, error,
               "cannot give a number back"))
        return false;
    if (r.affected != 1) {
        error = notReservedHere(number);
        return false;
    }
    return true;
}

// Opens no transaction of its own: finishOnce() calls it inside one, and record() calls it alone.
// The serial column stays null when the board has no serial.
bool SqlStore::insertBoard(const BoardRecord& r, std::string& error) {
    const std::string insert = std::string("INSERT INTO boards (") + boardColumns +
                               ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, "
                               "?13, ?14, ?15, ?16)";
    SqlValues values{r.time,
                     r.station,
                     r.operatorName,
                     r.order,
                     r.label,
                     r.port,
                     std::int64_t{r.board},
                     std::monostate{},
                     r.serialState,
                     r.file,
                     r.fileSha256,
                     r.result,
                     std::int64_t{r.exitStatus},
                     asInteger(r.bytes),
                     r.seconds,
                     std::int64_t{r.retries}};
    if (r.serial)
        values[7] = asInteger(*r.serial);
    return query(sql(insert.c_str()), values, nullptr, error, "cannot record the board");
}

bool SqlStore::finish(std::uint64_t number, SerialState state, const BoardRecord& record,
                      std::string& error) {
    std::lock_guard lock(mutex_);
    return retried(error, [&] { return finishOnce(number, state, record, error); });
}

// Only a number this station holds reserved: one voided meanwhile (its reserver seemed gone
// while the link was down) stays void, and the board's row is not written.
bool SqlStore::finishOnce(std::uint64_t number, SerialState state, const BoardRecord& record,
                          std::string& error) {
    // The mark and the board's row commit together; any failure rolls back, so the number stays
    // reserved and no row is written.
    if (!begin(error))
        return false;
    const std::string mark = std::string("UPDATE serial_numbers SET state = ?2 WHERE "
                                         "number = ?1 AND state = 'reserved' AND ") +
                             ownerColumn() + " = ?3";
    SqlRows r;
    // serialStateText() gives "void" for voided, the same text voidCount() counts.
    if (!query(sql(mark.c_str()), {asInteger(number), std::string(serialStateText(state)), owner()},
               &r, error, "cannot mark the number")) {
        rollback();
        return false;
    }
    if (r.affected != 1) {
        error = notReservedHere(number);
        rollback();
        return false;
    }
    if (!insertBoard(record, error)) {
        rollback();
        return false;
    }
    return commit(error);
}

// Writes a board row without changing any number.
bool SqlStore::record(const BoardRecord& record, std::string& error) {
    std::lock_guard lock(mutex_);
    return retried(error, [&] { return insertBoard(record, error); });
}

// Returns the count voided, or -1 on failure. A failed commit sets -1 so that the lambda reports
// failure.
int SqlStore::reclaim(std::string& error) {
    std::lock_guard lock(mutex_);
    int voided = -1;
    retried(error, [&] {
        if (!begin(error))
            return false;
        voided = voidGone(error);
        if (voided < 0) {
            rollback();
            return false;
        }
        if (!commit(error))
            voided = -1;
        return voided >= 0;
    });
    return voided;
}

// Rows come in id order. The caller's vector is cleared only after the read succeeds, so a failed
// read leaves it as it was.
bool SqlStore::boards(std::vector<BoardRecord>& rows, std::string& error) {
    std::lock_guard lock(mutex_);
    SqlRows q;
    if (!query(std::string("SELECT ") + boardColumns + " FROM boards ORDER BY id", {}, &q, error,
               "cannot read the boards"))
        return false;
    rows.clear();
    for (int i = 0; i < q.count(); ++i) {
        BoardRecord r;
        r.time = q.text(i, 0);
        r.station = q.text(i, 1);
        r.operatorName = q.text(i, 2);
        r.order = q.text(i, 3);
        r.label = q.text(i, 4);
        r.port = q.text(i, 5);
        r.board = static_cast<int>(q.integer(i, 6));
        // A null serial leaves r.serial empty, while the other integer columns read null as 0.
        if (!q.isNull(i, 7))
            r.serial = static_cast<std::uint64_t>(q.integer(i, 7));
        r.serialState = q.text(i, 8);
        r.file = q.text(i, 9);
        r.fileSha256 = q.text(i, 10);
        r.result = q.text(i, 11);
        r.exitStatus = static_cast<int>(q.integer(i, 12));
        r.bytes = static_cast<std::uint64_t>(q.integer(i, 13));
        r.seconds = q.real(i, 14);
        r.retries = static_cast<int>(q.integer(i, 15));
        rows.push_back(std::move(r));
    }
    return true;
}

bool SqlStore::voidCount(std::uint64_t& count, std::string& error) {
    std::lock_guard lock(mutex_);
    SqlRows q;
    if (!query("SELECT COUNT(*) FROM serial_numbers WHERE state = 'void'", {}, &q, error,
               "cannot count void numbers"))
        return false;
    // A result with no row reads as zero.
    count = q.count() == 1 ? static_cast<std::uint64_t>(q.integer(0, 0)) : 0;
    return true;
}

bool SqlStore::goneCount(std::uint64_t& count, std::string& error) {
    std::lock_guard lock(mutex_);
    return countGone(count, error);
}

// A free number (no row) and a failed read both give nullopt. Any stored text other than used or
// reserved reads as voided.
std::optional<SerialState> SqlStore::state(std::uint64_t number, std::string& error) {
    std::lock_guard lock(mutex_);
    SqlRows q;
    if (!query(sql("SELECT state FROM serial_numbers WHERE number = ?1"), {asInteger(number)}, &q,
               error, "cannot read a number"))
        return std::nullopt;
    if (q.count() == 0)
        return std::nullopt;
    const std::string s = q.text(0, 0);
    return s == "used"       ? SerialState::used
           : s == "reserved" ? SerialState::reserved
                             : SerialState::voided;
}

} // namespace sorbel::store
