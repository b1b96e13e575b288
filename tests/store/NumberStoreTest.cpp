// The line's store, SQLite and PostgreSQL alike: the lowest free number, numbers given back or
// voided, the sequence fixed at creation, several processes reserving at once, a reserver
// killed in the middle of a board, and free text kept as it was given.
#include "FreezingProxy.h"
#include "StoreFixture.h"
#include "StubNameServer.h"

#include "store/SqliteStore.h"

#include <gmock/gmock.h>
#include <sqlite3.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <sched.h>
#include <set>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace sorbel::store::test {
namespace {

using namespace std::chrono_literals;

using ::testing::HasSubstr;

constexpr std::uint64_t anyNumber = 0xFFFFFFFF;

BoardRecord boardRow(std::uint64_t serial, const std::string& state) {
    BoardRecord r;
    r.time = "2026-12-12T10:00:00.000Z";
    r.station = "bench-1";
    r.port = "/dev/ttyUSB0";
    r.board = 1;
    r.serial = serial;
    r.serialState = state;
    r.file = "/srv/fw.hex";
    r.fileSha256 = std::string(64, 'a');
    r.result = state == "used" ? "ok" : "failed";
    r.exitStatus = state == "used" ? 0 : 1;
    r.bytes = 4544;
    r.seconds = 2.5;
    return r;
}

std::uint64_t reserveOne(NumberStore& store) {
    std::string error;
    const Reservation r = store.reserve(anyNumber, error);
    EXPECT_EQ(r.outcome, Reserve::ok) << error;
    return r.number;
}

class StoreTest : public StoreFixture {};

TEST_P(StoreTest, GivenBackBeforeTheBytesVoidAfter) {
    auto store = open();
    ASSERT_TRUE(store);
    std::string error;
    EXPECT_EQ(reserveOne(*store), 1U);
    EXPECT_EQ(reserveOne(*store), 2U);
    // Board 1 failed before any byte of its number was acknowledged: 1 goes back.
    ASSERT_TRUE(store->release(1, error)) << error;
    EXPECT_EQ(store->state(1, error), std::nullopt);
    EXPECT_EQ(reserveOne(*store), 1U);
    // Board 1 again fails after its number was written: void, never given again.
    ASSERT_TRUE(store->finish(1, SerialState::voided, boardRow(1, "void"), error)) << error;
    ASSERT_TRUE(store->finish(2, SerialState::used, boardRow(2, "used"), error)) << error;
    EXPECT_EQ(reserveOne(*store), 3U);
    EXPECT_EQ(store->state(1, error), SerialState::voided);
    EXPECT_EQ(store->state(2, error), SerialState::used);
    EXPECT_EQ(store->state(3, error), SerialState::reserved);
    std::uint64_t voided = 0;
    ASSERT_TRUE(store->voidCount(voided, error)) << error;
    EXPECT_EQ(voided, 1U);
    std::vector<BoardRecord> rows;
    ASSERT_TRUE(store->boards(rows, error)) << error;
    ASSERT_EQ(rows.size(), 2U);
    EXPECT_EQ(rows[0].serial, 1U);
    EXPECT_EQ(rows[0].serialState, "void");
    EXPECT_EQ(rows[1].result, "ok");
    EXPECT_DOUBLE_EQ(rows[1].seconds, 2.5);
}

// A number another station holds reserved is neither given back nor finished by this one:
// given back, it would be given again while its reserver still writes it to a board.
TEST_P(StoreTest, OnlyItsReserverGivesBackOrFinishesANumber) {
    auto reserver = open();
    auto other = open();
    ASSERT_TRUE(reserver && other);
    std::string error;
    ASSERT_EQ(reserveOne(*reserver), 1U);
    EXPECT_FALSE(other->release(1, error));
    EXPECT_THAT(error, HasSubstr("the number 1 is no longer reserved to this station"));
    error.clear();
    EXPECT_FALSE(other->finish(1, SerialState::used, boardRow(1, "used"), error));
    EXPECT_THAT(error, HasSubstr("the number 1 is no longer reserved to this station"));
    EXPECT_EQ(other->state(1, error), SerialState::reserved);
    EXPECT_EQ(reserveOne(*other), 2U);
    std::vector<BoardRecord> rows;
    ASSERT_TRUE(other->boards(rows, error)) << error;
    EXPECT_TRUE(rows.empty()); // the refused finish wrote no row
    ASSERT_TRUE(reserver->finish(1, SerialState::used, boardRow(1, "used"), error)) << error;
    EXPECT_EQ(other->state(1, error), SerialState::used);
}

// A store is made only by its own act: a line's open where none is refuses, naming the
// command that makes one, and makes nothing; the act refuses where a store already is.
TEST_P(StoreTest, OnlyItsOwnActMakesAStore) {
    std::string error;
    EXPECT_FALSE(openSerialStore(location_, {}, error));
    EXPECT_THAT(error, HasSubstr(noStoreYet(printableLocation(location_))));
    EXPECT_THAT(error, HasSubstr("--serial-store-create"));
    if (GetParam() == StoreKind::sqlite) {
        EXPECT_FALSE(std::filesystem::exists(location_));
    }
    SequenceRequest readOnly;
    readOnly.readOnly = true;
    EXPECT_FALSE(openSerialStore(location_, readOnly, error)); // no table was made either
    EXPECT_THAT(error, HasSubstr(noStoreHere));

    ASSERT_EQ(createStore(location_, 40, 49), "");
    EXPECT_THAT(createStore(location_, 1), HasSubstr(storeExists));
    auto store = openSerialStore(location_, {}, error);
    ASSERT_TRUE(store) << error;
    EXPECT_EQ(store->sequence().first, 40U); // the second act changed nothing
    EXPECT_EQ(store->sequence().last, 49U);
    EXPECT_EQ(reserveOne(*store), 40U);
}

// An SQLite file that holds no store is refused by a line as it is: no table is added and
// its journal mode stays.
TEST(SqliteStore, ALineLeavesAFileWithoutAStoreAsItIs) {
    char pattern[] = "/tmp/sorbel-store-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string path = std::string(pattern) + "/other.db";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE notes (text TEXT)", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    std::string error;
    EXPECT_FALSE(openSerialStore(path, {}, error));
    EXPECT_THAT(error, HasSubstr("--serial-store-create"));
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* mode = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &mode, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(mode), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(mode, 0)), "delete");
    sqlite3_finalize(mode);
    sqlite3_stmt* tables = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM sqlite_master", -1, &tables, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(tables), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(tables, 0), 1);
    sqlite3_finalize(tables);
    sqlite3_close(db);
    std::filesystem::remove_all(pattern);
}

