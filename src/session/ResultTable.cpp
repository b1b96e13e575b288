// The one table of results: text, record word and exit status side by side.
#include "session/ResultTable.h"

#include <array>
#include <csignal>

namespace sorbel::session {

namespace {

// Rows follow PortResult's declaration order, so a row's index equals its enumerator's value; the
// interrupted row holds only exitSignalBase because the signal number is added later by
// boardExitStatus.
constexpr std::array<ResultInfo, 10> resultTable{{
    {PortResult::pending, "pending", "failed", 0},
    {PortResult::ok, "ok", "ok", 0},
    {PortResult::flashError, "flash error", "failed", 1},
    {PortResult::fileError, "file error", "file", 4},
    {PortResult::portError, "port error", "port", 3},
    {PortResult::noAnswer, "no answer", "port", 3},
    {PortResult::lineLost, "line lost", "port", 3},
    {PortResult::runFailed, "run failed", "port", 3},
    {PortResult::interrupted, "interrupted", "interrupted", exitSignalBase},
    {PortResult::notStarted, "not started", "not started", 0},
}};

} // namespace

const ResultInfo& resultInfo(PortResult result) {
    // A linear search over the ten rows, so a lookup does not rely on the order of the rows.
    for (const ResultInfo& row : resultTable) {
        if (row.result == result) {
            return row;
        }
    }
    // A value that matches no row gets the lineLost row (exit status 3), reached by index because
    // of the table's order.
    return resultTable[static_cast<std::size_t>(PortResult::lineLost)];
}

int boardExitStatus(PortResult result, int signal) {
    if (result != PortResult::interrupted)
        return exitStatusOf(result);
    // For example, signal 15 gives 143, while a signal of 0 or below falls back to SIGINT and
    // gives 130.
    return exitSignalBase + (signal > 0 ? signal : SIGINT);
}

PortResult jobResult(const JobSummary& summary) {
    switch (summary.result) {
    case JobResult::complete:
        return PortResult::ok;
    case JobResult::fileOpenError:
        return PortResult::fileError;
    case JobResult::stopped:
        return PortResult::interrupted;
    case JobResult::failed:
        break;
    }
    // Only a failed job reaches this point; a target failure or no recorded failure falls through
    // to flashError.
    switch (summary.failure) {
    case JobFailure::file:
        return PortResult::fileError;
    case JobFailure::line:
        return PortResult::lineLost;
    case JobFailure::target:
    case JobFailure::none:
        break;
    }
    return PortResult::flashError;
}

} // namespace sorbel::session
