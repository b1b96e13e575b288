#include "store/SqliteStore.h"

#include "system/SharedLibrary.h"

#include <sqlite3.h>

#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <thread>
#include <unistd.h>

namespace sorbel::store {

namespace {

constexpr const char* sqliteLibrary = "libsqlite3.so.0";

// The library's calls the store makes, bound at the first store of the process (SharedLibrary.h).
struct SqliteCalls {
    decltype(&::sqlite3_bind_double) bind_double = nullptr;
    decltype(&::sqlite3_bind_int64) bind_int64 = nullptr;
    decltype(&::sqlite3_bind_null) bind_null = nullptr;
    decltype(&::sqlite3_bind_text) bind_text = nullptr;
    decltype(&::sqlite3_busy_handler) busy_handler = nullptr;
    decltype(&::sqlite3_close_v2) close_v2 = nullptr;
    decltype(&::sqlite3_column_double) column_double = nullptr;
    decltype(&::sqlite3_column_int64) column_int64 = nullptr;
    decltype(&::sqlite3_column_text) column_text = nullptr;
    decltype(&::sqlite3_column_type) column_type = nullptr;
    decltype(&::sqlite3_errmsg) errmsg = nullptr;
    decltype(&::sqlite3_exec) exec = nullptr;
    decltype(&::sqlite3_extended_result_codes) extended_result_codes = nullptr;
    decltype(&::sqlite3_finalize) finalize = nullptr;
    decltype(&::sqlite3_free) free = nullptr;
    decltype(&::sqlite3_open_v2) open_v2 = nullptr;
    decltype(&::sqlite3_prepare_v2) prepare_v2 = nullptr;
    decltype(&::sqlite3_step) step = nullptr;
    std::string error; // empty when every call is bound
};

const SqliteCalls& sqlite() {
    static const SqliteCalls bound = [] {
        SqliteCalls c;
        void* library = openSharedLibrary(sqliteLibrary, c.error);
        if (library == nullptr ||
            !bindSymbol(library, "sqlite3_bind_double", c.bind_double, c.error) ||
            !bindSymbol(library, "sqlite3_bind_int64", c.bind_int64, c.error) ||
            !bindSymbol(library, "sqlite3_bind_null", c.bind_null, c.error) ||
            !bindSymbol(library, "sqlite3_bind_text", c.bind_text, c.error) ||
            !bindSymbol(library, "sqlite3_busy_handler", c.busy_handler, c.error) ||
            !bindSymbol(library, "sqlite3_close_v2", c.close_v2, c.error) ||
            !bindSymbol(library, "sqlite3_column_double", c.column_double, c.error) ||
            !bindSymbol(library, "sqlite3_column_int64", c.column_int64, c.error) ||
            !bindSymbol(library, "sqlite3_column_text", c.column_text, c.error) ||
            !bindSymbol(library, "sqlite3_column_type", c.column_type, c.error) ||
            !bindSymbol(library, "sqlite3_errmsg", c.errmsg, c.error) ||
            !bindSymbol(library, "sqlite3_exec", c.exec, c.error) ||
            !bindSymbol(library, "sqlite3_extended_result_codes", c.extended_result_codes,
                        c.error) ||
            !bindSymbol(library, "sqlite3_finalize", c.finalize, c.error) ||
            !bindSymbol(library, "sqlite3_free", c.free, c.error) ||
            !bindSymbol(library, "sqlite3_open_v2", c.open_v2, c.error) ||
            !bindSymbol(library, "sqlite3_prepare_v2", c.prepare_v2, c.error) ||
            !bindSymbol(library, "sqlite3_step", c.step, c.error)) {
            c.error = "the SQLite library is not available (" + c.error + ")";
        }
        return c;
    }();
    return bound;
}

// The pause between two looks at a locked database during the busy wait.
constexpr std::chrono::milliseconds busyPause{2};

// statfs's f_type of the file systems that share a folder between machines.
struct RemoteFileSystem {
    long type;
    const char* name;
};
constexpr RemoteFileSystem remoteFileSystems[] = {
    {0x6969, "NFS"},
    {0x517B, "SMB"},
    {static_cast<long>(0xFF534D42), "CIFS"},
    {static_cast<long>(0xFE534D42), "SMB2"},
    {0x5346414F, "AFS"},
    {0x00C36400, "Ceph"},
    {0x01021997, "9P"},
    {0x73757245, "Coda"},
    {0x47504653, "GPFS"},
    {0x65735546, "FUSE"}, // sshfs and other file systems served by a process
};

// The store's tables; a number that is free has no row.
constexpr const char* schema = R"(
CREATE TABLE IF NOT EXISTS serial_sequence (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    first INTEGER NOT NULL,
    last INTEGER,
    identity TEXT);
CREATE TABLE IF NOT EXISTS serial_numbers (
    number INTEGER PRIMARY KEY,
    state TEXT NOT NULL,
    host TEXT,
    pid INTEGER,
    started TEXT,
    reserved_at TEXT,
    station_lock INTEGER);
CREATE TABLE IF NOT EXISTS boards (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    time TEXT, station TEXT, operator TEXT, order_text TEXT, label TEXT, port TEXT,
    board INTEGER, serial INTEGER, serial_state TEXT, file TEXT, file_sha256 TEXT,
    result TEXT, exit_status INTEGER, bytes INTEGER, seconds REAL, retries INTEGER);
)";

// The lowest free number from ?1 on; null when every number up to the largest integer is
// taken (a number at the top has no successor to offer).
constexpr const char* lowestFree = R"(
SELECT CASE WHEN NOT EXISTS (SELECT 1 FROM serial_numbers WHERE number = ?1) THEN ?1
ELSE (SELECT MIN(s.number) + 1 FROM serial_numbers s WHERE s.number >= ?1 AND
      s.number < 9223372036854775807 AND
      NOT EXISTS (SELECT 1 FROM serial_numbers t WHERE t.number = s.number + 1)) END)";