// Each store has an identity of its own, made with it and kept in it: the same at every
// open, read-only ones too, and another store's differs.
TEST_P(StoreTest, EachStoreHasAnIdentityOfItsOwn) {
    std::string identity;
    {
        auto store = open();
        ASSERT_TRUE(store);
        identity = store->identity();
    }
    EXPECT_EQ(identity.size(), 32u) << identity;
    std::string error;
    auto again = openSerialStore(location_, {}, error);
    ASSERT_TRUE(again) << error;
    EXPECT_EQ(again->identity(), identity);
    SequenceRequest readOnly;
    readOnly.readOnly = true;
    auto reader = openSerialStore(location_, readOnly, error);
    ASSERT_TRUE(reader) << error;
    EXPECT_EQ(reader->identity(), identity);

    const std::string other = GetParam() == StoreKind::sqlite
                                  ? dir_ + "/other.db"
                                  : PostgresCluster::instance().newDatabase();
    ASSERT_EQ(createStore(other), "");
    auto second = openSerialStore(other, {}, error);
    ASSERT_TRUE(second) << error;
    EXPECT_EQ(second->identity().size(), 32u);
    EXPECT_NE(second->identity(), identity);
}

// A store made before stores had an identity: read as it is (no identity, nothing added),
// given one by the first line that opens it, and the next line finds that one.
TEST_P(StoreTest, AStoreMadeBeforeIdentitiesGetsOneFromTheFirstLine) {
    ASSERT_TRUE(open());
    const auto sql = [&](const char* text) {
        if (GetParam() == StoreKind::sqlite) {
            sqlite3* db = nullptr;
            ASSERT_EQ(sqlite3_open(location_.c_str(), &db), SQLITE_OK);
            EXPECT_EQ(sqlite3_exec(db, text, nullptr, nullptr, nullptr), SQLITE_OK)
                << sqlite3_errmsg(db);
            sqlite3_close(db);
        } else {
            PGconn* admin = PQconnectdb(location_.c_str());
            PGresult* r = PQexec(admin, text);
            EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQerrorMessage(admin);
            PQclear(r);
            PQfinish(admin);
        }
    };
    sql("ALTER TABLE serial_sequence DROP COLUMN identity");
    std::string error;
    SequenceRequest readOnly;
    readOnly.readOnly = true;
    for (int read = 0; read < 2; ++read) { // the first read added nothing
        auto reader = openSerialStore(location_, readOnly, error);
        ASSERT_TRUE(reader) << error;
        EXPECT_EQ(reader->identity(), "");
    }
    std::string identity;
    {
        auto line = openSerialStore(location_, {}, error);
        ASSERT_TRUE(line) << error;
        identity = line->identity();
    }
    EXPECT_EQ(identity.size(), 32u) << identity;
    auto next = openSerialStore(location_, {}, error);
    ASSERT_TRUE(next) << error;
    EXPECT_EQ(next->identity(), identity);
}

// A station's store deleted or replaced under it: its next reservation is refused, naming the
// store, and gives no number (the file and its journal deleted, the journal alone, an older
// copy put back; the PostgreSQL tables dropped and made again).
TEST_P(StoreTest, AStoreRemovedOrReplacedUnderAStationIsRefused) {
    namespace fs = std::filesystem;
    struct Case {
        const char* name;
        std::function<void(const std::string&)> act;
    };
    std::vector<Case> cases;
    if (GetParam() == StoreKind::sqlite) {
        cases = {
            {"file and journal deleted",
             [](const std::string& path) {
                 for (const char* suffix : {"", "-wal", "-shm"})
                     fs::remove(path + suffix);
             }},
            {"journal deleted", [](const std::string& path) { fs::remove(path + "-wal"); }},
            {"older copy put back",
             [](const std::string& path) {
                 fs::copy_file(path + ".copy", path + ".back");
                 fs::rename(path + ".back", path);
             }},
        };
    } else {
        cases = {{"tables dropped and made again", [](const std::string& location) {
                      PGconn* admin = PQconnectdb(location.c_str());
                      PGresult* r = PQexec(admin, "DROP TABLE serial_sequence, serial_numbers, "
                                                  "boards; DROP SEQUENCE serial_sessions");
                      EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQerrorMessage(admin);
                      PQclear(r);
                      PQfinish(admin);
                      EXPECT_EQ(createStore(location), "");
                  }}};
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string location = GetParam() == StoreKind::sqlite
                                         ? dir_ + "/" + std::to_string(&c - cases.data()) + ".db"
                                         : PostgresCluster::instance().newDatabase();
        ASSERT_EQ(createStore(location), "");
        if (GetParam() == StoreKind::sqlite)
            fs::copy_file(location, location + ".copy"); // the store as it was made
        std::string error;
        auto station = openSerialStore(location, {}, error);
        ASSERT_TRUE(station) << error;
        ASSERT_EQ(reserveOne(*station), 1U);
        ASSERT_TRUE(station->finish(1, SerialState::used, boardRow(1, "used"), error)) << error;
        c.act(location);
        for (int attempt = 0; attempt < 2; ++attempt) {
            const Reservation refused = station->reserve(anyNumber, error);
            EXPECT_EQ(refused.outcome, Reserve::failed) << refused.number;
            EXPECT_EQ(error, printableLocation(location) + removedOrReplaced);
        }
    }
}

TEST_P(StoreTest, SequenceIsFixedWhenTheStoreIsCreated) {
    // Reading the figures of a store that is not there creates nothing: the line that
    // creates it later still chooses its sequence.
    std::string error;
    SequenceRequest readOnly;
    readOnly.readOnly = true;
    EXPECT_FALSE(openSerialStore(location_, readOnly, error));
    EXPECT_THAT(error, HasSubstr(noStoreHere));
    {
        auto store = open({5, 7});
        ASSERT_TRUE(store);
        EXPECT_EQ(store->sequence().first, 5U);
        EXPECT_EQ(store->sequence().last, 7U);
    }
    EXPECT_FALSE(openSerialStore(location_, {6, std::nullopt}, error));
    EXPECT_THAT(error, HasSubstr("the first number 6 differs from the store's 5"));
    EXPECT_FALSE(openSerialStore(location_, {std::nullopt, 9}, error));
    EXPECT_THAT(error, HasSubstr("the last number 9 differs from the store's 7"));
    EXPECT_FALSE(openSerialStore(location_, {9, 3}, error));
    EXPECT_THAT(error, HasSubstr("below"));

    auto store = open({5, std::nullopt}); // values not named are the store's
    ASSERT_TRUE(store);
    EXPECT_EQ(store->sequence().last, 7U);
    EXPECT_EQ(reserveOne(*store), 5U);
    // The format's limit counts too: 6 would not fit a format whose largest is 5.
    EXPECT_EQ(store->reserve(5, error).outcome, Reserve::exhausted);
    EXPECT_EQ(reserveOne(*store), 6U);
    EXPECT_EQ(reserveOne(*store), 7U);
    EXPECT_EQ(store->reserve(anyNumber, error).outcome, Reserve::exhausted);
}

