#include "store/SqliteStore.h"

#include "store/SqlStore.h"
#include "system/Machine.h"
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
    decltype(&::sqlite3_changes) changes = nullptr;
    decltype(&::sqlite3_close_v2) close_v2 = nullptr;
    decltype(&::sqlite3_column_count) column_count = nullptr;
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
            !bindSymbol(library, "sqlite3_changes", c.changes, c.error) ||
            !bindSymbol(library, "sqlite3_close_v2", c.close_v2, c.error) ||
            !bindSymbol(library, "sqlite3_column_count", c.column_count, c.error) ||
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

// The machine's name as a reservation made before stations held locks names it.
std::string localHost() {
    const std::string name = machine::hostName();
    return name.empty() ? "localhost" : name;
}

// A double as text that reads back as the same double.
std::string exactText(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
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
    int columns() const { return sqlite().column_count(stmt_); }
    bool isNull(int column) const { return sqlite().column_type(stmt_, column) == SQLITE_NULL; }
    bool isReal(int column) const { return sqlite().column_type(stmt_, column) == SQLITE_FLOAT; }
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

// What SQLite's statements say differently: ?1 placeholders, INTEGER (64 bits, and the row's
// own key for a table's integer primary key), and a reservation named by its station's slot
// (and, for one made before stations held locks, by host, process and start time).
constexpr SqlDialect sqliteDialect{
    '?',
    "INTEGER",
    "REAL",
    "INTEGER PRIMARY KEY AUTOINCREMENT",
    "host TEXT,\n    pid INTEGER,\n    started TEXT,\n    reserved_at TEXT,\n    station_lock "
    "INTEGER",
    "",
};

class SqliteStore final : public SqlStore {
public:
    explicit SqliteStore(std::string path) : SqlStore(sqliteDialect), path_(std::move(path)) {
        name_ = path_;
    }
    ~SqliteStore() override {
        if (db_)
            sqlite().close_v2(db_);
    }

    bool open(const SequenceRequest& request, std::string& error);

private:
    bool fail(std::string& error, const std::string& what) {
        error = name_ + ": " + what + ": " + (db_ ? sqlite().errmsg(db_) : "out of memory");
        return false;
    }
    bool query(const std::string& sql, const SqlValues& params, SqlRows* rows, std::string& error,
               const char* what) override;
    bool script(const std::string& sql, std::string& error, const char* what) override {
        char* message = nullptr;
        if (sqlite().exec(db_, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK)
            return true;
        error = name_ + ": " + what + ": " + (message ? message : sqlite().errmsg(db_));
        sqlite().free(message);
        return false;
    }
    bool begin(std::string& error) override {
        return script("BEGIN IMMEDIATE", error, "cannot begin");
    }
    bool commit(std::string& error) override {
        if (script("COMMIT", error, "cannot commit"))
            return true;
        rollback();
        return false;
    }
    void rollback() override { sqlite().exec(db_, "ROLLBACK", nullptr, nullptr, nullptr); }
    // One writer at a time: the write transaction is the store's lock, taken at its start.
    Reserve beginReservation(std::string& error) override {
        reserving_ = true;
        const int began = sqlite().exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        reserving_ = false;
        if ((began & 0xFF) == SQLITE_BUSY)
            return Reserve::busy; // another station holds the store, or the wait was stopped
        if (began != SQLITE_OK) {
            fail(error, "cannot begin");
            return Reserve::failed;
        }
        return Reserve::ok;
    }
    bool lockNumbers(std::string&) override { return true; }
    // The file and its journal are the ones opened (else a copy was put back, or the files
    // removed while this connection kept the old ones open).
    bool sameFiles() override { return filesAtPath() == files_; }
    bool unreadableIsReplaced() const override { return true; }
    int voidGone(std::string& error) override;
    bool countGone(std::uint64_t& count, std::string& error) override {
        std::vector<std::int64_t> dead;
        if (!deadReservations(dead, error))
            return false;
        count = dead.size();
        return true;
    }
    Reserver reserver() override {
        return {"host, pid, started, reserved_at, station_lock",
                "?2, ?3, ?4, ?5, ?6",
                {host_, std::int64_t{pid_}, started_, machine::utcTimestamp(), stations_.slot()}};
    }
    const char* ownerColumn() const override { return "station_lock"; }
    std::int64_t owner() const override { return stations_.slot(); }
    bool hasColumn(const char* table, const char* column, bool& has, std::string& error) override;
    // A store made before stations held locks gets its station_lock column.
    bool upgrade(std::string& error) override {
        if (!hasColumn("serial_numbers", "station_lock", lockColumn_, error))
            return false;
        if (!lockColumn_ && !script("ALTER TABLE serial_numbers ADD COLUMN station_lock INTEGER",
                                    error, "cannot add the stations' locks"))
            return false;
        lockColumn_ = true;
        return true;
    }
    // Whether the file holds the store's three tables.
    bool hasTables(bool& has, std::string& error, const char* what) {
        Statement tables(db_, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name "
                              "IN ('serial_sequence', 'serial_numbers', 'boards')");
        if (tables.step() != SQLITE_ROW)
            return fail(error, what);
        has = tables.integer(0) == 3;
        return true;
    }
    bool openReadOnly(const SequenceRequest& request, std::string& error);
    // The numbers reserved by stations that are gone; false with error.
    bool deadReservations(std::vector<std::int64_t>& dead, std::string& error);
    // The file, its -wal and -shm as the path names them now.
    std::array<FileId, 3> filesAtPath() const {
        return {fileIdOf(path_), fileIdOf(path_ + "-wal"), fileIdOf(path_ + "-shm")};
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

    bool reserving_ = false; // under mutex_: the busy wait is a reservation's
    std::chrono::steady_clock::time_point busySince_{};
    std::string path_;
    sqlite3* db_ = nullptr;
    StationLocks stations_;
    std::array<FileId, 3> files_{}; // the file, its -wal and -shm at the open
    bool lockColumn_ = true;        // a store made before stations held locks has none until opened
    std::string host_ = localHost();
    std::string boot_ = bootId();
    long pid_ = static_cast<long>(::getpid());
    std::string started_ = boot_ + ":" + processStart(pid_);
};

bool SqliteStore::query(const std::string& sql, const SqlValues& params, SqlRows* rows,
                        std::string& error, const char* what) {
    Statement s(db_, sql.c_str());
    if (!s.ok())
        return fail(error, what);
    for (std::size_t i = 0; i < params.size(); ++i) {
        const int at = static_cast<int>(i) + 1;
        if (const auto* text = std::get_if<std::string>(&params[i]))
            s.bind(at, *text);
        else if (const auto* integer = std::get_if<std::int64_t>(&params[i]))
            s.bind(at, *integer);
        else if (const auto* real = std::get_if<double>(&params[i]))
            s.bind(at, *real);
        else
            s.bindNull(at);
    }
    int rc;
    while ((rc = s.step()) == SQLITE_ROW) {
        if (!rows)
            continue;
        auto& row = rows->rows.emplace_back();
        for (int column = 0; column < s.columns(); ++column) {
            if (s.isNull(column))
                row.emplace_back();
            else if (s.isReal(column))
                row.emplace_back(exactText(s.real(column)));
            else
                row.emplace_back(s.text(column));
        }
    }
    if (rc != SQLITE_DONE)
        return fail(error, what);
    if (rows)
        rows->affected = sqlite().changes(db_);
    return true;
}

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
        bool tables = false;
        if (!hasTables(tables, error, "cannot read"))
            return false;
        if (!tables) {
            error = name_ + ": " + noStoreYet(name_);
            return false;
        }
    }
    if (!script("PRAGMA journal_mode=WAL", error, "cannot set WAL mode") ||
        !script("PRAGMA synchronous=FULL", error, "cannot set synchronous mode"))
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
    if (!makeOrRead(request, error)) {
        rollback();
        return false;
    }
    // The slot was free: its reservations are those of a station that is gone.
    Statement earlier(db_, "UPDATE serial_numbers SET state = 'void' WHERE state = 'reserved' "
                           "AND station_lock = ?1");
    earlier.bind(1, stations_.slot());
    if (earlier.step() != SQLITE_DONE || voidGone(error) < 0) {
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
    bool tables = false;
    if (!hasTables(tables, error, "cannot read"))
        return false;
    if (!tables) {
        error = name_ + ": " + noStoreHere;
        return false;
    }
    if (std::string cause; !stations_.look(path_ + stationsSuffix, cause)) {
        error = name_ + ": " + cause;
        return false;
    }
    if (!hasColumn("serial_numbers", "station_lock", lockColumn_, error))
        return false;
    return readSequence(request, error);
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

int SqliteStore::voidGone(std::string& error) {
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

std::unique_ptr<NumberStore> openSqliteStore(const std::string& path,
                                             const SequenceRequest& request, std::string& error) {
    auto store = std::make_unique<SqliteStore>(path);
    if (!store->open(request, error))
        return nullptr;
    return store;
}

} // namespace sorbel::store
