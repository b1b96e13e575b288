// StoreFixture: a fresh store for each case, as an SQLite file in a folder of the test's own
// or as a new database on a throw-away PostgreSQL cluster. The cluster is started by the
// first PostgreSQL case of the test process (initdb and the server of Debian's versioned
// server programs, as the postgres user when the test runs as root, in a folder that user
// owns under /tmp, listening only on a Unix socket in that folder) and stopped when the
// test process ends its cases, failed or not; a case may stop and start it again, as a
// server restart does. Without the server programs the PostgreSQL cases are skipped with a
// message. A line never makes a store: createStore makes one as sorbel-cli
// --serial-store-create does, and the fixture's open() makes its store (with the request's
// sequence) the first time a case opens it.
#pragma once

#include "store/BoardNumbers.h"
#include "store/NumberStore.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <libpq-fe.h>
#include <optional>
#include <pwd.h>
#include <string>
#include <unistd.h>

namespace sorbel::store::test {

inline constexpr const char* postgresBin = "/usr/lib/postgresql/15/bin";

enum class StoreKind { sqlite, postgres };

// Makes the store at location as sorbel-cli --serial-store-create does; empty, or the fault.
inline std::string createStore(const std::string& location, std::uint64_t first = 1,
                               std::optional<std::uint64_t> last = std::nullopt) {
    NumberTexts texts;
    texts.store = {location, "--serial-store-create"};
    texts.first = {std::to_string(first), "--serial-first"};
    if (last)
        texts.last = {std::to_string(*last), "--serial-last"};
    std::string error;
    return createNumberStore(texts, error) ? std::string() : error;
}

class PostgresCluster {
public:
    static PostgresCluster& instance() {
        static PostgresCluster cluster;
        return cluster;
    }
    // Starts the cluster once; false with the reason when it cannot run here.
    bool start(std::string& reason) {
        if (started_)
            return true;
        if (!failure_.empty()) {
            reason = failure_;
            return false;
        }
        const std::string initdb = std::string(postgresBin) + "/initdb";
        if (::access(initdb.c_str(), X_OK) != 0) {
            failure_ = std::string("PostgreSQL server programs not found in ") + postgresBin +
                       " (Debian's postgresql package): PostgreSQL store cases skipped";
            reason = failure_;
            return false;
        }
        char pattern[] = "/tmp/sorbel-pg-XXXXXX";
        if (!::mkdtemp(pattern)) {
            failure_ = "cannot make a folder for the cluster";
            reason = failure_;
            return false;
        }
        dir_ = pattern;
        std::string as;
        if (::geteuid() == 0) {
            // initdb refuses root: the cluster belongs to the postgres user.
            const passwd* pw = ::getpwnam("postgres");
            if (!pw || ::chown(dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
                failure_ = "no postgres user to run the cluster as";
                reason = failure_;
                return false;
            }
            as = "runuser -u postgres -- ";
        }
        const std::string bin = postgresBin;
        const std::string init = as + bin + "/initdb -D " + dir_ + "/data -A trust -U postgres " +
                                 "--no-sync >" + dir_ + "/initdb.log 2>&1";
        const std::string run = as + bin + "/pg_ctl -D " + dir_ + "/data -l " + dir_ +
                                "/server.log -w -t 60 -o \"-c listen_addresses='' -k " + dir_ +
                                " -c fsync=off -c max_connections=40\" start >/dev/null 2>&1";
        stopCommand_ =
            as + bin + "/pg_ctl -D " + dir_ + "/data -m immediate -w stop >/dev/null 2>&1";
        startCommand_ = run;
        if (std::system(init.c_str()) != 0) {
            failure_ = "initdb failed (see " + dir_ + "/initdb.log)";
            reason = failure_;
            return false;
        }
        if (std::system(run.c_str()) != 0) {
            failure_ = "the server did not start (see " + dir_ + "/server.log)";
            reason = failure_;
            return false;
        }
        started_ = true;
        watch();
        return true;
    }
    // A new, empty database; its URI.
    std::string newDatabase() {
        const std::string name = "store" + std::to_string(++databases_);
        administer("CREATE DATABASE " + name);
        return "postgresql:///" + name + "?host=" + dir_ + "&user=postgres";
    }
    // The database a location of newDatabase names.
    static std::string databaseOf(const std::string& location) {
        const std::string scheme = "postgresql:///"; // postgresql:///NAME?host=...
        EXPECT_EQ(location.rfind(scheme, 0), 0u) << location;
        return location.substr(scheme.size(), location.find('?') - scheme.size());
    }
    // As an administrator does: every session on the location's database ends; with
    // refuseNew the database first takes no new connection (the station cannot come back).
    void endSessions(const std::string& location, bool refuseNew = false) {
        const std::string name = databaseOf(location);
        if (refuseNew)
            administer("ALTER DATABASE " + name + " ALLOW_CONNECTIONS false");
        administer("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = $1",
                   name);
    }
    // The location's database takes connections again.
    void allowConnections(const std::string& location) {
        administer("ALTER DATABASE " + databaseOf(location) + " ALLOW_CONNECTIONS true");
    }
    const std::string& dir() const { return dir_; }
    // The server stopped at once (its sessions end) and started again, as a restart does;
    // false when either fails.
    bool halt() { return std::system(stopCommand_.c_str()) == 0; }
    bool resume() { return std::system(startCommand_.c_str()) == 0; }
    ~PostgresCluster() { stop(); }
    void stop() {
        if (started_)
            (void)std::system(stopCommand_.c_str());
        started_ = false;
        if (!dir_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(dir_, ignored);
            dir_.clear();
        }
    }

private:
    // One statement as the cluster's superuser, with at most one text parameter.
    void administer(const std::string& sql, const std::optional<std::string>& param = {}) {
        const std::string conninfo = "host=" + dir_ + " dbname=postgres user=postgres";
        PGconn* admin = PQconnectdb(conninfo.c_str());
        const char* values[] = {param ? param->c_str() : nullptr};
        PGresult* r =
            PQexecParams(admin, sql.c_str(), param ? 1 : 0, nullptr, values, nullptr, nullptr, 0);
        const auto status = PQresultStatus(r);
        EXPECT_TRUE(status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK)
            << sql << ": " << PQerrorMessage(admin);
        PQclear(r);
        PQfinish(admin);
    }

    // A watcher process that stops the server and removes its folder when this process ends
    // in any way (a crash, or the time limit's SIGKILL): it waits for the end of a pipe
    // whose writing end only this process holds.
    void watch() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return;
        const std::string command = stopCommand_ + "; rm -rf " + dir_;
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(fds[1]);
            char byte;
            while (::read(fds[0], &byte, 1) > 0) {
            }
            ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[0]);
        watcherPipe_ = fds[1];
    }