// Free text reaches the store as it was typed: a quote or a statement inside it is text.
TEST_P(StoreTest, FreeTextIsKeptAsGiven) {
    auto store = open();
    ASSERT_TRUE(store);
    BoardRecord r = boardRow(reserveOne(*store), "used");
    r.station = "st'1\"; DROP TABLE boards; --";
    r.operatorName = "Zoë O'Neil";
    r.order = "PO-7 ' OR '1'='1";
    r.label = "SN:\\x00\t";
    std::string error;
    ASSERT_TRUE(store->finish(*r.serial, SerialState::used, r, error)) << error;
    std::vector<BoardRecord> rows;
    ASSERT_TRUE(store->boards(rows, error)) << error;
    ASSERT_EQ(rows.size(), 1U);
    EXPECT_EQ(rows[0].station, r.station);
    EXPECT_EQ(rows[0].operatorName, r.operatorName);
    EXPECT_EQ(rows[0].order, r.order);
    EXPECT_EQ(rows[0].label, r.label);
}

// Runs body in a child process; its pid. The child ends with _exit(0) or 1 on failure.
template <class Body> pid_t child(Body body) {
    const pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(body() ? 0 : 1);
    return pid;
}

bool writeAll(int fd, const void* data, std::size_t n) {
    return ::write(fd, data, n) == static_cast<ssize_t>(n);
}

// A child process that reserves one number, writes it to the pipe fds[1] and waits in the
// middle of its board until it is killed. With ownHostName it first takes a host name of its
// own (0 written when that cannot be done here).
pid_t reservingChild(const std::string& location, const int fds[2], bool ownHostName = false) {
    return child([&] {
        ::close(fds[0]);
        std::uint64_t number = 0;
        if (ownHostName) {
            const char name[] = "elsewhere";
            if (::unshare(CLONE_NEWUTS) != 0 || ::sethostname(name, sizeof name - 1) != 0)
                return writeAll(fds[1], &number, sizeof number);
        }
        std::string error;
        auto store = openSerialStore(location, {}, error);
        if (!store)
            return false;
        const Reservation r = store->reserve(anyNumber, error);
        if (r.outcome != Reserve::ok || !writeAll(fds[1], &r.number, sizeof r.number))
            return false;
        for (;;)
            ::pause(); // in the middle of its board
    });
}

// Four processes reserve and use 20 numbers each at once: 80 distinct numbers, 1 to 80.
TEST_P(StoreTest, SeveralProcessesReserveAtOnce) {
    ASSERT_TRUE(open()); // created before the processes start, as a line's first station does
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    constexpr int processes = 4;
    constexpr int boardsEach = 20;
    std::vector<pid_t> pids;
    for (int p = 0; p < processes; ++p) {
        pids.push_back(child([&] {
            ::close(fds[0]);
            std::string error;
            auto store = openSerialStore(location_, {}, error);
            if (!store)
                return false;
            for (int b = 0; b < boardsEach; ++b) {
                const Reservation r = store->reserve(anyNumber, error);
                if (r.outcome != Reserve::ok)
                    return false;
                BoardRecord row = boardRow(r.number, "used");
                row.station = "station-" + std::to_string(p);
                row.board = b + 1;
                if (!store->finish(r.number, SerialState::used, row, error) ||
                    !writeAll(fds[1], &r.number, sizeof r.number))
                    return false;
            }
            return true;
        }));
    }
    ::close(fds[1]);
    std::vector<std::uint64_t> numbers;
    std::uint64_t n = 0;
    while (::read(fds[0], &n, sizeof n) == static_cast<ssize_t>(sizeof n))
        numbers.push_back(n);
    ::close(fds[0]);
    for (const pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a reserver failed";
    }
    std::sort(numbers.begin(), numbers.end());
    std::vector<std::uint64_t> expected(processes * boardsEach);
    for (std::size_t i = 0; i < expected.size(); ++i)
        expected[i] = i + 1;
    EXPECT_EQ(numbers, expected);
    auto store = open();
    ASSERT_TRUE(store);
    std::vector<BoardRecord> rows;
    std::string error;
    ASSERT_TRUE(store->boards(rows, error)) << error;
    EXPECT_EQ(rows.size(), expected.size());
}

// A process killed with SIGKILL while it holds a number: the number is void at the next
// reservation of any other process, and never given again.
TEST_P(StoreTest, KilledReserversNumberIsVoided) {
    {
        auto first = open();
        ASSERT_TRUE(first);
        EXPECT_EQ(reserveOne(*first), 1U);
        std::string error;
        ASSERT_TRUE(first->finish(1, SerialState::used, boardRow(1, "used"), error)) << error;
    }
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = reservingChild(location_, fds);
    ::close(fds[1]);
    std::uint64_t held = 0;
    ASSERT_EQ(::read(fds[0], &held, sizeof held), static_cast<ssize_t>(sizeof held));
    ::close(fds[0]);
    EXPECT_EQ(held, 2U);
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);

    auto store = open();
    ASSERT_TRUE(store);
    std::string error;
    // The server may take a moment to see the session go: bounded, well inside a minute.
    std::optional<SerialState> state;
    std::uint64_t next = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        next = reserveOne(*store);
        state = store->state(held, error);
        if (state == SerialState::voided)
            break;
        ASSERT_TRUE(store->release(next, error)) << error;
        ::usleep(100000);
    }
    EXPECT_EQ(state, SerialState::voided);
    EXPECT_EQ(next, 3U);
    EXPECT_EQ(reserveOne(*store), 4U);
}

