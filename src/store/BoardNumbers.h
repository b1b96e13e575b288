// BoardNumbers: a line's serial numbers, board by board: which number a board gets, whether
// it is used, goes back or is void, and the board's row in the store. One object serves every
// port of a sorbel-cli run, or the window's one port.
//
//  resolveNumberPlan(texts, plan, error): the options' or keys' texts into a plan
//  createNumberStore(texts, error): makes a store (sorbel-cli --serial-store-create)
//  numberTextsFromKeys(keys): a settings file's serial keys as texts
//  openBoardNumbers(plan, error): opens the plan's store
//  begin(port, board, waiting): reserves a number and gives the board's overlay
//  sent(port): the number's first byte is about to go to the board
//  finish(port, row): the board's end: the number's state and the board's row
//  setLabel(port, label): the label of the port's next board
//  reclaim(): voids numbers whose reserver is gone
//  stop(): a signal's stop; any thread but a signal handler, never blocks
//  storeName(), plan(), lost(): the store as shown, the plan, whether the store failed
//
// Every call but stop() blocks on the store (at most its statement time-out; begin() until it
// has a number or is stopped); calls from several threads are serialised.
#pragma once

#include "loader/ByteOverlay.h"
#include "loader/SerialNumberField.h"
#include "settings/DownloadSettings.h"
#include "store/NumberStore.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace sorbel::store {

// What the options or the settings keys say, as typed. Each value's name for messages goes
// with it: "--serial" or "Serial" (a key is shown as "Serial=value").
struct NumberTexts {
    struct Value {
        std::string text;
        std::string name; // "--serial" or "Serial"
        bool given() const { return !name.empty(); }
    };
    Value field, store, first, last, station, operatorName, order;
};

// A board's number whose final state the store could not record.
inline constexpr const char* unknownState = "unknown";

struct NumberPlan {
    std::optional<SerialNumberField> field;
    std::string store; // as given (a URI may hold a password)
    SequenceRequest sequence;
    std::string station;
    std::string operatorName;
    std::string order;

    bool active() const { return !store.empty(); }
};

// The texts of the options or the settings keys (Serial=, SerialStore=, SerialFirst=,
// SerialLast=, Station=, Operator=, Order=) into a plan, by one set of rules: the field by
// parseSerialNumberField; a store required with a field (and a field with a store); first and last
// whole decimal numbers from 0, last not below first and within what the format holds; the
// station defaults to the host name. False with error naming the key (or option) and the
// value: "Serial=0xf800: ...". Texts that are all empty give an empty plan (no serial
// numbers). Pure but for the host name.
bool resolveNumberPlan(const NumberTexts& texts, NumberPlan& plan, std::string& error);

// Makes the store named by texts.store with the sequence of texts.first and texts.last (each
// named by its option or key in a fault); refused where a store already is (storeExists).
std::unique_ptr<NumberStore> createNumberStore(const NumberTexts& texts, std::string& error);

// The texts of a settings file's serial keys, each named by its key; empty keys are absent.
NumberTexts numberTextsFromKeys(const NumberKeys& keys);

class BoardNumbers {
public:
    enum class Begin { ok, exhausted, storeLost, stopped };
    struct Start {
        Begin outcome = Begin::ok;
        ByteOverlay overlay; // empty without a field
        std::optional<std::uint64_t> number;
        std::string error; // storeLost
    };
    struct Finish {
        std::optional<std::uint64_t> number;
        std::string state; // "used", "void" or ""
        std::string label;
        bool written = true;
        std::string error;
    };

    BoardNumbers(std::unique_ptr<NumberStore> store, NumberPlan plan);

    const std::string& storeName() const { return store_->name(); }
    const NumberPlan& plan() const { return plan_; }

    // Called when the board's job begins, after its identification. Reserves the lowest free
    // number and gives the board's overlay ("Serial number N." as its status line). exhausted:
    // no number is left (the line ends before this board, status 6); storeLost: the store
    // failed (error set; the line ends as after a lost record, status 5); stopped: stop() came
    // first, nothing reserved (the board is not begun). While another station holds the store
    // (NumberStore.h: busy) it keeps trying, calling `waiting` once when the first wait has
    // passed, until it has a number or stop() comes.
    Start begin(const std::string& port, int board, const std::function<void()>& waiting = {});
    // The write pass is about to send the first command that carries a byte of the port's
    // number: from here on the board may hold some of it, so the number can no longer go back.
    void sent(const std::string& port);
    // The board's end. row holds the board's fields (its time in UTC among them) without the
    // serial ones; finish adds station, operator, order, the label, the number and its state,
    // and writes the row. The number goes back when sent() was not called for it (no byte of it
    // can be on the board); after sent() it is used when the result is "ok", else void. A board
    // without a number (no field, or none reserved) is recorded too. Returns what the board's
    // records show: the number, its state ("used", "void", "" when it went back or there was
    // none), and whether the row was written (written false: error set; the line ends as after a
    // lost record). A board whose number's final state could not be written says "unknown"
    // (unknownState): the store still holds the number as reserved, never as the board's record
    // would say. Once the store has failed, no call touches it again: rows are not written,
    // numbers are left reserved, to be voided when the store is reached again after this process
    // ends.
    Finish finish(const std::string& port, BoardRecord row);
    // The label of the port's next board (what the operator or a barcode scanner typed at its
    // prompt); used by that board's finish, then cleared.
    void setLabel(const std::string& port, const std::string& label);
    // Voids numbers whose reserver is gone; called at least every reclaimInterval.
    void reclaim();
    // A signal's stop (any thread but a signal handler, never blocks on the store): no new
    // reservation, a begin() waiting for the store ends with stopped; work already begun on a
    // number (its give-back, its row) is never cut short, and finish() still writes.
    void stop();
    // The store failed: no further board may begin.
    bool lost() const;

private:
    struct PortState {
        std::optional<std::uint64_t> number;
        bool sent = false;
        std::string label;
    };

    std::unique_ptr<NumberStore> store_;
    const NumberPlan plan_;
    mutable std::mutex mutex_;
    std::map<std::string, PortState> ports_;
    bool lost_ = false;
    std::atomic<bool> stopped_{false};
};

// Opens the plan's store (NumberStore.h: a name with *** for a password, the sequence
// checked against the store's; a store whose first number the field cannot hold is refused).
// Null with error naming the store and the cause; a build without stores says "serial
// numbers are not available in this build".
std::unique_ptr<BoardNumbers> openBoardNumbers(const NumberPlan& plan, std::string& error);

} // namespace sorbel::store