std::string utcNow() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

std::string hostName() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0)
        return "localhost";
    return name;
}

std::string bootId() {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string id;
    std::getline(in, id);
    return id;
}

// The start time of a process in clock ticks since boot (field 22 of /proc/PID/stat), empty
// when there is no such process.
std::string processStart(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat))
        return {};
    // The command name in parentheses may hold blanks: count fields after its ')'.
    const auto close = stat.rfind(')');
    if (close == std::string::npos)
        return {};
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 22 && fields >> field; ++i)
        if (i == 22)
            return field;
    return {};
}

// The stations' lock file beside the store (STORE-stations): each station holds a write lock
// on one byte of it, its slot. The lock belongs to the open file description, so the kernel
// drops it when the station's process ends in any way (killed, crashed: a zombie holds no
// file), whatever host name, machine id or process id the process had; the descriptor is
// closed on exec, so a program the station starts does not hold it. A reservation names its
// slot; a slot whose byte no one holds belongs to a station that is gone.
constexpr const char* stationsSuffix = "-stations";
constexpr std::int64_t maxStations = 1 << 16;

class StationLocks {
public:
    StationLocks() = default;
    StationLocks(const StationLocks&) = delete;
    StationLocks& operator=(const StationLocks&) = delete;
    ~StationLocks() {
        if (fd_ >= 0)
            ::close(fd_);
    }

    // Opens the file (made with `mode` when missing) and takes the lowest free slot.
    bool hold(const std::string& path, mode_t mode, std::string& error) {
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, mode);
        if (fd_ < 0) {
            error = "cannot open the stations' lock file " + path + ": " + std::strerror(errno);
            return false;
        }
        for (std::int64_t slot = 1; slot <= maxStations; ++slot) {
            struct flock byte = lockOf(slot, F_WRLCK);
            if (::fcntl(fd_, F_OFD_SETLK, &byte) == 0) {
                slot_ = slot;
                return true;
            }
            if (errno != EAGAIN && errno != EACCES) {
                error = "cannot lock " + path + ": " + std::strerror(errno);
                return false;
            }
        }
        error = "more than " + std::to_string(maxStations) + " stations hold " + path;
        return false;
    }
    // Opens the file only to look at the slots (a reader); none is held when it is missing.
    bool look(const std::string& path, std::string& error) {
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0 && errno != ENOENT) {
            error = "cannot open the stations' lock file " + path + ": " + std::strerror(errno);
            return false;
        }
        return true;
    }
    std::int64_t slot() const { return slot_; }
    // Whether a station (this one included) holds the slot; when the kernel cannot say, it
    // is taken as held, so that no live station's number is voided.
    bool held(std::int64_t slot) const {
        if (slot == slot_ && slot_ != 0)
            return true;
        if (fd_ < 0)
            return false;
        struct flock byte = lockOf(slot, F_WRLCK);
        if (::fcntl(fd_, F_OFD_GETLK, &byte) != 0)
            return true;
        return byte.l_type != F_UNLCK;
    }