// Two lines in one PostgreSQL database, each in its own schema: each store's sessions are
// numbered from 1, so their locks must be the store's own. The second line opens at once, and
// a session of the other store never keeps a dead reserver's number alive.
TEST_P(StoreTest, StoresInTwoSchemasOfOneDatabaseKeepTheirOwnLocks) {
    if (GetParam() != StoreKind::postgres)
        GTEST_SKIP() << "schemas are PostgreSQL's";
    const std::string conninfo = "host=" + PostgresCluster::instance().dir() +
                                 " user=postgres dbname=" + PostgresCluster::databaseOf(location_);
    PGconn* admin = PQconnectdb(conninfo.c_str());
    PGresult* made = PQexec(admin, "CREATE SCHEMA line_a; CREATE SCHEMA line_b");
    EXPECT_EQ(PQresultStatus(made), PGRES_COMMAND_OK) << PQerrorMessage(admin);
    PQclear(made);
    PQfinish(admin);
    const auto openIn = [&](const std::string& schema) {
        std::string error;
        auto store = openSerialStore(location_ + "&options=-csearch_path%3D" + schema, {}, error);
        EXPECT_TRUE(store) << schema << ": " << error;
        return store;
    };
    for (const char* schema : {"line_a", "line_b"})
        ASSERT_EQ(createStore(location_ + "&options=-csearch_path%3D" + schema), "");
    auto a1 = openIn("line_a");
    auto a2 = openIn("line_a");
    ASSERT_TRUE(a1 && a2);
    EXPECT_EQ(reserveOne(*a1), 1U);
    auto b1 = openIn("line_b"); // session 1 of its own store, as a1 is of line_a's
    ASSERT_TRUE(b1);
    EXPECT_EQ(reserveOne(*b1), 1U);
    b1.reset(); // its station gone with number 1 reserved
    auto b2 = openIn("line_b");
    ASSERT_TRUE(b2);
    // The server may take a moment to end the closed session: bounded, well inside a minute.
    std::string error;
    std::optional<SerialState> state;
    for (int attempt = 0; attempt < 100 && state != SerialState::voided; ++attempt) {
        if (attempt > 0)
            ::usleep(100000);
        EXPECT_GE(b2->reclaim(error), 0) << error;
        state = b2->state(1, error);
    }
    EXPECT_EQ(state, SerialState::voided) << error;
    EXPECT_EQ(a2->state(1, error), SerialState::reserved) << "line_a's live reserver voided";
}

// The link to the server drops and comes back (the server ends the session, or restarts in
// under a second): the station reconnects within the reconnect window, under a new session
// lock, and goes on. A board in its job when the link dropped gets its row if its number is
// still reserved to the station; if another station voided it meanwhile (the old session's
// lock was gone), it stays void and the row is refused, never written as used.
TEST_P(StoreTest, ShortLossOfTheServerIsReconnected) {
    if (GetParam() != StoreKind::postgres)
        GTEST_SKIP() << "a server's link";
    enum class Drop { sessionEnded, serverRestarted };
    struct Case {
        const char* name;
        Drop drop;
        bool inJob;        // a number reserved when the link drops
        bool voidedByPeer; // another station voids it before the station is back
    };
    for (const Case& c :
         {Case{"session ended, idle", Drop::sessionEnded, false, false},
          Case{"server restarted, idle", Drop::serverRestarted, false, false},
          Case{"session ended in a job", Drop::sessionEnded, true, false},
          Case{"server restarted in a job", Drop::serverRestarted, true, false},
          Case{"session ended, number voided meanwhile", Drop::sessionEnded, true, true}}) {
        SCOPED_TRACE(c.name);
        const std::string location = PostgresCluster::instance().newDatabase();
        ASSERT_EQ(createStore(location), "");
        std::string error;
        auto store = openSerialStore(location, {}, error);
        ASSERT_TRUE(store) << error;
        const std::uint64_t first = reserveOne(*store);
        ASSERT_TRUE(store->finish(first, SerialState::used, boardRow(first, "used"), error))
            << error;
        const std::uint64_t held = c.inJob ? reserveOne(*store) : 0;
        std::thread restarter;
        if (c.drop == Drop::sessionEnded) {
            PostgresCluster::instance().endSessions(location);
        } else {
            ASSERT_TRUE(PostgresCluster::instance().halt());
            // Back a moment later, while the station is already trying.
            restarter = std::thread([] {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                EXPECT_TRUE(PostgresCluster::instance().resume());
            });
        }
        if (c.voidedByPeer) {
            std::unique_ptr<NumberStore> peer;
            std::optional<SerialState> state;
            for (int attempt = 0; attempt < 100 && state != SerialState::voided; ++attempt) {
                if (attempt > 0)
                    ::usleep(100000);
                peer = openSerialStore(location, {}, error);
                ASSERT_TRUE(peer) << error;
                state = peer->state(held, error);
            }
            ASSERT_EQ(state, SerialState::voided) << error;
        }
        if (c.inJob) {
            const bool written =
                store->finish(held, SerialState::used, boardRow(held, "used"), error);
            if (c.voidedByPeer) {
                EXPECT_FALSE(written);
                EXPECT_THAT(error, HasSubstr("no longer reserved to this station"));
            } else {
                EXPECT_TRUE(written) << error;
            }
        }
        const Reservation next = store->reserve(anyNumber, error);
        if (restarter.joinable())
            restarter.join();
        EXPECT_EQ(next.outcome, Reserve::ok) << error;
        EXPECT_EQ(next.number, c.inJob ? held + 1 : first + 1) << error;
        if (c.inJob) {
            EXPECT_EQ(store->state(held, error),
                      c.voidedByPeer ? SerialState::voided : SerialState::used);
            std::vector<BoardRecord> rows;
            ASSERT_TRUE(store->boards(rows, error)) << error;
            EXPECT_EQ(rows.size(), c.voidedByPeer ? 1U : 2U);
        }
        // The new session's lock keeps the new number alive for other stations.
        auto other = openSerialStore(location, {}, error);
        ASSERT_TRUE(other) << error;
        EXPECT_EQ(other->state(next.number, error), SerialState::reserved) << error;
    }
}

// A reservation on a link that does not come back (stopped 300 ms in when `stopped`): it
// ends with `outcome`, its error holding `says`, within `bound`.
void expectReservationEnds(NumberStore& store, bool stopped, Reserve outcome, const char* says,
                           std::chrono::seconds bound) {
    std::thread interrupter;
    if (stopped)
        interrupter = std::thread([&] {
            std::this_thread::sleep_for(300ms);
            store.stopReserving();
        });
    std::string error;
    const auto start = std::chrono::steady_clock::now();
    const Reservation r = store.reserve(anyNumber, error);
    const auto waited = std::chrono::steady_clock::now() - start;
    if (interrupter.joinable())
        interrupter.join();
    EXPECT_EQ(r.outcome, outcome);
    EXPECT_THAT(error, HasSubstr(says));
    EXPECT_LT(waited, bound) << error;
}

// The link freezes (nothing passes, no error): every call still ends within its bound with
// a clear error, never waiting for ever; a stop ends a reservation at once, with nothing
// reserved and no request of its own on the frozen link (no cancel connection, no
// reconnection).
TEST_P(StoreTest, FrozenLinkEndsTheCallWithinItsBound) {
    if (GetParam() != StoreKind::postgres)
        GTEST_SKIP() << "a server's link";
    struct Case {
        const char* name;
        bool stopped;
        std::chrono::seconds bound;
        Reserve outcome;
        const char* says;
    };
    // The call's own bound, then a reconnection's through the same frozen link.
    const auto callBound = statementTimeout + reconnectWindow + connectTimeout + 10s;
    ASSERT_TRUE(open()); // the store the proxy leads to
    for (const Case& c :
         {Case{"no answer", false, callBound, Reserve::failed, "no answer from the server"},
          Case{"stopped", true, 5s, Reserve::busy, ""}}) {
        SCOPED_TRACE(c.name);
        FreezingProxy proxy(PostgresCluster::instance().dir() + "/.s.PGSQL.5432");
        ASSERT_NE(proxy.port(), 0);
        const std::string name = PostgresCluster::databaseOf(location_);
        const std::string through =
            "postgresql://postgres@127.0.0.1:" + std::to_string(proxy.port()) + "/" + name;
        std::string error;
        auto store = openSerialStore(through, {}, error);
        ASSERT_TRUE(store) << error;
        const std::uint64_t first = reserveOne(*store);
        ASSERT_TRUE(store->release(first, error)) << error;
        proxy.freeze();
        expectReservationEnds(*store, c.stopped, c.outcome, c.says, c.bound);
    }
}

