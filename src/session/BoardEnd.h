// BoardEnd: how one board ended, told the same way by both front ends: sorbel-cli's lines,
// records and store rows, and the window's store rows.
//
// Contract:
//  - board: its number on the port (from 1); result: its row of the result table; summary:
//    the job's account (all zero when no job ran); seconds: from its identification (the
//    window: the start of its job) to its end; signal: for an interrupted board, the signal
//    that cut it short (0: none known, as when the window closes).
//  - exitStatus(): the status its records carry (boardExitStatus).
//  - row(port, file, fileSha256): the store's row of it, time now in UTC; the serial number,
//    its state, the station, operator, order and label are the store's to add when it
//    finishes the board (store::BoardNumbers::finish). Pure but for the clock; any thread.
#pragma once

#include "loader/WorkerEvents.h"
#include "session/ResultTable.h"
#include "store/NumberStore.h"

#include <string>

namespace sorbel::session {

struct BoardEnd {
    int board = 1;
    PortResult result = PortResult::pending;
    JobSummary summary;
    double seconds = 0;
    int signal = 0;

    int exitStatus() const { return boardExitStatus(result, signal); }
    store::BoardRecord row(const std::string& port, const std::string& file,
                           const std::string& fileSha256) const;
};

} // namespace sorbel::session
