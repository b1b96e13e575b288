// SqlStore: the serial store written once over SQL (see NumberStore.h): the schema, the
// free-number query, reserve's steps, the give-back, finish, record and the statistics. A
// database supplies its connection (how a statement is sent and its rows read, its
// transactions and locks, how a station proves it lives) and its dialect (placeholders, the
// integer and real types, the columns naming a reservation's station).
//
//  storeSchema(dialect): the store's three tables in the dialect's types
//  NumberStore's calls (reserve, release, finish, record, reclaim, stopReserving, boards,
//    voidCount, goneCount, state): written once over SQL
//  sql(text): a statement with the dialect's placeholders and types
//  query, script, begin, commit, rollback, beginReservation, lockNumbers, voidGone, ...: the
//    database's side, which a backend implements
//  makeOrRead(request, error), readSequence(request, error), readIdentity(error): the steps
//    the opens share
//
// Statements are written with ?1, ?2, ... for their parameters and {INT}, {REAL}, {KEY} and
// {RESERVER} for the dialect's types and columns (sql() puts the dialect's in). A backend
// implements query() and script() and the hooks below; every public call takes the object's
// lock (calls are serialised) and runs the steps in order. release, finish, record, reclaim
// and reserve that fail because the link dropped run once more after the backend's
// reconnect() says it is back.
#pragma once

#include "store/NumberStore.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace sorbel::store {

// What differs between the databases in the text of a statement.
struct SqlDialect {
    char placeholder;          // '?' for ?1 (SQLite), '$' for $1 (PostgreSQL)
    const char* integer;       // a 64-bit integer column
    const char* real;          // a double column
    const char* boardKey;      // the boards' own increasing key column
    const char* reserverTypes; // serial_numbers' columns naming a reservation's station
    const char* moreSchema;    // statements the schema needs beside its three tables
};

// A parameter: null, an integer, a double or a text.
using SqlValue = std::variant<std::monostate, std::int64_t, double, std::string>;
using SqlValues = std::vector<SqlValue>;

// The rows a statement gave, every value as text (null as nullopt), and the rows it changed.
struct SqlRows {
    std::vector<std::vector<std::optional<std::string>>> rows;
    long long affected = 0;

    int count() const { return static_cast<int>(rows.size()); }
    bool isNull(int row, int column) const { return !rows[row][column].has_value(); }
    std::string text(int row, int column) const { return rows[row][column].value_or(""); }
    long long integer(int row, int column) const;
    double real(int row, int column) const;
};

// The store's tables in the dialect's types (every store has the same three).
std::string storeSchema(const SqlDialect& dialect);

class SqlStore : public NumberStore {
public:
    // Stopped -> busy; begin the write transaction (busy when another station held the store
    // past the wait); the location still names the store (sameStore); lock the numbers; void
    // the numbers of stations that are gone; the lowest free number from the sequence's first
    // on; exhausted past last or `largest`; insert it reserved by this station; commit. A
    // reservation that fails after stopReserving() is busy, with no error.
    Reservation reserve(std::uint64_t largest, std::string& error) override;
    // release() and finish() act only on a number this station holds reserved; for another
    // they fail, naming it "no longer reserved to this station".
    bool release(std::uint64_t number, std::string& error) override;
    bool finish(std::uint64_t number, SerialState state, const BoardRecord& record,
                std::string& error) override;
    bool record(const BoardRecord& record, std::string& error) override;
    int reclaim(std::string& error) override;
    void stopReserving() override;
    bool boards(std::vector<BoardRecord>& rows, std::string& error) override;
    bool voidCount(std::uint64_t& count, std::string& error) override;
    bool goneCount(std::uint64_t& count, std::string& error) override;
    std::optional<SerialState> state(std::uint64_t number, std::string& error) override;

protected:
    explicit SqlStore(const SqlDialect& dialect) : dialect_(dialect) {}

    // The statement with the dialect's placeholders and types.
    std::string sql(const char* text) const;

    // --- The database's side ---
    // One statement with parameters; rows (when given) gets what it returned. False with
    // error "NAME: what: cause".
    virtual bool query(const std::string& sql, const SqlValues& params, SqlRows* rows,
                       std::string& error, const char* what) = 0;
    // Fixed text without parameters, several statements allowed.
    virtual bool script(const std::string& sql, std::string& error, const char* what) = 0;
    virtual bool begin(std::string& error) = 0;
    virtual bool commit(std::string& error) = 0;
    virtual void rollback() = 0;
    // Begins a reservation's transaction: ok, busy (another station holds the store past the
    // wait, or the wait was stopped) or failed with error.
    virtual Reserve beginReservation(std::string& error) = 0;
    // Within the reservation: one reservation at a time over the whole line.
    virtual bool lockNumbers(std::string& error) = 0;
    // Within a transaction: whether the files or link still lead to the store opened.
    virtual bool sameFiles() { return true; }
    // Whether a store whose identity cannot be read counts as removed or replaced (a file
    // put in its place), rather than as a failed call (a link that may come back).
    virtual bool unreadableIsReplaced() const { return false; }
    // Within a transaction: voids the reservations of stations that are gone (how many), or
    // -1 with error; counts them without changing anything.
    virtual int voidGone(std::string& error) = 0;
    virtual bool countGone(std::uint64_t& count, std::string& error) = 0;
    // The columns, values (from ?2 on) and parameters a reservation is marked with.
    struct Reserver {
        const char* columns;
        const char* values;
        SqlValues params;
    };
    virtual Reserver reserver() = 0;
    // The column naming a reservation's station and this station's value in it.
    virtual const char* ownerColumn() const = 0;
    virtual std::int64_t owner() const = 0;
    // After a failed call: true when the link had dropped and is back (error cleared).
    virtual bool reconnected(std::string& error) {
        (void)error;
        return false;
    }
    // Whether a reservation may start (false once stopped), and its end.
    virtual bool startReserving();
    virtual void endReserving() {}
    // Wakes a reservation waiting for the database after stopReserving().
    virtual void wakeReservation() {}
    // Whether the table has the column (a store made earlier may lack one).
    virtual bool hasColumn(const char* table, const char* column, bool& has,
                           std::string& error) = 0;

    // --- Steps the opens share ---
    // Within the open's write transaction, under the store's lock: makes the tables (a create
    // request) or finds them, upgrades them (upgrade(), after the tables are there), makes or
    // reads the sequence and reads the identity, giving a store without one its own. The
    // caller rolls back on false.
    bool makeOrRead(const SequenceRequest& request, std::string& error);
    virtual bool upgrade(std::string& error) {
        (void)error;
        return true;
    }
    // A read-only open: the sequence and identity as they are (identity empty when the store
    // has no identity column), refused when there is no sequence or the request differs.
    bool readSequence(const SequenceRequest& request, std::string& error);
    // Within a transaction: reads the identity, giving a store without one its own.
    bool readIdentity(std::string& error);

    std::mutex mutex_;
    std::atomic<bool> stopReserving_{false};

private:
    template <typename Call> bool retried(std::string& error, Call call) {
        if (call())
            return true;
        if (!reconnected(error))
            return false;
        error.clear();
        return call();
    }
    Reservation reserveOnce(std::uint64_t largest, std::string& error);
    bool sameStore(std::string& error);
    bool releaseOnce(std::uint64_t number, std::string& error);
    bool finishOnce(std::uint64_t number, SerialState state, const BoardRecord& record,
                    std::string& error);
    bool insertBoard(const BoardRecord& record, std::string& error);
    std::string notReservedHere(std::uint64_t number) const;

    const SqlDialect& dialect_;
};

} // namespace sorbel::store