// A port on 127.0.0.1 where nothing listens: a connection to it is refused.
int refusingPort() {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    ::bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&at), &size);
    ::close(s);
    return ntohs(at.sin_port);
}

// A PostgreSQL store behind a TCP proxy on 127.0.0.1, named "db.line.test" by a name server
// of the test's own (names_; silence() it to cut it off) that this process alone asks.
class ServerNameTest : public StoreFixture {
protected:
    void SetUp() override {
        StoreFixture::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        if (std::string why; !useOnlyThisNameServer(names_, dir_, why))
            GTEST_SKIP() << why;
        names_.start();
        ASSERT_TRUE(open());
        proxy_ =
            std::make_unique<FreezingProxy>(PostgresCluster::instance().dir() + "/.s.PGSQL.5432");
        ASSERT_NE(proxy_->port(), 0);
    }
    void TearDown() override {
        proxy_.reset();
        StoreFixture::TearDown();
    }

    StubNameServer names_{{{"db.line.test", std::vector<std::string>{"127.0.0.1"}}}};
    std::unique_ptr<FreezingProxy> proxy_;
};

// The server named by a host name that a name server of the test's own answers, or does
// not: the store looks the name up itself, never for longer than the connection may take,
// and tries each address (each host of a list with ports of its own) as libpq would.
TEST_P(ServerNameTest, ServerNamesAreLookedUpWithinTheConnectionsBound) {
    const std::string port = std::to_string(proxy_->port());
    const std::string database = PostgresCluster::databaseOf(location_);
    struct Case {
        const char* name;
        std::string location;
        bool silent;      // the name server has stopped answering
        const char* says; // the error, empty when the store opens
    };
    for (const Case& c : {
             Case{"a name", "postgresql://postgres@db.line.test:" + port + "/" + database, false,
                  ""},
             Case{"the first host refuses",
                  "postgresql://postgres@db.line.test:" + std::to_string(refusingPort()) +
                      ",db.line.test:" + port + "/" + database,
                  false, ""},
             Case{"a name and a socket folder",
                  "host=nowhere.line.test," + PostgresCluster::instance().dir() +
                      " port=5432 user=postgres dbname=" + database,
                  false, ""},
             Case{"an unknown name",
                  "postgresql://postgres@nowhere.line.test:" + port + "/" + database, false,
                  "could not translate host name \"nowhere.line.test\" to address"},
             Case{"a silent name server",
                  "postgresql://postgres@db.line.test:" + port + "/" + database, true,
                  "no answer from the name server for \"db.line.test\""},
         }) {
        SCOPED_TRACE(c.name);
        names_.silence(c.silent);
        std::string error;
        const auto start = std::chrono::steady_clock::now();
        auto store = openSerialStore(c.location, {}, error);
        const auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_LT(waited, connectTimeout + 3s) << error;
        if (*c.says == 0) {
            ASSERT_TRUE(store) << error;
            std::uint64_t number = reserveOne(*store);
            EXPECT_TRUE(store->release(number, error)) << error;
        } else {
            EXPECT_FALSE(store);
            EXPECT_THAT(error, HasSubstr(c.says));
        }
    }
}

// The link drops and, while the station reconnects, the name server has stopped answering:
// the reconnection ends within its own bound, and a stop ends the reservation at once, never
// held by the name's lookup.
TEST_P(ServerNameTest, ReconnectingWhileTheNameServerIsSilentEndsWithinItsBound) {
    const std::string through =
        "postgresql://postgres@db.line.test:" + std::to_string(proxy_->port()) + "/" +
        PostgresCluster::databaseOf(location_);
    struct Case {
        const char* name;
        bool stopped;
        std::chrono::seconds bound;
        Reserve outcome;
        const char* says;
    };
    for (const Case& c : {Case{"stopped", true, 5s, Reserve::busy, ""},
                          Case{"not stopped", false, reconnectWindow + connectTimeout + 5s,
                               Reserve::failed, "no answer from the name server"}}) {
        SCOPED_TRACE(c.name);
        names_.silence(false);
        std::string error;
        auto store = openSerialStore(through, {}, error);
        ASSERT_TRUE(store) << error;
        names_.silence(true);
        PostgresCluster::instance().endSessions(location_);
        expectReservationEnds(*store, c.stopped, c.outcome, c.says, c.bound);
    }
}

// The state letter of a process (field 3 of /proc/PID/stat: 'Z' for a zombie), or 0.
char processState(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat) || stat.rfind(')') == std::string::npos)
        return 0;
    return stat.size() > stat.rfind(')') + 2 ? stat[stat.rfind(')') + 2] : 0;
}

// A reserver killed with SIGKILL holds nothing once it is dead, whoever or wherever it seemed
// to be: reaped, left a zombie (dead but not reaped: its process id and start time still
// there), or under a host name of its own (a container's). The next process that opens the
// store voids its number: at once for a file (the station's lock is gone with the process),
// within moments for a server (it sees the session end), never after a minute.
TEST_P(StoreTest, DeadReserverIsSeenAtOnceByTheNextOpener) {
    struct Case {
        const char* name;
        bool reaped;
        bool ownHostName;
    };
    ASSERT_TRUE(open());
    for (const Case& c : {Case{"killed and reaped", true, false},
                          Case{"killed, not reaped (a zombie)", false, false},
                          Case{"on a host name of its own", true, true}}) {
        SCOPED_TRACE(c.name);
        // A station that ends before the reserver is killed: the next opener takes its lock
        // rather than the reserver's, and must find the reserver gone by its lock alone.
        auto before = open();
        ASSERT_TRUE(before);
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const pid_t pid = reservingChild(location_, fds, c.ownHostName);
        ::close(fds[1]);
        std::uint64_t held = 0;
        const bool read = ::read(fds[0], &held, sizeof held) == static_cast<ssize_t>(sizeof held);
        ::close(fds[0]);
        before.reset();
        ::kill(pid, SIGKILL);
        int status = 0;
        if (c.reaped || !read || held == 0) {
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        } else {
            // Dead but not reaped: waitid with WNOWAIT leaves it a zombie, and reports it
            // only once every thread of it has ended (a leader shows 'Z' while a thread of
            // its own, such as a sanitizer's, may still hold its files and their locks).
            siginfo_t info{};
            ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
            EXPECT_EQ(processState(pid), 'Z');
        }
        ASSERT_TRUE(read) << "the reserver failed";
        if (held == 0) {
            std::cout << "[ INFO ] " << c.name << ": no host name of its own here (needs root)\n";
            continue;
        }
        std::string error;
        std::optional<SerialState> state;
        if (GetParam() == StoreKind::sqlite) {
            auto next = open();
            ASSERT_TRUE(next);
            state = next->state(held, error);
        } else {
            // The server sees the session end a moment after the process: bounded polling.
            for (int attempt = 0; attempt < 100 && state != SerialState::voided; ++attempt) {
                if (attempt > 0)
                    ::usleep(100000);
                auto next = open();
                ASSERT_TRUE(next);
                state = next->state(held, error);
            }
        }
        EXPECT_EQ(state, SerialState::voided) << "number " << held << " " << error;
        if (!c.reaped) {
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        }
    }
}

