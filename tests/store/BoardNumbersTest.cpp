// A line's numbers board by board, over a real store: which boards keep their number, which
// give it back and which void it; the row each board leaves; the texts of options and keys
// resolved by one set of rules.
#include "StoreFixture.h"

#include "store/BoardNumbers.h"

#include <gmock/gmock.h>
#include <sqlite3.h>

#include <atomic>
#include <csignal>
#include <map>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

namespace sorbel::store::test {
namespace {

using ::testing::HasSubstr;

NumberTexts::Value option(const char* name, const char* text) {
    return {text, name};
}

NumberPlan planFor(const std::string& location, const char* field = "0x7f00:le16") {
    NumberTexts texts;
    texts.field = option("--serial", field);
    texts.store = {location, "--serial-store"};
    texts.station = option("--station", "bench-2");
    texts.operatorName = option("--operator", "ann");
    NumberPlan plan;
    std::string error;
    EXPECT_TRUE(resolveNumberPlan(texts, plan, error)) << error;
    return plan;
}

BoardRecord row(const char* result) {
    BoardRecord r;
    r.time = "2026-12-13T10:00:00.000Z";
    r.board = 1;
    r.file = "/srv/fw.hex";
    r.result = result;
    return r;
}

class BoardNumbersTest : public StoreFixture {
protected:
    std::unique_ptr<BoardNumbers> openSerials() {
        make();
        std::string error;
        auto serials = openBoardNumbers(planFor(location_), error);
        EXPECT_TRUE(serials) << error;
        return serials;
    }
};

// The three ends of a board: ok after the number was sent keeps it; a failure before it was
// sent gives it back; a failure after it was sent voids it. A board that was never sent its
// number (no write pass) does not keep it even when the job succeeded.
TEST_P(BoardNumbersTest, EachBoardsNumberFollowsWhatReachedTheBoard) {
    auto serials = openSerials();
    ASSERT_TRUE(serials);

    auto start = serials->begin("A", 1);
    ASSERT_EQ(start.outcome, BoardNumbers::Begin::ok);
    EXPECT_EQ(start.number, 1u);
    EXPECT_EQ(start.overlay.note, "Serial number 1.");
    EXPECT_EQ(start.overlay.bytes,
              (std::map<std::uint32_t, std::uint8_t>{{0x7f00, 1}, {0x7f01, 0}}));
    serials->sent("A");
    serials->setLabel("A", "LBL-0001");
    auto done = serials->finish("A", row("ok"));
    EXPECT_TRUE(done.written) << done.error;
    EXPECT_EQ(done.number, 1u);
    EXPECT_EQ(done.state, "used");
    EXPECT_EQ(done.label, "LBL-0001");

    // Failed before the number went out: back, and the next board gets it.
    EXPECT_EQ(serials->begin("A", 2).number, 2u);
    done = serials->finish("A", row("failed"));
    EXPECT_FALSE(done.number);
    EXPECT_EQ(done.state, "");
    // Ok without the number sent (nothing written): back too.
    EXPECT_EQ(serials->begin("A", 3).number, 2u);
    done = serials->finish("A", row("ok"));
    EXPECT_FALSE(done.number);

    // Interrupted after it went out: void, never given again.
    EXPECT_EQ(serials->begin("A", 4).number, 2u);
    serials->sent("A");
    done = serials->finish("A", row("interrupted"));
    EXPECT_EQ(done.number, 2u);
    EXPECT_EQ(done.state, "void");
    EXPECT_EQ(serials->begin("B", 1).number, 3u);

    // Every board left a row, the label only on the board it was typed for.
    auto store = open();
    std::vector<BoardRecord> rows;
    std::string error;
    ASSERT_TRUE(store->boards(rows, error)) << error;
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].serial, 1u);
    EXPECT_EQ(rows[0].serialState, "used");
    EXPECT_EQ(rows[0].label, "LBL-0001");
    EXPECT_EQ(rows[0].station, "bench-2");
    EXPECT_EQ(rows[0].operatorName, "ann");
    EXPECT_EQ(rows[0].port, "A");
    EXPECT_FALSE(rows[1].serial);
    EXPECT_EQ(rows[1].label, "");
    EXPECT_EQ(rows[3].serialState, "void");
    EXPECT_EQ(store->state(2, error), SerialState::voided);
}

// The last number of the sequence is given once; then the line has none left.
TEST_P(BoardNumbersTest, ExhaustedAfterTheLastNumber) {
    NumberPlan plan = planFor(location_);
    plan.sequence.first = 7;
    plan.sequence.last = 8;
    make(plan.sequence);
    std::string error;
    auto serials = openBoardNumbers(plan, error);
    ASSERT_TRUE(serials) << error;
    for (std::uint64_t expected : {7u, 8u}) {
        ASSERT_EQ(serials->begin("A", 1).number, expected);
        serials->sent("A");
        serials->finish("A", row("ok"));
    }
    EXPECT_EQ(serials->begin("A", 3).outcome, BoardNumbers::Begin::exhausted);
}

