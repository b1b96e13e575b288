// NumberStore: the line's store of serial numbers and board records, an SQLite file on one
// machine or a PostgreSQL database shared by several stations.
//
//  openSerialStore(location, request, error): opens (or for a create request makes) a store
//  name(), sequence(), identity(): the store as shown, its numbers' range, its own identity
//  reserve(largest, error): the lowest free number, reserved to this station
//  release(number, error): a reserved number goes back
//  finish(number, state, record, error): the number's final state and the board's row
//  record(row, error): a board row without a number
//  reclaim(error): voids the numbers whose reserver is gone
//  stopReserving(): no new number is reserved; any thread but a signal handler
//  boards(rows, error), voidCount(count, error), goneCount(count, error), state(number, error):
//    the reading calls
//  serialStateText(state), noStoreYet(name), newStoreIdentity(), sequenceMismatch(stored,
//    request): the store's texts, identities and sequence check
//
// A readOnly request (statistics) only reads: the store is opened without write access (an
// SQLite file or folder the process may not write, a PostgreSQL user that may only SELECT),
// nothing is created, changed or voided, and an SQLite file keeps its journal mode. Only the
// reading calls (boards, voidCount, goneCount, state) may be used on it.
// PostgreSQL: a call that finds the link to the server gone (a restart, a session the server
// ended) reconnects, trying for at most reconnectWindow (not after stopReserving() when the
// server stopped answering), and runs once more. The new session takes a new token and its own
// lock first, under the store key read at open; then it takes over the numbers this station
// holds reserved under the old session, unless another station voided them meanwhile (the old
// session's lock went with it). finish() and release() act only on a number still reserved to
// this station: for one voided meanwhile they fail, naming it "no longer reserved to this
// station", and its row is not written.
// Every free-text value goes to the database as a bound parameter.
// One object may be used from several threads: its calls are serialised. Each blocks at most
// about statementTimeout (PostgreSQL) or the busy wait (SQLite); a failed call returns false
// (or Reserve::failed) with error set and changes nothing. PostgreSQL waits for the server
// without blocking in libpq: a call whose answer has not come within statementTimeout (a
// frozen link) ends, "no answer from the server within 10 s", and its connection is dropped; a
// reconnection after it (above) adds at most about reconnectWindow.
#pragma once

#include "store/StoreLocation.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sorbel::store {

inline constexpr std::chrono::seconds connectTimeout{5};
inline constexpr const char* serialsUnavailable = "serial numbers are not available in this build";
inline constexpr std::chrono::seconds statementTimeout{10};
inline constexpr std::chrono::seconds reconnectWindow{10};
inline constexpr std::chrono::seconds busyWait{10};
// How long a PostgreSQL station's transaction may sit idle before the server ends its session:
// a station stopped inside one (SIGSTOP, a laptop's suspend) then holds no other station up
// for longer. Every transaction of the store is a few statements sent back to back.
inline constexpr std::chrono::seconds idleTransactionLimit{3};
inline constexpr std::chrono::seconds reclaimInterval{30};

enum class SerialState { reserved, used, voided };
// "reserved", "used", "void": the texts the store holds.
const char* serialStateText(SerialState state);

struct Sequence {
    std::uint64_t first = 1;
    std::optional<std::uint64_t> last;
};

// What a run names: unset values take what the store holds (or the defaults at creation).
struct SequenceRequest {
    std::optional<std::uint64_t> first;
    std::optional<std::uint64_t> last;
    // Only read a store that is there (statistics), without write access: one without its
    // tables and sequence is refused with noStoreHere, and nothing is created or changed.
    bool readOnly = false;
    // Make the store (its tables and sequence): refused where one is already.
    bool create = false;
};
inline constexpr const char* noStoreHere = "holds no serial store (no sequence of numbers)";
inline constexpr const char* storeExists = "already holds a serial store";
// The fault of a reservation whose store is no longer the one the station opened.
inline constexpr const char* removedOrReplaced = " was removed or replaced";
// The fault of a line's open where no store is: names the command that makes one.
std::string noStoreYet(const std::string& name);

// One board's row: what the log line holds, with the serial number and its state.
struct BoardRecord {
    std::string time; // UTC, "2026-12-12T23:45:49.123Z"
    std::string station;
    std::string operatorName;
    std::string order;
    std::string label;
    std::string port;
    int board = 0;
    std::optional<std::uint64_t> serial;
    std::string serialState; // "used", "void" or empty
    std::string file;
    std::string fileSha256;
    std::string result; // "ok", "failed", "interrupted"
    int exitStatus = 0;
    std::uint64_t bytes = 0;
    double seconds = 0;
    int retries = 0;
};

enum class Reserve { ok, exhausted, busy, failed };
struct Reservation {
    Reserve outcome = Reserve::failed;
    std::uint64_t number = 0;
};

class NumberStore {
public:
    virtual ~NumberStore() = default;