private:
    static struct flock lockOf(std::int64_t slot, short type) {
        struct flock byte {};
        byte.l_type = type;
        byte.l_whence = SEEK_SET;
        byte.l_start = static_cast<off_t>(slot);
        byte.l_len = 1;
        return byte;
    }

    int fd_ = -1;
    std::int64_t slot_ = 0;
};

class Statement {
public:
    Statement(sqlite3* db, const char* sql) { sqlite().prepare_v2(db, sql, -1, &stmt_, nullptr); }
    ~Statement() { sqlite().finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool ok() const { return stmt_ != nullptr; }
    Statement& bind(int i, const std::string& text) {
        sqlite().bind_text(stmt_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Statement& bind(int i, std::int64_t value) {
        sqlite().bind_int64(stmt_, i, value);
        return *this;
    }
    Statement& bind(int i, double value) {
        sqlite().bind_double(stmt_, i, value);
        return *this;
    }
    Statement& bindNull(int i) {
        sqlite().bind_null(stmt_, i);
        return *this;
    }
    // SQLITE_ROW, SQLITE_DONE or an error code.
    int step() { return stmt_ ? sqlite().step(stmt_) : SQLITE_ERROR; }
    bool isNull(int column) const { return sqlite().column_type(stmt_, column) == SQLITE_NULL; }
    std::int64_t integer(int column) const { return sqlite().column_int64(stmt_, column); }
    double real(int column) const { return sqlite().column_double(stmt_, column); }
    std::string text(int column) const {
        const auto* p = sqlite().column_text(stmt_, column);
        return p ? reinterpret_cast<const char*>(p) : "";
    }

private:
    sqlite3_stmt* stmt_ = nullptr;
};

// A file's device and inode; zero when there is no file at the path.
struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileId&) const = default;
};
FileId fileIdOf(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return {};
    return {info.st_dev, info.st_ino};
}

class SqliteStore final : public SerialStore {
public:
    explicit SqliteStore(std::string path) : path_(std::move(path)) { name_ = path_; }
    ~SqliteStore() override {
        if (db_)
            sqlite().close_v2(db_);
    }

    bool open(const SequenceRequest& request, std::string& error);

    Reservation reserve(std::uint64_t largest, std::string& error) override;
    bool release(std::uint64_t number, std::string& error) override;
    bool finish(std::uint64_t number, SerialState state, const BoardRecord& record,
                std::string& error) override;
    bool record(const BoardRecord& record, std::string& error) override;
    int reclaim(std::string& error) override;
    void stopReserving() override { stopReserving_.store(true); }
    bool boards(std::vector<BoardRecord>& rows, std::string& error) override;
    bool voidCount(std::uint64_t& count, std::string& error) override;
    bool goneCount(std::uint64_t& count, std::string& error) override;
    std::optional<SerialState> state(std::uint64_t number, std::string& error) override;

private:
    bool fail(std::string& error, const std::string& what) {
        error = name_ + ": " + what + ": " + (db_ ? sqlite().errmsg(db_) : "out of memory");
        return false;
    }
    bool exec(const char* sql, std::string& error, const char* what) {
        char* message = nullptr;
        if (sqlite().exec(db_, sql, nullptr, nullptr, &message) == SQLITE_OK)
            return true;
        error = name_ + ": " + what + ": " + (message ? message : sqlite().errmsg(db_));
        sqlite().free(message);
        return false;
    }
    bool begin(std::string& error) { return exec("BEGIN IMMEDIATE", error, "cannot begin"); }
    bool commit(std::string& error) {
        if (exec("COMMIT", error, "cannot commit"))
            return true;
        rollback();
        return false;
    }
    void rollback() { sqlite().exec(db_, "ROLLBACK", nullptr, nullptr, nullptr); }
    bool openReadOnly(const SequenceRequest& request, std::string& error);
    // The numbers reserved by stations that are gone; false with error.
    bool deadReservations(std::vector<std::int64_t>& dead, std::string& error);
    // Whether the table has the column (a store made before stations held locks has no
    // serial_numbers.station_lock, one made before identities no serial_sequence.identity).
    bool hasColumn(const char* table, const char* column, bool& has, std::string& error);
    // Within a transaction: reads the store's identity, giving a store without one its own.
    bool readIdentity(std::string& error);
    // Within a transaction: voids the reservations of stations that are gone.
    int reclaimLocked(std::string& error);
    bool insertBoard(const BoardRecord& record, std::string& error);
    // The file, its -wal and -shm as the path names them now.
    std::array<FileId, 3> filesAtPath() const {
        return {fileIdOf(path_), fileIdOf(path_ + "-wal"), fileIdOf(path_ + "-shm")};
    }
    // Within a transaction: whether the path still names the store this object opened.
    bool sameStore(std::string& error) {
        bool same = filesAtPath() == files_;
        if (same) {
            Statement read(db_, "SELECT identity FROM serial_sequence WHERE id = 1");
            same = read.step() == SQLITE_ROW && read.text(0) == identity_;
        }
        if (!same)
            error = name_ + removedOrReplaced;
        return same;
    }