// A reserver that lives keeps its number: a reclaim by another process leaves it reserved.
TEST_P(StoreTest, LiveReserverKeepsItsNumber) {
    auto mine = open();
    ASSERT_TRUE(mine);
    EXPECT_EQ(reserveOne(*mine), 1U);
    auto other = open();
    ASSERT_TRUE(other);
    std::string error;
    EXPECT_EQ(other->reclaim(error), 0) << error;
    EXPECT_EQ(other->state(1, error), SerialState::reserved);
    EXPECT_EQ(reserveOne(*other), 2U);
}

// Another station holds the numbers locked: the reservation waits, and a stop (Ctrl-C) ends
// the wait at once instead of after the busy wait or statement time-out, with nothing
// reserved. Work already begun on a number is not cut short by it: the give-back of a number
// reserved earlier waits for the other station and is done (before, the stop made it fail:
// "database is locked", its number voided instead of returned).
TEST_P(StoreTest, StopEndsAWaitingReservationButNotAGiveBack) {
    auto store = open();
    ASSERT_TRUE(store);
    const std::uint64_t held = reserveOne(*store);
    // The other station's transaction, through the database's own library.
    sqlite3* lite = nullptr;
    PGconn* pg = nullptr;
    if (GetParam() == StoreKind::sqlite) {
        ASSERT_EQ(sqlite3_open(location_.c_str(), &lite), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(lite, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    } else {
        // libpq takes the store's URI as it is.
        pg = PQconnectdb(location_.c_str());
        ASSERT_EQ(PQstatus(pg), CONNECTION_OK) << PQerrorMessage(pg);
        PQclear(PQexec(pg, "BEGIN"));
        PGresult* r = PQexec(pg, "LOCK TABLE serial_numbers IN EXCLUSIVE MODE");
        ASSERT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQerrorMessage(pg);
        PQclear(r);
    }
    std::thread other([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        store->stopReserving();
        // The other station lets go a while after the stop.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        if (lite)
            sqlite3_exec(lite, "COMMIT", nullptr, nullptr, nullptr);
        if (pg)
            PQclear(PQexec(pg, "COMMIT"));
    });
    std::string error;
    const auto start = std::chrono::steady_clock::now();
    const Reservation r = store->reserve(anyNumber, error);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.outcome, Reserve::busy) << error;
    EXPECT_LT(waited, busyWait / 2) << error;
    EXPECT_EQ(store->reserve(anyNumber, error).outcome, Reserve::busy) << "reserved after stop";
    EXPECT_TRUE(store->release(held, error)) << error;
    other.join();
    EXPECT_EQ(store->state(held, error), std::nullopt) << "the number did not go back";
    if (lite)
        sqlite3_close(lite);
    if (pg)
        PQfinish(pg);
}

// Numbers that run out at the top of the stores' integers (the last one 2^63 - 1, as ascii:19
// reaches) end as any other sequence does: none left, not a failed insert.
TEST_P(StoreTest, NumbersRunOutAtTheTopOfTheIntegers) {
    constexpr std::uint64_t top = std::numeric_limits<std::int64_t>::max();
    constexpr std::uint64_t anyWidth = std::numeric_limits<std::uint64_t>::max();
    SequenceRequest request;
    request.first = top - 1;
    auto store = open(request);
    ASSERT_TRUE(store);
    std::string error;
    for (const std::uint64_t expected : {top - 1, top}) {
        const Reservation r = store->reserve(anyWidth, error);
        ASSERT_EQ(r.outcome, Reserve::ok) << error;
        EXPECT_EQ(r.number, expected);
    }
    EXPECT_EQ(store->reserve(anyWidth, error).outcome, Reserve::exhausted) << error;
    // A number given back below the top is found again.
    ASSERT_TRUE(store->release(top - 1, error)) << error;
    const Reservation again = store->reserve(anyWidth, error);
    EXPECT_EQ(again.outcome, Reserve::ok) << error;
    EXPECT_EQ(again.number, top - 1);
}

// A URI's scheme in capitals and libpq's key=value form name the same database as the URI
// the store was made with: each opens it (none is taken for an SQLite file), and none shows
// its password.
TEST_P(StoreTest, EveryFormOfALocationOpensTheSameDatabase) {
    if (GetParam() != StoreKind::postgres)
        GTEST_SKIP() << "forms of a PostgreSQL location";
    // location_ is postgresql:///NAME?host=FOLDER&user=postgres.
    const std::string tail = location_.substr(std::string("postgresql:///").size());
    const std::string name = tail.substr(0, tail.find('?'));
    const std::string folder = PostgresCluster::instance().dir();
    const std::string forms[] = {
        location_,
        "POSTGRESQL:///" + name + "?host=" + folder + "&user=postgres&password=Caps%3FSecret",
        "host=" + folder + " dbname=" + name + " user=postgres password='Pairs @Secret'",
    };
    ASSERT_EQ(createStore(location_), "");
    std::uint64_t expected = 1;
    for (const std::string& form : forms) {
        SCOPED_TRACE(form);
        std::string error;
        auto store = openSerialStore(form, {}, error);
        ASSERT_TRUE(store) << error;
        EXPECT_EQ(reserveOne(*store), expected++);
        EXPECT_THAT(store->name(), ::testing::Not(HasSubstr("Secret")));
    }
}

INSTANTIATE_TEST_SUITE_P(Server, ServerNameTest, ::testing::Values(StoreKind::postgres),
                         [](const auto& info) { return kindName(info.param); });
INSTANTIATE_TEST_SUITE_P(Kinds, StoreTest,
                         ::testing::Values(StoreKind::sqlite, StoreKind::postgres),
                         [](const auto& info) { return kindName(info.param); });

// A store made before stations held locks (no station_lock column; a reservation named by
// host, process id and start time): read as it is, then opened by a line, which adds the
// column. A reservation of this host's process that is gone is voided as it was then, one of
// another host is left alone (nothing here can tell), and new reservations name their lock.
TEST(SqliteStoreMadeEarlier, KeepsItsReservationsRule) {
    char pattern[] = "/tmp/sorbel-store-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    const std::string path = dir + "/old.db";
    char host[256] = {};
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    const std::string made =
        "PRAGMA journal_mode=WAL;"
        "CREATE TABLE serial_sequence (id INTEGER PRIMARY KEY CHECK (id = 1), first INTEGER "
        "NOT NULL, last INTEGER);"
        "CREATE TABLE serial_numbers (number INTEGER PRIMARY KEY, state TEXT NOT NULL, host "
        "TEXT, pid INTEGER, started TEXT, reserved_at TEXT);"
        "CREATE TABLE boards (id INTEGER PRIMARY KEY AUTOINCREMENT, time TEXT, station TEXT, "
        "operator TEXT, order_text TEXT, label TEXT, port TEXT, board INTEGER, serial INTEGER, "
        "serial_state TEXT, file TEXT, file_sha256 TEXT, result TEXT, exit_status INTEGER, "
        "bytes INTEGER, seconds REAL, retries INTEGER);"
        "INSERT INTO serial_sequence VALUES (1, 1, NULL);"
        "INSERT INTO serial_numbers (number, state) VALUES (1, 'used');"
        "INSERT INTO serial_numbers VALUES (2, 'reserved', '" +
        std::string(host) +
        "', 1, 'a boot long gone:1', '2026-01-01T00:00:00Z');"
        "INSERT INTO serial_numbers VALUES (3, 'reserved', 'another-host', 1, 'x:1', "
        "'2026-01-01T00:00:00Z');";
    ASSERT_EQ(sqlite3_exec(db, made.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);

    std::string error;
    {
        SequenceRequest readOnly;
        readOnly.readOnly = true;
        auto reader = openSerialStore(path, readOnly, error);
        ASSERT_TRUE(reader) << error;
        std::uint64_t gone = 0;
        ASSERT_TRUE(reader->goneCount(gone, error)) << error;
        EXPECT_EQ(gone, 1u);
    }
    auto store = openSerialStore(path, {}, error);
    ASSERT_TRUE(store) << error;
    EXPECT_EQ(store->state(2, error), SerialState::voided);
    EXPECT_EQ(store->state(3, error), SerialState::reserved);
    EXPECT_EQ(reserveOne(*store), 4U);
    // The new reservation lives by its lock: another opener leaves it alone.
    auto other = openSerialStore(path, {}, error);
    ASSERT_TRUE(other) << error;
    EXPECT_EQ(other->state(4, error), SerialState::reserved);
    store.reset();
    other.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

// Every form of location as it is shown: read by libpq, written again without its secrets;
// one libpq cannot read (or whose host, port or database name took part of a password at an
// unencoded '@' or '/') shows none of its text.
TEST(StoreLocation, PasswordNeverShown) {
    const struct {
        std::string location;
        std::string shown;
        std::vector<std::string> secrets; // none of these may show
    } cases[] = {
        {"postgresql://op:s3cret@db.line/serials",
         "postgresql://op:***@db.line/serials",
         {"s3cret"}},
        {"postgres://op:p%40ss@db:5433/serials?sslmode=require",
         "postgres://op:***@db:5433/serials?sslmode=require",
         {"p%40ss", "p@ss"}},
        {"postgresql://op@db/serials?password=hunter2&sslmode=require",
         "postgresql://op:***@db/serials?sslmode=require",
         {"hunter2"}},
        {"postgresql://db/serials?sslmode=require&password=xyzzy",
         "postgresql://:***@db/serials?sslmode=require",
         {"xyzzy"}},
        {"postgresql://qm:ab?cd@127.0.0.1:55432/line5",
         "postgresql://qm:***@127.0.0.1:55432/line5",
         {"ab?cd", "cd@"}},
        {"POSTGRESQL://op:Upper9@db/line", "postgresql://op:***@db/line", {"Upper9"}},
        {"Postgres://op:Mixed9@db/line", "postgres://op:***@db/line", {"Mixed9"}},
        {"postgresql://db/line?%70assword=Enc0ded", "postgresql://:***@db/line", {"Enc0ded"}},
        {"postgresql://op:a%2Fb%40c%3Ad%25e@db/line",
         "postgresql://op:***@db/line",
         {"a/b@c:d%e", "a%2Fb"}},
        {"postgresql://op:p%C3%A4ssw%C3%B6rd@db/line",
         "postgresql://op:***@db/line",
         {"p\xC3\xA4ssw\xC3\xB6rd", "%C3%A4ssw"}},
        {"postgresql://op:p\xC3\xA4ssw\xC3\xB6rd@db/line",
         "postgresql://op:***@db/line",
         {"p\xC3\xA4ssw\xC3\xB6rd"}},
        {"postgresql://op:pw@h1:5432,h2:5433/line", "postgresql://op:***@h1:5432,h2:5433/line", {}},
        {"postgresql:///serials?host=/run/pg&user=postgres&password=Sock3t",
         "postgresql://postgres:***@/serials?host=/run/pg",
         {"Sock3t"}},
        {"postgresql://op@db/serials", "postgresql://op@db/serials", {}},
        {"postgresql://op@[::1]:5432/serials", "postgresql://op@[::1]:5432/serials", {}},
        // What libpq cannot read, or read with part of the password in the host or database.
        {"postgresql://op:TOP@SECRET@db/line", "postgresql://(not readable)", {"TOP", "SECRET"}},
        {"postgresql://op:ab/cd@db/line", "postgresql://(not readable)", {"ab/cd", "cd@"}},
        {"postgresql://op:s3cr%zzt@db/line", "postgresql://(not readable)", {"s3cr"}},
        {"postgresql://op:pw0rd@[::1]x/line", "postgresql://(not readable)", {"pw0rd"}},
        // libpq's key=value form.
        {"host=db user=op password='x y?z@' sslmode=require",
         "user=op password=*** host=db sslmode=require",
         {"x y?z@"}},
        {"host=db sslpassword=KeyPass1", "host=db sslpassword=***", {"KeyPass1"}},
        {"service=line3", "service=line3", {}},
        {"host=db passwrd=Typo99", "(connection string not readable)", {"Typo99"}},
        {"/srv/line3/serials.db", "/srv/line3/serials.db", {}},
        {"./line=3.db", "./line=3.db", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.location);
        const std::string shown = printableLocation(c.location);
        EXPECT_EQ(shown, c.shown);
        for (const std::string& secret : c.secrets)
            EXPECT_THAT(shown, ::testing::Not(HasSubstr(secret)));
    }
}

TEST(StoreLocation, WhatNamesAPostgresDatabase) {
    const struct {
        const char* location;
        bool postgres;
        const char* libpq; // as handed to libpq
    } cases[] = {
        {"postgresql://db/line", true, "postgresql://db/line"},
        {"POSTGRESQL://db/Line", true, "postgresql://db/Line"},
        {"PostGres://db/line", true, "postgres://db/line"},
        {"host=db dbname=line", true, "host=db dbname=line"},
        {" dbname = line", true, " dbname = line"},
        {"line3.db", false, "line3.db"},
        {"/srv/a=b/line.db", false, "/srv/a=b/line.db"},
        {"./line=3.db", false, "./line=3.db"},
        {"postgresql:/db", false, "postgresql:/db"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isPostgresLocation(c.location), c.postgres) << c.location;
        EXPECT_EQ(libpqLocation(c.location), c.libpq) << c.location;
    }
}

// libpq's messages quote what they are about: the location's secrets never pass, nor, when
// libpq cannot read the location, any quoted part of it.
TEST(StoreLocation, LibpqTextsPassWithoutSecrets) {
    const struct {
        const char* location;
        const char* text;
        const char* shown;
    } cases[] = {
        {"postgresql://op:s3cr%zzt@db/line", "invalid percent-encoded token: \"s3cr%zzt\"",
         "invalid percent-encoded token: \"...\""},
        {"POSTGRESQL://op:pw0rd@db/line",
         "missing \"=\" after \"POSTGRESQL://op:pw0rd@db/line\" in connection info string",
         "missing \"=\" after \"postgresql://op:***@db/line\" in connection info string"},
        {"postgresql://op:pw0rd@[::1]x/line",
         "unexpected character \"x\" at position 25 in URI (expected \":\" or \"/\"): "
         "\"postgresql://op:pw0rd@[::1]x/line\"",
         "unexpected character \"x\" at position 25 in URI (expected \":\" or \"/\"): \"...\""},
        {"postgresql://op:TOP@SECRET@db/line",
         "could not translate host name \"SECRET@db\" to address",
         "could not translate host name \"...\" to address"},
        {"postgresql://op:Hunter22@db/line",
         "connection to postgresql://op:Hunter22@db/line failed: Hunter22",
         "connection to postgresql://op:***@db/line failed: ***"},
        {"host=db password=Hunter22", "password Hunter22 refused", "password *** refused"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(printableLibpqText(c.location, c.text), c.shown) << c.location;
}

// libpq's own refusals, through the store: the error names the store as it is shown and
// holds no part of the password.
TEST(StoreLocation, RefusedLocationsNameNoSecret) {
    const struct {
        const char* location;
        const char* secret;
    } cases[] = {
        {"postgresql://op:s3cr%zzt@/serials?host=/nonexistent-sorbel-folder", "s3cr"},
        {"postgresql://op:TOP@SECRET@/serials?host=/nonexistent-sorbel-folder", "SECRET"},
        {"postgresql://op:pw0rd@[::1]x/serials", "pw0rd"},
        {"postgresql://op:ab?cd@/serials?host=/nonexistent-sorbel-folder", "ab?cd"},
        {"POSTGRESQL://op:Upper9@/serials?host=/nonexistent-sorbel-folder", "Upper9"},
        {"host=/nonexistent-sorbel-folder dbname=serials password='Sp ace9'", "Sp ace9"},
        {"postgresql://op@/serials?host=/nonexistent-sorbel-folder&%70assword=Enc0ded", "Enc0ded"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.location);
        std::string error;
        EXPECT_FALSE(openSerialStore(c.location, {}, error));
        EXPECT_THAT(error, HasSubstr(printableLocation(c.location) + ": "));
        EXPECT_THAT(error, ::testing::Not(HasSubstr(c.secret)));
        EXPECT_FALSE(std::filesystem::exists(c.location)) << "taken for an SQLite file";
    }
}

TEST(StoreLocation, UnreachableServerNamesTheStoreWithoutItsPassword) {
    std::string error;
    // Nothing listens in a folder that does not exist.
    const auto store = openSerialStore(
        "postgresql://op:s3cret@/serials?host=/nonexistent-sorbel-folder", {}, error);
    EXPECT_FALSE(store);
    EXPECT_THAT(error, HasSubstr("postgresql://op:***@/serials"));
    EXPECT_THAT(error, HasSubstr("cannot connect"));
    EXPECT_THAT(error, ::testing::Not(HasSubstr("s3cret")));
}

TEST(StoreLocation, SqliteInAMissingFolderNamesTheFile) {
    EXPECT_THAT(createStore("/nonexistent-sorbel-folder/line.db"),
                HasSubstr("/nonexistent-sorbel-folder/line.db: cannot open"));
}

TEST(StoreLocation, LocalFolderIsNoNetworkFileSystem) {
    EXPECT_EQ(networkFileSystemFault("/tmp/line.db"), "");
}

// The file system that counts is the store file's own: a link beside the line's other files
// (to the file, or to its folder) that leads onto a network or FUSE file system is refused
// as a file there is.
TEST(StoreLocation, NetworkFileSystemBehindALinkIsRefused) {
    char pattern[] = "/tmp/sorbel-links-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::filesystem::path dir = pattern;
    const std::filesystem::path local = dir / "local", remote = dir / "remote";
    std::filesystem::create_directories(local);
    std::filesystem::create_directories(remote);
    std::ofstream(remote / "line.db") << "";
    std::filesystem::create_symlink(remote / "line.db", local / "line.db");
    std::filesystem::create_directory_symlink(remote, local / "shared");
    const struct {
        long type;
        const char* name;
    } remotes[] = {{0x6969, "NFS"}, {0x65735546, "FUSE"}};
    for (const auto& r : remotes) {
        // Everything under remote/ lies on that file system; the rest is local (ext4).
        const FileSystemType typeOf = [&](const std::string& where) -> std::optional<long> {
            return where.starts_with(remote.string()) ? r.type : 0xEF53;
        };
        for (const std::filesystem::path& store :
             {remote / "line.db", local / "line.db", local / "shared" / "new.db"}) {
            SCOPED_TRACE(store.string());
            EXPECT_THAT(networkFileSystemFault(store.string(), typeOf),
                        HasSubstr(std::string("on a network file system (") + r.name + ")"));
        }
        EXPECT_EQ(networkFileSystemFault((local / "new.db").string(), typeOf), "");
    }
    std::filesystem::remove_all(dir);
}

} // namespace
} // namespace sorbel::store::test
