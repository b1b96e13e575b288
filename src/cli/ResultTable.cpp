// The one table of results: text, record word and exit status side by side.
#include "cli/ResultTable.h"

#include <array>

namespace sorbel::cli {

namespace {

// Each row pairs a result with its shown text, its record word and its exit status; four port
// faults share "port" and 3, while pending and not started end with 0.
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
    // Linear scan. The returned reference points into the constant table, so it stays valid for
    // the whole program.
    for (const ResultInfo& row : resultTable) {
        if (row.result == result) {
            return row;
        }
    }
    return resultTable[static_cast<std::size_t>(PortResult::lineLost)];
}

} // namespace sorbel::cli