    // The bounded busy wait: short pauses until the lock is free, busyWait has passed or, for
    // a reservation, stopReserving() came (SQLite's own wait would sleep through it).
    static int busyHandler(void* self, int count) {
        auto* store = static_cast<SqliteStore*>(self);
        if (store->reserving_ && store->stopReserving_.load())
            return 0;
        const auto now = std::chrono::steady_clock::now();
        if (count == 0)
            store->busySince_ = now;
        if (now - store->busySince_ >= busyWait)
            return 0;
        std::this_thread::sleep_for(busyPause);
        return 1;
    }

    std::mutex mutex_;
    std::atomic<bool> stopReserving_{false};
    bool reserving_ = false; // under mutex_: the busy wait is a reservation's
    std::chrono::steady_clock::time_point busySince_{};
    std::string path_;
    sqlite3* db_ = nullptr;
    StationLocks stations_;
    std::array<FileId, 3> files_{}; // the file, its -wal and -shm at the open
    bool lockColumn_ = true;        // a store made before stations held locks has none until opened
    std::string host_ = hostName();
    std::string boot_ = bootId();
    long pid_ = static_cast<long>(::getpid());
    std::string started_ = boot_ + ":" + processStart(pid_);
};

bool SqliteStore::open(const SequenceRequest& request, std::string& error) {
    if (!sqlite().error.empty()) {
        error = name_ + ": " + sqlite().error;
        return false;
    }
    if (const std::string fault = networkFileSystemFault(path_); !fault.empty()) {
        error = name_ + ": " + fault;
        return false;
    }
    if (request.readOnly)
        return openReadOnly(request, error);
    // A line makes no file: only the store's creation does.
    std::error_code missing;
    if (!request.create && !std::filesystem::exists(path_, missing)) {
        error = name_ + ": " + noStoreYet(name_);
        return false;
    }
    if (sqlite().open_v2(path_.c_str(), &db_,
                         SQLITE_OPEN_READWRITE | (request.create ? SQLITE_OPEN_CREATE : 0) |
                             SQLITE_OPEN_FULLMUTEX,
                         nullptr) != SQLITE_OK)
        return fail(error, "cannot open");
    sqlite().extended_result_codes(db_, 1);
    sqlite().busy_handler(db_, &SqliteStore::busyHandler, this);
    // Looked at before anything is changed: a file that holds no store keeps its journal mode.
    if (!request.create) {
        Statement tables(db_, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name IN "
                              "('serial_sequence', 'serial_numbers', 'boards')");
        if (tables.step() != SQLITE_ROW)
            return fail(error, "cannot read");
        if (tables.integer(0) != 3) {
            error = name_ + ": " + noStoreYet(name_);
            return false;
        }
    }
    if (!exec("PRAGMA journal_mode=WAL", error, "cannot set WAL mode") ||
        !exec("PRAGMA synchronous=FULL", error, "cannot set synchronous mode"))
        return false;
    // The lock file gets the store file's permissions: whoever may write the store may lock.
    struct stat file {};
    const mode_t mode = ::stat(path_.c_str(), &file) == 0 ? (file.st_mode & 0666) : 0644;
    if (std::string cause; !stations_.hold(path_ + stationsSuffix, mode, cause)) {
        error = name_ + ": " + cause;
        return false;
    }
    if (!begin(error))
        return false;
    if (!exec(schema, error, "cannot create the tables") ||
        !hasColumn("serial_numbers", "station_lock", lockColumn_, error) ||
        (!lockColumn_ && !exec("ALTER TABLE serial_numbers ADD COLUMN station_lock INTEGER", error,
                               "cannot add the stations' locks"))) {
        rollback();
        return false;
    }
    lockColumn_ = true;
    Statement read(db_, "SELECT first, last FROM serial_sequence WHERE id = 1");
    const int rc = read.step();
    if (rc == SQLITE_ROW) {
        if (request.create) {
            rollback();
            error = name_ + ": " + storeExists;
            return false;
        }
        sequence_.first = static_cast<std::uint64_t>(read.integer(0));
        if (!read.isNull(1))
            sequence_.last = static_cast<std::uint64_t>(read.integer(1));
        if (const std::string fault = sequenceMismatch(sequence_, request); !fault.empty()) {
            rollback();
            error = name_ + ": " + fault;
            return false;
        }
    } else if (rc == SQLITE_DONE && !request.create) {
        rollback();
        error = name_ + ": " + noStoreYet(name_);
        return false;
    } else if (rc == SQLITE_DONE) {
        sequence_.first = request.first.value_or(1);
        sequence_.last = request.last;
        identity_ = newStoreIdentity();
        Statement insert(db_, "INSERT INTO serial_sequence (id, first, last, identity) "
                              "VALUES (1, ?1, ?2, ?3)");
        insert.bind(1, static_cast<std::int64_t>(sequence_.first)).bind(3, identity_);
        if (sequence_.last)
            insert.bind(2, static_cast<std::int64_t>(*sequence_.last));
        else
            insert.bindNull(2);
        if (insert.step() != SQLITE_DONE) {
            fail(error, "cannot create the sequence");
            rollback();
            return false;
        }
    } else {
        fail(error, "cannot read the sequence");
        rollback();
        return false;
    }
    if (!readIdentity(error)) {
        rollback();
        return false;
    }
    // The slot was free: its reservations are those of a station that is gone.
    Statement earlier(db_, "UPDATE serial_numbers SET state = 'void' WHERE state = 'reserved' "
                           "AND station_lock = ?1");
    earlier.bind(1, stations_.slot());
    if (earlier.step() != SQLITE_DONE || reclaimLocked(error) < 0) {
        if (error.empty())
            fail(error, "cannot void a number");
        rollback();
        return false;
    }
    if (!commit(error))
        return false;
    // The journal's files are there while this connection is open (it holds the -shm).
    files_ = filesAtPath();
    return true;
}

bool SqliteStore::hasColumn(const char* table, const char* column, bool& has, std::string& error) {
    Statement found(db_, "SELECT COUNT(*) FROM pragma_table_info(?1) WHERE name = ?2");
    found.bind(1, std::string(table)).bind(2, std::string(column));
    if (found.step() != SQLITE_ROW)
        return fail(error, "cannot read the tables");
    has = found.integer(0) > 0;
    return true;
}

bool SqliteStore::readIdentity(std::string& error) {
    bool has = false;
    if (!hasColumn("serial_sequence", "identity", has, error))
        return false;
    if (!has && !exec("ALTER TABLE serial_sequence ADD COLUMN identity TEXT", error,
                      "cannot add the store's identity"))
        return false;
    Statement give(db_, "UPDATE serial_sequence SET identity = ?1 WHERE id = 1 AND "
                        "identity IS NULL");
    give.bind(1, newStoreIdentity());
    if (give.step() != SQLITE_DONE)
        return fail(error, "cannot give the store its identity");
    Statement read(db_, "SELECT identity FROM serial_sequence WHERE id = 1");
    if (read.step() != SQLITE_ROW)
        return fail(error, "cannot read the store's identity");
    identity_ = read.text(0);
    return true;
}

// The file as an SQLite URI (file:PATH?...), every byte but a path's plain ones encoded.
std::string fileUri(const std::string& path) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string uri = path.starts_with('/') ? "file://" : "file:";
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
            uri += c;
        } else {
            uri += '%';
            uri += hex[byte >> 4];
            uri += hex[byte & 0x0F];
        }
    }
    return uri;
}

