// The line's figures over a known store and a known log: every figure of the whole line and
// of each station, port, file digest and UTC day, compared one by one.
#include "StoreFixture.h"

#include "store/LineStatistics.h"

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace sorbel::store::test {
namespace {

struct Board {
    const char* station;
    const char* port;
    const char* sha;
    const char* time;
    const char* result;
    double seconds;
    const char* serialState; // "" when the number went back
};

// Five boards: two stations, two ports, two files, two days; one number void.
const Board knownBoards[] = {
    {"A", "/dev/ttyUSB0", "s1", "2026-12-01T08:00:00.000Z", "ok", 2.0, "used"},
    {"A", "/dev/ttyUSB1", "s1", "2026-12-01T23:59:59.999Z", "flash", 5.0, "void"},
    {"B", "/dev/ttyUSB0", "s1", "2026-12-02T00:00:00.000Z", "ok", 3.0, "used"},
    {"B", "/dev/ttyUSB0", "s2", "2026-12-02T09:00:00.000Z", "interrupted", 1.0, ""},
    {"A", "/dev/ttyUSB0", "s2", "2026-12-02T10:00:00.000Z", "ok", 4.0, "used"},
};

struct Expected {
    std::uint64_t boards, ok, failed;
    double yield, median, p95;
    std::uint64_t voidNumbers;
};

void expectFigures(const LineFigures& f, const Expected& e, const std::string& what) {
    SCOPED_TRACE(what);
    EXPECT_EQ(f.boards, e.boards);
    EXPECT_EQ(f.ok, e.ok);
    EXPECT_EQ(f.failed, e.failed);
    EXPECT_DOUBLE_EQ(f.yield, e.yield);
    EXPECT_DOUBLE_EQ(f.medianSeconds, e.median);
    EXPECT_DOUBLE_EQ(f.p95Seconds, e.p95);
    EXPECT_EQ(f.voidNumbers, e.voidNumbers);
}

void expectKnownFigures(const LineStatistics& s) {
    expectFigures(s.total, {5, 3, 2, 0.6, 3, 5, 1}, "total");
    ASSERT_EQ(s.perStation.size(), 2U);
    expectFigures(s.perStation.at("A"), {3, 2, 1, 2.0 / 3, 4, 5, 1}, "station A");
    expectFigures(s.perStation.at("B"), {2, 1, 1, 0.5, 1, 3, 0}, "station B");
    ASSERT_EQ(s.perPort.size(), 2U);
    expectFigures(s.perPort.at("/dev/ttyUSB0"), {4, 3, 1, 0.75, 2, 4, 0}, "port 0");
    expectFigures(s.perPort.at("/dev/ttyUSB1"), {1, 0, 1, 0, 5, 5, 1}, "port 1");
    ASSERT_EQ(s.perFile.size(), 2U);
    expectFigures(s.perFile.at("s1"), {3, 2, 1, 2.0 / 3, 3, 5, 1}, "file s1");
    expectFigures(s.perFile.at("s2"), {2, 1, 1, 0.5, 1, 4, 0}, "file s2");
    ASSERT_EQ(s.perDay.size(), 2U);
    expectFigures(s.perDay.at("2026-12-01"), {2, 1, 1, 0.5, 2, 5, 1}, "day 1");
    expectFigures(s.perDay.at("2026-12-02"), {3, 2, 1, 2.0 / 3, 3, 4, 0}, "day 2");
}

class StatisticsTest : public StoreFixture {};

TEST_P(StatisticsTest, KnownStore) {
    auto store = open();
    ASSERT_TRUE(store);
    std::string error;
    int board = 0;
    for (const Board& b : knownBoards) {
        BoardRecord r;
        r.time = b.time;
        r.station = b.station;
        r.port = b.port;
        r.board = ++board;
        r.fileSha256 = b.sha;
        r.result = b.result;
        r.seconds = b.seconds;
        r.serialState = b.serialState;
        const Reservation n = store->reserve(0xFFFF, error);
        ASSERT_EQ(n.outcome, Reserve::ok) << error;
        r.serial = n.number;
        if (r.serialState.empty()) {
            r.serial.reset();
            ASSERT_TRUE(store->release(n.number, error)) << error;
            ASSERT_TRUE(store->record(r, error)) << error;
        } else {
            const SerialState state =
                r.serialState == "void" ? SerialState::voided : SerialState::used;
            ASSERT_TRUE(store->finish(n.number, state, r, error)) << error;
        }
    }
    LineStatistics stats;
    ASSERT_TRUE(statisticsFromStore(*store, stats, error)) << error;
    expectKnownFigures(stats);
}

INSTANTIATE_TEST_SUITE_P(Kinds, StatisticsTest,
                         ::testing::Values(StoreKind::sqlite, StoreKind::postgres),
                         [](const auto& info) { return kindName(info.param); });

class LogStatisticsTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/sorbel-stats-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    std::string dir_;
};

TEST_F(LogStatisticsTest, KnownLog) {
    const std::string path = dir_ + "/line.log";
    {
        std::ofstream out(path, std::ios::binary);
        int board = 0;
        for (const Board& b : knownBoards) {
            nlohmann::ordered_json j;
            j["time"] = b.time;
            // The first line names its station; the others have only the host.
            j[board == 0 ? "station" : "host"] = b.station;
            j["port"] = b.port;
            j["board"] = ++board;
            j["file"] = "/srv/fw.hex";
            j["file_sha256"] = b.sha;
            j["result"] = b.result;
            j["exit"] = std::string(b.result) == "ok" ? 0 : 1;
            j["bytes"] = 4544;
            j["seconds"] = b.seconds;
            j["retries"] = 0;
            if (*b.serialState)
                j["serial_state"] = b.serialState;
            out << j.dump() << (board == 2 ? "\r\n\n" : "\n");
        }
    }
    LineStatistics stats;
    std::string error;
    ASSERT_TRUE(statisticsFromLog(path, stats, error)) << error;
    expectKnownFigures(stats);

    const auto json =
        nlohmann::json::parse(statisticsJson(stats, [](const std::string& name) { return name; }));
    EXPECT_EQ(json["boards"], 5);
    EXPECT_EQ(json["failed"], 2);
    EXPECT_DOUBLE_EQ(json["yield"].get<double>(), 0.6);
    EXPECT_DOUBLE_EQ(json["p95_seconds"].get<double>(), 5.0);
    EXPECT_EQ(json["per_port"]["/dev/ttyUSB1"]["void_numbers"], 1);
    EXPECT_EQ(json["per_day"]["2026-12-02"]["boards"], 3);
}

TEST_F(LogStatisticsTest, FaultsNameTheFileAndLine) {
    const std::string path = dir_ + "/bad.log";
    std::ofstream(path) << "{\"result\":\"ok\",\"seconds\":1}\n[1,2]\n";
    LineStatistics stats;
    std::string error;
    EXPECT_FALSE(statisticsFromLog(path, stats, error));
    EXPECT_EQ(error, path + " line 2: not a JSON object");
    EXPECT_FALSE(statisticsFromLog(dir_ + "/missing.log", stats, error));
    EXPECT_EQ(error, dir_ + "/missing.log: cannot be opened");
}

TEST(NearestRank, Percentiles) {
    EXPECT_EQ(nearestRank({}, 50), 0);
    EXPECT_EQ(nearestRank({7}, 95), 7);
    EXPECT_EQ(nearestRank({4, 1, 3, 2}, 50), 2);
    EXPECT_EQ(nearestRank({4, 1, 3, 2}, 95), 4);
    std::vector<double> hundred;
    for (int i = 100; i >= 1; --i)
        hundred.push_back(i);
    EXPECT_EQ(nearestRank(hundred, 95), 95);
    EXPECT_EQ(nearestRank(hundred, 50), 50);
}

} // namespace
} // namespace sorbel::store::test
