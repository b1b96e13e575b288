// The figures of a line, from its store or its log.
#include "cli/StatsReport.h"

#include "cli/CliApp.h"
#include "cli/Console.h"
#include "cli/JsonText.h"
#include "store/LineStatistics.h"
#include "store/NumberStore.h"

#include <cstring>
#include <fstream>

namespace sorbel::cli {

namespace {

// An SQLite database file begins with these 16 bytes.
constexpr char sqliteHeader[] = "SQLite format 3";

enum class Source { store, log, unreadable };

Source kindOf(const std::string& source, std::string& error) {
    if (store::isPostgresLocation(source))
        return Source::store;
    std::ifstream in(source, std::ios::binary);
    if (!in) {
        error = source + ": " + std::strerror(errno);
        return Source::unreadable;
    }
    char head[sizeof sqliteHeader] = {};
    in.read(head, sizeof head);
    const bool sqlite = in.gcount() == static_cast<std::streamsize>(sizeof head) &&
                        std::memcmp(head, sqliteHeader, sizeof head) == 0;
    return sqlite ? Source::store : Source::log;
}

} // namespace

int reportStatistics(const std::string& source, bool json, std::FILE* out, std::FILE* err) {
    std::string error;
    store::LineStatistics stats;
    switch (kindOf(source, error)) {
    case Source::unreadable:
        say(err, "--stats: " + error);
        return exitUsage;
    case Source::store: {
        // Read only: nothing is created, changed or voided (a number whose reserver is gone
        // is shown apart; the next line that opens the store voids it).
        store::SequenceRequest readOnly;
        readOnly.readOnly = true;
        const auto opened = store::openSerialStore(source, readOnly, error);
        if (!opened || !store::statisticsFromStore(*opened, stats, error)) {
            say(err, "--stats: " + error);
            return exitUsage;
        }
        break;
    }
    case Source::log:
        if (!store::statisticsFromLog(source, stats, error)) {
            say(err, "--stats: " + error);
            return exitUsage;
        }
        break;
    }
    // Names as every other output shows them: JSON maps a byte that is not UTF-8 to U+0080-U+00FF
    // (JsonText.h), text makes control bytes visible (Console.h).
    const std::string text =
        json
            ? store::statisticsJson(stats, [](const std::string& name) { return utf8Text(name); }) +
                  "\n"
            : store::statisticsText(stats, escapeMessageText);
    std::fwrite(text.data(), 1, text.size(), out);
    std::fflush(out);
    return exitOk;
}

} // namespace sorbel::cli