// Reads without writing a byte: through the journal a line keeps beside the file while it
// has the store open (the -wal file is there), else the file alone, as an immutable one:
// SQLite would otherwise make the journal's files (which needs a folder it may write, and
// leaves files another user's line could not write), and a file without them holds every
// row already.
bool SqliteStore::openReadOnly(const SequenceRequest& request, std::string& error) {
    std::error_code ec;
    if (!std::filesystem::exists(path_, ec)) {
        error = name_ + ": " + noStoreHere;
        return false;
    }
    const bool journal = std::filesystem::exists(path_ + "-wal", ec);
    const std::string uri = fileUri(path_) + (journal ? "?mode=ro" : "?immutable=1");
    if (sqlite().open_v2(uri.c_str(), &db_,
                         SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX,
                         nullptr) != SQLITE_OK)
        return fail(error, "cannot open");
    sqlite().extended_result_codes(db_, 1);
    sqlite().busy_handler(db_, &SqliteStore::busyHandler, this);
    Statement tables(db_, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name IN "
                          "('serial_sequence', 'serial_numbers', 'boards')");
    if (tables.step() != SQLITE_ROW)
        return fail(error, "cannot read");
    if (tables.integer(0) != 3) {
        error = name_ + ": " + noStoreHere;
        return false;
    }
    if (std::string cause; !stations_.look(path_ + stationsSuffix, cause)) {
        error = name_ + ": " + cause;
        return false;
    }
    if (!hasColumn("serial_numbers", "station_lock", lockColumn_, error))
        return false;
    bool identity = false;
    if (!hasColumn("serial_sequence", "identity", identity, error))
        return false;
    Statement read(db_, identity ? "SELECT first, last, identity FROM serial_sequence WHERE id = 1"
                                 : "SELECT first, last, '' FROM serial_sequence WHERE id = 1");
    const int rc = read.step();
    if (rc == SQLITE_DONE) {
        error = name_ + ": " + noStoreHere;
        return false;
    }
    if (rc != SQLITE_ROW)
        return fail(error, "cannot read the sequence");
    sequence_.first = static_cast<std::uint64_t>(read.integer(0));
    if (!read.isNull(1))
        sequence_.last = static_cast<std::uint64_t>(read.integer(1));
    identity_ = read.text(2);
    if (const std::string fault = sequenceMismatch(sequence_, request); !fault.empty()) {
        error = name_ + ": " + fault;
        return false;
    }
    return true;
}