// A store made for a wider field (its first number 70000) opened for le16 without naming a
// first number: refused when it opens, not when the first board would get a number that does
// not fit.
TEST_P(BoardNumbersTest, StoreWhoseFirstNumberDoesNotFitTheFieldIsRefusedAtTheStart) {
    {
        SequenceRequest wide;
        wide.first = 70000;
        ASSERT_TRUE(open(wide));
    }
    std::string error;
    EXPECT_FALSE(openBoardNumbers(planFor(location_, "0x7f00:le16"), error));
    EXPECT_THAT(error, HasSubstr(printableLocation(location_) + ": the store's first number"));
    EXPECT_THAT(error, HasSubstr("70000 does not fit 0x7f00:le16"));
    EXPECT_TRUE(openBoardNumbers(planFor(location_, "0x7f00:le32"), error)) << error;
}

// Whether a station holds the store inside a transaction: SQLite's write lock (a write
// transaction cannot begin at once), or the numbers' lock held by a PostgreSQL session of the
// store that sits idle in its transaction.
bool storeHeldBy(const std::string& location, StoreKind kind) {
    if (kind == StoreKind::sqlite) {
        sqlite3* db = nullptr;
        bool held = false;
        if (sqlite3_open(location.c_str(), &db) == SQLITE_OK) {
            held = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_BUSY;
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        }
        sqlite3_close(db);
        return held;
    }
    PGconn* admin = PQconnectdb(location.c_str());
    PGresult* r = PQexec(admin, "SELECT count(*) FROM pg_locks l JOIN pg_stat_activity a ON "
                                "a.pid = l.pid WHERE a.application_name = 'sorbel' AND "
                                "a.state = 'idle in transaction' AND l.granted AND "
                                "l.relation = 'serial_numbers'::regclass AND "
                                "l.mode = 'ExclusiveLock'");
    const bool held = PQresultStatus(r) == PGRES_TUPLES_OK && std::atoi(PQgetvalue(r, 0, 0)) > 0;
    PQclear(r);
    PQfinish(admin);
    return held;
}

// A station stopped (SIGSTOP, Ctrl-Z, a laptop's suspend) in the middle of a reservation never
// ends another station's line. PostgreSQL: the server ends the stopped station's idle
// transaction, and the other station has its number within seconds, without a word. SQLite
// (one writer at a time): the other station says once that it waits, and has its number once
// the stopped one resumes. Before, both gave up after about 10 s with the store lost.
TEST_P(BoardNumbersTest, StationStoppedInsideAReservationHoldsNoOtherLineUp) {
    const std::unique_ptr<BoardNumbers> made = openSerials(); // the store exists
    ASSERT_TRUE(made);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The other station: numbers reserved and given back as fast as it can.
        std::string error;
        auto store = openSerialStore(location_, {}, error);
        for (; store;) {
            const Reservation r = store->reserve(0xFFFF, error);
            if (r.outcome == Reserve::ok)
                store->release(r.number, error);
        }
        ::_exit(1);
    }
    ASSERT_GT(pid, 0);
    // Stopped at random moments until it is stopped inside a transaction.
    bool caught = false;
    for (int attempt = 0; attempt < 300 && !caught; ++attempt) {
        ::usleep(static_cast<useconds_t>(1000 + (attempt * 1237) % 7000));
        ::kill(pid, SIGSTOP);
        ::usleep(100000);
        caught = storeHeldBy(location_, GetParam());
        if (!caught)
            ::kill(pid, SIGCONT);
    }
    std::atomic<bool> begun{false};
    std::thread resume([&] {
        // The stopped station resumes after a while (SQLite waits for it to).
        const auto until = std::chrono::steady_clock::now() + busyWait + std::chrono::seconds(2);
        while (!begun.load() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ::kill(pid, SIGCONT);
    });
    int waits = 0;
    const auto start = std::chrono::steady_clock::now();
    BoardNumbers::Start began;
    if (caught)
        began = made->begin("A", 1, [&] { ++waits; });
    const auto waited = std::chrono::steady_clock::now() - start;
    begun = true;
    resume.join();
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ASSERT_TRUE(caught) << "the other station was never stopped inside a transaction";
    EXPECT_EQ(began.outcome, BoardNumbers::Begin::ok) << began.error;
    EXPECT_TRUE(began.number);
    if (GetParam() == StoreKind::postgres) {
        EXPECT_EQ(waits, 0);
        EXPECT_LT(waited, statementTimeout) << "waited as long as a lock time-out";
    } else {
        EXPECT_EQ(waits, 1); // said once, however long the wait
    }
}

