// SerialNumbers: the window's serial numbers. The settings file's serial keys (Serial=,
// SerialStore=, SerialFirst=, SerialLast=, Station=, Operator=, Order=) become a store when
// the operator presses Start; each board's job then gets the next number from it and leaves
// the board's row in it at its end. One port, one board per Start.
//
// Contract:
//  - prepare(settings): on the GUI thread, at Start, while no board is under way. Without a
//    store in the keys (all empty, or only Station=, Operator=, Order=) any store is let go
//    and boards get no number; "" is returned. Otherwise the keys are resolved by the store's
//    rules (store::resolveSerialPlan) and the store is opened (store::openBoardSerials); a
//    store opened at an earlier Start is kept while the keys are the same and the store has
//    not failed. A relative SQLite path is taken from the settings file's folder, never from
//    the working directory, so the window always finds the same store. Returns "" when the
//    download may start, else the text of the box: "Serial number settings refused" or
//    "Serial store not opened", then "<settings file>: Key=value: cause" and "The download was
//    not started."; a password in a URI reads *** (the store's printable name).
//  - boardBegins(port, file, host): on the worker thread when the board's job begins. No
//    store: an empty overlay. Otherwise the board's number (BoardSerials::begin): its overlay
//    (with the note "Serial number N."), the file's SHA-256 digest taken for its row. No number
//    left: the box "No serial number is left in STORE.", nothing returned. The store failed:
//    the box "serial store STORE: cause" and "The board's record was not written.", nothing
//    returned. Each refusal adds the status line "No serial number: the board was not
//    programmed." after its box. Boxes and lines go through host (they wait for the GUI).
//    While another station holds the store it waits, with the status line "    Waiting for
//    the serial store (another station holds it)." once, until it has a number or stop().
//  - stop(): the window is closing (any thread): a board waiting for the store is not begun
//    (its status line as for a refusal); a number's give-back or row already begun finishes.
//  - overlaySent(): on the worker thread: the first byte of the number is about to go out;
//    from here on the number cannot go back (BoardSerials::sent).
//  - boardEnded(summary, host): on the worker thread, from the job's jobEnded. The board's row
//    (BoardSerials::finish, session::BoardEnd::row): time (UTC), port, board 1, file and its
//    digest, the result's word and exit status from the one result table, as sorbel-cli
//    records the same board ("ok" 0; "failed" 1: the target refused or never answered;
//    "port" 3: the line failed; "file" 4: the file did not open or was refused;
//    "interrupted" 130: the job was stopped), bytes written, seconds since the board began,
//    retries. A row the store did not take: the box "serial store STORE: cause" and
//    "The board's record was not written."; the next Start opens the store again.
//  - interrupted(): after the worker has stopped (never on the worker's thread). A board that
//    began and got no boardEnded (the window was closed during its job) ends with result
//    "interrupted" and exit status 130 (as an interrupted sorbel-cli); its number is void when
//    overlaySent() came, else it goes back. Shows nothing (the window is gone); returns the
//    store's error, "" when the row was written or there was no board.
//  Every call may block on the store, at most its statement time-out (prepare: its connect
//  time-out).
#pragma once

#include "loader/ByteOverlay.h"
#include "loader/WorkerEvents.h"
#include "loader/WorkerHost.h"
#include "session/ResultTable.h"
#include "settings/DownloadSettings.h"
#include "store/BoardSerials.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace sorbel::presenter {

class SerialNumbers {
public:
    std::string prepare(const DownloadSettings& settings);
    std::optional<ByteOverlay> boardBegins(const std::string& port, const std::string& file,
                                           WorkerHost& host);
    void overlaySent();
    void boardEnded(const JobSummary& summary, WorkerHost& host);
    void stop();
    std::string interrupted();

private:
    // The board under way: from boardBegins to its end.
    struct Board {
        std::shared_ptr<store::BoardSerials> serials;
        std::string port;
        std::string file;
        std::string fileSha256;
        std::chrono::steady_clock::time_point began;
    };

    std::shared_ptr<store::BoardSerials> current() const;
    std::optional<Board> takeBoard();
    // Writes the board's row; the store's error, "" when written.
    static std::string finish(const Board& board, session::PortResult result,
                              const JobSummary& summary);

    mutable std::mutex mutex_;
    std::shared_ptr<store::BoardSerials> serials_;
    SerialKeys keys_; // what serials_ was opened from
    std::optional<Board> board_;
};

} // namespace sorbel::presenter