bool SqliteStore::deadReservations(std::vector<std::int64_t>& dead, std::string& error) {
    dead.clear();
    Statement list(db_, lockColumn_ ? "SELECT number, station_lock, host, pid, started FROM "
                                      "serial_numbers WHERE state = 'reserved'"
                                    : "SELECT number, NULL, host, pid, started FROM "
                                      "serial_numbers WHERE state = 'reserved'");
    int rc;
    while ((rc = list.step()) == SQLITE_ROW) {
        bool alive = true;
        if (!list.isNull(1)) {
            alive = stations_.held(list.integer(1));
        } else if (list.text(2) == host_) {
            // Reserved before stations held locks: by its process on this host, as then.
            const long pid = static_cast<long>(list.integer(3));
            const std::string started = list.text(4);
            alive = started.starts_with(boot_ + ":") &&
                    started == boot_ + ":" + processStart(pid) && !processStart(pid).empty();
        }
        if (!alive)
            dead.push_back(list.integer(0));
    }
    return rc == SQLITE_DONE || fail(error, "cannot read the reservations");
}

int SqliteStore::reclaimLocked(std::string& error) {
    std::vector<std::int64_t> dead;
    if (!deadReservations(dead, error))
        return -1;
    for (const std::int64_t number : dead) {
        Statement voiding(db_, "UPDATE serial_numbers SET state = 'void' WHERE number = ?1");
        voiding.bind(1, number);
        if (voiding.step() != SQLITE_DONE) {
            fail(error, "cannot void a number");
            return -1;
        }
    }
    return static_cast<int>(dead.size());
}