    int watcherPipe_ = -1;
    bool started_ = false;
    std::string failure_;
    std::string dir_;
    std::string stopCommand_;
    std::string startCommand_;
    int databases_ = 0;
};

inline std::string kindName(StoreKind kind) {
    return kind == StoreKind::sqlite ? "SQLite" : "PostgreSQL";
}

class StoreFixture : public ::testing::TestWithParam<StoreKind> {
protected:
    static void TearDownTestSuite() { PostgresCluster::instance().stop(); }

    void SetUp() override {
        char pattern[] = "/tmp/sorbel-store-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        if (GetParam() == StoreKind::sqlite) {
            location_ = dir_ + "/line.db";
        } else {
            std::string reason;
            if (!PostgresCluster::instance().start(reason))
                GTEST_SKIP() << reason;
            location_ = PostgresCluster::instance().newDatabase();
        }
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    // Makes the case's store with the request's sequence, once.
    void make(const SequenceRequest& request = {}) {
        if (made_)
            return;
        made_ = true;
        EXPECT_EQ(createStore(location_, request.first.value_or(1), request.last), "");
    }
    std::unique_ptr<NumberStore> open(const SequenceRequest& request = {}) {
        std::string error;
        if (!request.readOnly)
            make(request);
        auto store = openSerialStore(location_, request, error);
        EXPECT_TRUE(store) << error;
        return store;
    }

    std::string dir_;
    std::string location_;
    bool made_ = false; // the case's store has been made
};

} // namespace sorbel::store::test
