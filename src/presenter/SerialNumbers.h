// SerialNumbers: the window's serial numbers. The settings file's serial keys (Serial=,
// SerialStore=, SerialFirst=, SerialLast=, Station=, Operator=, Order=) become a store when
// the operator presses Start; each board's job then gets the next number from it and leaves
// the board's row in it at its end. One port, one board per Start.
//
// Contract:
//  - prepare(settings): on the GUI thread, at Start, while no board is under way. Without a
//    store in the keys (all empty, or only Station=, Operator=, Order=) any store is let go
//    and boards get no number; "" is returned. Otherwise the keys are resolved by the store's
//    rules (store::resolveNumberPlan) and the store is opened (store::openBoardNumbers); a
//    store opened at an earlier Start is kept while the keys are the same and the store has
//    not failed. A relative SQLite path is taken from the settings file's folder, never from
//    the working directory, so the window always finds the same store. Returns "" when the
//    download may start, else the text of the box: "Serial number settings refused" or
//    "Serial store not opened", then "<settings file>: Key=value: cause" and "The download was
//    not started."; a password in a URI reads *** (the store's printable name).
//  - store(): the store prepare() opened (null: none), for the window's board session, which
//    asks it for each board's number and leaves each board's row in it (BoardSession.h): the
//    row's time (UTC), port, board 1, file and its digest, the result's word and exit status
//    from the one result table, as sorbel-cli records the same board ("ok" 0; "failed" 1:
//    the target refused or never answered; "port" 3: the line failed; "file" 4: the file did
//    not open or was refused; "interrupted" 130: the window was closed during the job), bytes
//    written, seconds since the board's identification, retries. A board refused its number
//    is not programmed. A row the store did not take: the next Start opens the store again.
//  - numbersTexts(news, detail): what the window shows when the store has something to say of
//    a board (the session's numbersNews): a box and a status line, either empty. No number
//    left: the box "No serial number is left in STORE."; the store failed: the box "serial
//    store STORE: cause" and "The board's record was not written."; each refusal adds the
//    status line "No serial number: the board was not programmed." after its box. While
//    another station holds the store: the status line "    Waiting for the serial store
//    (another station holds it)." once a board.
//  prepare() may block on the store, at most its connect time-out.
#pragma once

#include "session/SessionObserver.h"
#include "settings/DownloadSettings.h"
#include "store/BoardNumbers.h"

#include <memory>
#include <mutex>
#include <string>

namespace sorbel::presenter {

// What the window shows of a board number's news: a box, then a status line; either empty.
struct NumbersTexts {
    std::string box;
    std::string line;
};

NumbersTexts numbersTexts(session::NumbersNews news, const std::string& detail);

class SerialNumbers {
public:
    std::string prepare(const DownloadSettings& settings);
    std::shared_ptr<store::BoardNumbers> store() const;

private:
    mutable std::mutex mutex_;
    std::shared_ptr<store::BoardNumbers> serials_;
    NumberKeys keys_; // what serials_ was opened from
};

} // namespace sorbel::presenter