Reservation SqliteStore::reserve(std::uint64_t largest, std::string& error) {
    std::lock_guard lock(mutex_);
    if (stopReserving_.load())
        return {Reserve::busy, 0};
    reserving_ = true;
    const int began = sqlite().exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    reserving_ = false;
    if ((began & 0xFF) == SQLITE_BUSY)
        return {Reserve::busy, 0}; // another station holds the store, or the wait was stopped
    if (began != SQLITE_OK) {
        fail(error, "cannot begin");
        return {};
    }
    if (!sameStore(error)) {
        rollback();
        return {};
    }
    if (reclaimLocked(error) < 0) {
        rollback();
        return {};
    }
    Statement pick(db_, lowestFree);
    pick.bind(1, static_cast<std::int64_t>(sequence_.first));
    if (pick.step() != SQLITE_ROW) {
        fail(error, "cannot find a free number");
        rollback();
        return {};
    }
    if (pick.isNull(0)) {
        rollback();
        return {Reserve::exhausted, 0};
    }
    const auto number = static_cast<std::uint64_t>(pick.integer(0));
    std::uint64_t ceiling =
        std::min<std::uint64_t>(largest, std::numeric_limits<std::int64_t>::max());
    if (sequence_.last)
        ceiling = std::min(ceiling, *sequence_.last);
    if (number > ceiling) {
        rollback();
        return {Reserve::exhausted, 0};
    }
    Statement insert(db_, "INSERT INTO serial_numbers (number, state, host, pid, started, "
                          "reserved_at, station_lock) VALUES (?1, 'reserved', ?2, ?3, ?4, ?5, ?6)");
    insert.bind(1, static_cast<std::int64_t>(number))
        .bind(2, host_)
        .bind(3, static_cast<std::int64_t>(pid_))
        .bind(4, started_)
        .bind(5, utcNow())
        .bind(6, stations_.slot());
    if (insert.step() != SQLITE_DONE) {
        fail(error, "cannot reserve a number");
        rollback();
        return {};
    }
    if (!commit(error))
        return {};
    return {Reserve::ok, number};
}

bool SqliteStore::release(std::uint64_t number, std::string& error) {
    std::lock_guard lock(mutex_);
    Statement drop(db_, "DELETE FROM serial_numbers WHERE number = ?1 AND state = 'reserved'");
    drop.bind(1, static_cast<std::int64_t>(number));
    return drop.step() == SQLITE_DONE || fail(error, "cannot give a number back");
}

bool SqliteStore::insertBoard(const BoardRecord& r, std::string& error) {
    Statement insert(db_, "INSERT INTO boards (time, station, operator, order_text, label, port, "
                          "board, serial, serial_state, file, file_sha256, result, exit_status, "
                          "bytes, seconds, retries) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
                          "?10, ?11, ?12, ?13, ?14, ?15, ?16)");
    insert.bind(1, r.time)
        .bind(2, r.station)
        .bind(3, r.operatorName)
        .bind(4, r.order)
        .bind(5, r.label)
        .bind(6, r.port)
        .bind(7, static_cast<std::int64_t>(r.board));
    if (r.serial)
        insert.bind(8, static_cast<std::int64_t>(*r.serial));
    else
        insert.bindNull(8);
    insert.bind(9, r.serialState)
        .bind(10, r.file)
        .bind(11, r.fileSha256)
        .bind(12, r.result)
        .bind(13, static_cast<std::int64_t>(r.exitStatus))
        .bind(14, static_cast<std::int64_t>(r.bytes))
        .bind(15, r.seconds)
        .bind(16, static_cast<std::int64_t>(r.retries));
    return insert.step() == SQLITE_DONE || fail(error, "cannot record the board");
}

bool SqliteStore::finish(std::uint64_t number, SerialState state, const BoardRecord& record,
                         std::string& error) {
    std::lock_guard lock(mutex_);
    if (!begin(error))
        return false;
    // A number voided meanwhile (its reservation taken for a dead one's) keeps its row.
    Statement update(db_, "INSERT INTO serial_numbers (number, state) VALUES (?1, ?2) "
                          "ON CONFLICT (number) DO UPDATE SET state = excluded.state");
    update.bind(1, static_cast<std::int64_t>(number)).bind(2, std::string(serialStateText(state)));
    if (update.step() != SQLITE_DONE || !insertBoard(record, error)) {
        if (error.empty())
            fail(error, "cannot mark the number");
        rollback();
        return false;
    }
    return commit(error);
}

bool SqliteStore::record(const BoardRecord& record, std::string& error) {
    std::lock_guard lock(mutex_);
    return insertBoard(record, error);
}