// The store goes away in the middle of a line (the server ends the line's session and lets
// no one back in for longer than the reconnect window): each
// board finishing says its row was not written and that its number's state is unknown (the
// store still holds it as reserved, to be voided later: never "used" or "void" as the board
// alone would say), and no later board begins. A, the first to finish, meets the failure; B
// and C finish after it, one that had its number sent and one that had not.
TEST_P(BoardNumbersTest, StoreLostEndsTheLine) {
    if (GetParam() != StoreKind::postgres)
        GTEST_SKIP() << "a server's session can be ended from outside";
    auto serials = openSerials();
    ASSERT_TRUE(serials);
    std::map<std::string, std::uint64_t> numbers;
    for (const char* port : {"A", "B", "C"}) {
        const auto start = serials->begin(port, 1);
        ASSERT_EQ(start.outcome, BoardNumbers::Begin::ok);
        numbers[port] = *start.number;
    }
    serials->sent("A");
    serials->sent("B");
    PostgresCluster::instance().endSessions(location_, true);

    for (const char* port : {"A", "B", "C"}) {
        const auto done = serials->finish(port, row("ok"));
        EXPECT_FALSE(done.written) << port;
        EXPECT_THAT(done.error, HasSubstr("store")) << port;
        EXPECT_EQ(done.number, numbers[port]) << port;
        EXPECT_EQ(done.state, "unknown") << port;
    }
    EXPECT_TRUE(serials->lost());
    EXPECT_EQ(serials->begin("A", 2).outcome, BoardNumbers::Begin::storeLost);
}

INSTANTIATE_TEST_SUITE_P(Kinds, BoardNumbersTest,
                         ::testing::Values(StoreKind::sqlite, StoreKind::postgres),
                         [](const auto& info) { return kindName(info.param); });

// Options and keys through one set of rules; the fault names the option or the key.
struct PlanCase {
    const char* name;
    NumberTexts texts;
    const char* fault; // nullptr: accepted
};
void PrintTo(const PlanCase& c, std::ostream* out) {
    *out << c.name;
}

class SerialPlanTest : public ::testing::TestWithParam<PlanCase> {};

TEST_P(SerialPlanTest, RulesOfTheTexts) {
    NumberPlan plan;
    std::string error;
    const bool ok = resolveNumberPlan(GetParam().texts, plan, error);
    if (GetParam().fault == nullptr) {
        EXPECT_TRUE(ok) << error;
    } else {
        EXPECT_FALSE(ok);
        EXPECT_EQ(error, GetParam().fault);
    }
}

NumberTexts texts(NumberTexts::Value field,
                  NumberTexts::Value store = {"line.db", "--serial-store"},
                  NumberTexts::Value first = {}, NumberTexts::Value last = {}) {
    NumberTexts t;
    t.field = field;
    t.store = store;
    t.first = first;
    t.last = last;
    return t;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SerialPlanTest,
    ::testing::Values(
        PlanCase{"none", NumberTexts{}, nullptr},
        PlanCase{"le32", texts(option("--serial", "0x7f00")), nullptr},
        PlanCase{"keyInLoaderArea", texts({"0xf7fe", "Serial"}, {"line.db", "SerialStore"}),
                 "Serial=0xf7fe: bytes 0xf7fe - 0xf801 do not lie in 0x0 - 0xf7fe (the "
                 "loader's area begins above)"},
        PlanCase{"noStore", texts(option("--serial", "0x100"), {}),
                 "--serial 0x100: needs a store for the numbers (--serial-store or "
                 "SerialStore=)"},
        PlanCase{"storeWithoutField", texts({}, {"line.db", "SerialStore"}),
                 "SerialStore=line.db: a store needs a field to write the numbers in (--serial "
                 "or Serial=)"},
        PlanCase{"lastBelowFirst",
                 texts(option("--serial", "0x100"), {"line.db", "--serial-store"},
                       option("--serial-first", "10"), option("--serial-last", "9")),
                 "--serial-last 9: below the first number 10"},
        PlanCase{"lastBeyondFormat",
                 texts(option("--serial", "0x100:le16"), {"line.db", "--serial-store"}, {},
                       {"70000", "SerialLast"}),
                 "SerialLast=70000: serial number 70000 does not fit 0x100:le16 (at most "
                 "65535)"},
        PlanCase{"notANumber",
                 texts(option("--serial", "0x100"), {"line.db", "--serial-store"},
                       option("--serial-first", "1e3")),
                 "--serial-first 1e3: must be a whole number from 0 to 9223372036854775807"},
        PlanCase{"beyondTheStore",
                 texts(option("--serial", "0x100:ascii:19"), {"line.db", "--serial-store"},
                       option("--serial-first", "9223372036854775808")),
                 "--serial-first 9223372036854775808: must be a whole number from 0 to "
                 "9223372036854775807"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace sorbel::store::test