    // The location as it may be shown (printableLocation).
    const std::string& name() const { return name_; }
    const Sequence& sequence() const { return sequence_; }
    // The store's own identity, a random text made when the store is created and kept inside
    // it (its sequence's row), so that a store put in another's place is told apart. A store
    // made before stores had one gets one the first time a line opens it, under the store's
    // lock; a readOnly open reads such a store as it is (identity empty).
    const std::string& identity() const { return identity_; }

    // Takes the lowest number from first on that is neither reserved, used nor void, in one
    // transaction, and marks it reserved by this station, which proves it lives by a lock it
    // holds until it ends in any way (SQLite: an operating-system lock on a byte of a file
    // beside the store; PostgreSQL: an advisory lock the session holds until it ends). Before
    // that it voids the numbers whose reserver is gone. Before anything, it checks that the
    // location still names the store this object opened (its identity; for an SQLite file also
    // the device and inode of the file and of its -wal and -shm files, as they were at the
    // open): if not, Reserve::failed with "NAME was removed or replaced" (removedOrReplaced),
    // and nothing is written. exhausted when that number would pass the sequence's last or
    // `largest` (what the format holds). busy (nothing reserved, the store unchanged) when
    // another station held the store past the wait (SQLite: one writer at a time; a station
    // stopped inside its transaction holds it until it resumes), or when stopReserving() ended
    // it; the caller may try again. Another station never holds a PostgreSQL store for long:
    // the lock is taken only around the insert, and the server ends a station's transaction
    // that sits idle for idleTransactionLimit (a station stopped inside it finds its session
    // gone).
    virtual Reservation reserve(std::uint64_t largest, std::string& error) = 0;
    // The number goes back (no byte of it reached a board); the next reserve may give it
    // again. release and finish act only on a number this station holds reserved: for another
    // (another station's, or one voided meanwhile) they fail, naming it "no longer reserved to
    // this station", and nothing is written.
    virtual bool release(std::uint64_t number, std::string& error) = 0;
    // The number's final state and the board's row, in one transaction; a void number is never
    // given again.
    virtual bool finish(std::uint64_t number, SerialState state, const BoardRecord& record,
                        std::string& error) = 0;
    // A board row without a number.
    virtual bool record(const BoardRecord& record, std::string& error) = 0;
    // The numbers voided, or -1 with error.
    // Voids the numbers whose reserver is gone; opening and reserve() do it too. A line calls
    // it at least every reclaimInterval while it runs so that a dead reserver's number is void
    // within a minute.
    virtual int reclaim(std::string& error) = 0;
    // No new number is reserved: a reserve() in progress or waiting for another station ends
    // at once with busy (PostgreSQL: the waiting call drops its connection and the server rolls
    // the transaction back; no request goes over the link, so a frozen link or a name lookup
    // never holds it up), and every later reserve() returns busy at once. Work already begun on
    // a number (release, finish, record) is never cut short: it finishes within its own wait.
    // Any thread but a signal handler.
    virtual void stopReserving() = 0;

    // Every board row in the order recorded, and the count of void numbers (statistics).
    virtual bool boards(std::vector<BoardRecord>& rows, std::string& error) = 0;
    virtual bool voidCount(std::uint64_t& count, std::string& error) = 0;
    // The numbers still reserved by a reserver that is gone (void once a line opens the store).
    // goneCount() is what the next reclaim will void, changing nothing.
    virtual bool goneCount(std::uint64_t& count, std::string& error) = 0;
    // The state of one number; nullopt when it is free (never reserved, or released).
    virtual std::optional<SerialState> state(std::uint64_t number, std::string& error) = 0;

protected:
    std::string name_;
    Sequence sequence_;
    std::string identity_;
};

// A new store identity: 128 random bits as 32 hexadecimal digits.
std::string newStoreIdentity();

// A PostgreSQL location (StoreLocation.h: a postgresql:// URI or a key=value connection
// string) or an SQLite file. A store is made only by a request that says so (create:
// sorbel-cli --serial-store-create), which refuses a location that already holds one
// (storeExists); every other open refuses a location that holds none (noStoreYet, naming the
// command that makes one) and makes no file, table or row. The store's sequence (first
// number, optional last) is fixed when the store is created, from the request (first 1 when
// not given); a later open whose request names other values is refused. Opening voids the
// numbers whose reserver is gone. Null, with error naming the store (printableLocation) and
// the cause, when it cannot be opened, reached or created, or the request differs. Blocks at
// most about connectTimeout (PostgreSQL: the server's host names are looked up within it, not
// by libpq, whose lookup waits as long as the system's resolver does; a name server that does
// not answer is "no answer from the name server for "NAME" within N s") or the busy wait
// (SQLite). A build without stores (Windows) always fails, with serialsUnavailable.
std::unique_ptr<NumberStore> openSerialStore(const std::string& location,
                                             const SequenceRequest& request, std::string& error);

// The sequence a store is created with, or the fault of a request against the stored one
// ("the first number 5 differs from the store's 1").
std::string sequenceMismatch(const Sequence& stored, const SequenceRequest& request);

} // namespace sorbel::store