int SqliteStore::reclaim(std::string& error) {
    std::lock_guard lock(mutex_);
    if (!begin(error))
        return -1;
    const int voided = reclaimLocked(error);
    if (voided < 0) {
        rollback();
        return -1;
    }
    return commit(error) ? voided : -1;
}

bool SqliteStore::boards(std::vector<BoardRecord>& rows, std::string& error) {
    std::lock_guard lock(mutex_);
    Statement list(db_, "SELECT time, station, operator, order_text, label, port, board, serial, "
                        "serial_state, file, file_sha256, result, exit_status, bytes, seconds, "
                        "retries FROM boards ORDER BY id");
    rows.clear();
    int rc;
    while ((rc = list.step()) == SQLITE_ROW) {
        BoardRecord r;
        r.time = list.text(0);
        r.station = list.text(1);
        r.operatorName = list.text(2);
        r.order = list.text(3);
        r.label = list.text(4);
        r.port = list.text(5);
        r.board = static_cast<int>(list.integer(6));
        if (!list.isNull(7))
            r.serial = static_cast<std::uint64_t>(list.integer(7));
        r.serialState = list.text(8);
        r.file = list.text(9);
        r.fileSha256 = list.text(10);
        r.result = list.text(11);
        r.exitStatus = static_cast<int>(list.integer(12));
        r.bytes = static_cast<std::uint64_t>(list.integer(13));
        r.seconds = list.real(14);
        r.retries = static_cast<int>(list.integer(15));
        rows.push_back(std::move(r));
    }
    return rc == SQLITE_DONE || fail(error, "cannot read the boards");
}

bool SqliteStore::voidCount(std::uint64_t& count, std::string& error) {
    std::lock_guard lock(mutex_);
    Statement q(db_, "SELECT COUNT(*) FROM serial_numbers WHERE state = 'void'");
    if (q.step() != SQLITE_ROW)
        return fail(error, "cannot count void numbers");
    count = static_cast<std::uint64_t>(q.integer(0));
    return true;
}

bool SqliteStore::goneCount(std::uint64_t& count, std::string& error) {
    std::lock_guard lock(mutex_);
    std::vector<std::int64_t> dead;
    if (!deadReservations(dead, error))
        return false;
    count = dead.size();
    return true;
}

std::optional<SerialState> SqliteStore::state(std::uint64_t number, std::string& error) {
    std::lock_guard lock(mutex_);
    Statement q(db_, "SELECT state FROM serial_numbers WHERE number = ?1");
    q.bind(1, static_cast<std::int64_t>(number));
    const int rc = q.step();
    if (rc == SQLITE_DONE)
        return std::nullopt;
    if (rc != SQLITE_ROW) {
        fail(error, "cannot read a number");
        return std::nullopt;
    }
    const std::string s = q.text(0);
    return s == "used"       ? SerialState::used
           : s == "reserved" ? SerialState::reserved
                             : SerialState::voided;
}

} // namespace

std::string networkFileSystemFault(const std::string& path) {
    return networkFileSystemFault(path, [](const std::string& where) -> std::optional<long> {
        struct statfs info {};
        if (::statfs(where.c_str(), &info) != 0)
            return std::nullopt;
        return static_cast<long>(info.f_type);
    });
}

std::string networkFileSystemFault(const std::string& path, const FileSystemType& typeOf) {
    // The file's own file system: a link (to the file or a folder on the way) may lead
    // elsewhere. The file itself when it is there, else the folder it will be made in.
    std::error_code ec;
    const std::filesystem::path resolved =
        std::filesystem::weakly_canonical(std::filesystem::absolute(path, ec), ec);
    const bool exists = std::filesystem::exists(resolved, ec);
    const std::optional<long> type = typeOf((exists ? resolved : resolved.parent_path()).string());
    if (!type)
        return {}; // the open names a folder that is not there
    for (const RemoteFileSystem& fs : remoteFileSystems)
        if (*type == fs.type ||
            static_cast<std::uint32_t>(*type) == static_cast<std::uint32_t>(fs.type))
            return std::string("on a network file system (") + fs.name +
                   "): use a PostgreSQL store to share numbers between machines";
    return {};
}

std::unique_ptr<SerialStore> openSqliteStore(const std::string& path,
                                             const SequenceRequest& request, std::string& error) {
    auto store = std::make_unique<SqliteStore>(path);
    if (!store->open(request, error))
        return nullptr;
    return store;
}

} // namespace sorbel::store
