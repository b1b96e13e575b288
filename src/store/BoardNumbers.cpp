/*
 * Turns option or settings-key texts into a NumberPlan, opens or creates the plan's store, and
 * carries each board's serial number from reservation to its final state. Per board the order is
 * begin (reserve and record the number in the port's PortState), optionally setLabel and sent,
 * then finish (used, void or given back, plus the row). One mutex guards ports_ and lost_, while
 * stopped_ is atomic so stop() runs without waiting for it. Once a store call fails, lost_ is set
 * and begin, finish and reclaim no longer touch the store.
 */
#include "store/BoardNumbers.h"

#include "system/Machine.h"

#include <chrono>
#include <thread>

namespace sorbel::store {

namespace {

// Between two tries of a reservation that found the store held by another station (each try
// waits its own busy wait first).
constexpr std::chrono::milliseconds busyRetryPause{100};

// "--serial 0xf800" for an option, "Serial=0xf800" for a key.
std::string shown(const NumberTexts::Value& value) {
    if (value.name.starts_with("--"))
        return value.name + " " + value.text;
    return value.name + "=" + value.text;
}

// A whole decimal number from 0, nothing around it.
bool parseNumber(const NumberTexts::Value& value, std::optional<std::uint64_t>& number,
                 std::string& error) {
    // An absent or empty value leaves number unset and succeeds, so the caller's default applies;
    // resolveNumberPlan and createNumberStore then take 1 for an unset first.
    if (!value.given() || value.text.empty())
        return true;
    const std::string& text = value.text;
    // The stores keep numbers as signed 64-bit integers.
    constexpr std::uint64_t largest = 9223372036854775807ULL;
    // The 19-digit cap keeps stoull from throwing: any 19 digits fit in 64 bits, so
    // "9999999999999999999" parses and then fails against largest. The digits-only test turns away
    // signs, spaces and hex that stoull would partly accept.
    if (text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos ||
        std::stoull(text) > largest) {
        error = shown(value) + ": must be a whole number from 0 to " + std::to_string(largest);
        return false;
    }
    number = std::stoull(text);
    return true;
}

} // namespace

// Works on a local plan and moves it into plan only at the end, so a failed call leaves the
// caller's plan as it was.
bool resolveNumberPlan(const NumberTexts& texts, NumberPlan& plan, std::string& error) {
    NumberPlan resolved;
    if (texts.field.given() && !texts.field.text.empty()) {
        SerialNumberField field;
        std::string cause;
        if (!parseSerialNumberField(texts.field.text, field, cause)) {
            // The parser names the text in quotes first; the key or option takes its place.
            const auto colon = cause.find("\": ");
            error = shown(texts.field) + ": " +
                    (colon == std::string::npos ? cause : cause.substr(colon + 3));
            return false;
        }
        resolved.field = field;
    }
    if (texts.store.given())
        resolved.store = texts.store.text;
    // Together with the next check this allows a field and a store only as a pair: both given or
    // both absent.
    if (resolved.field && resolved.store.empty()) {
        error = shown(texts.field) + ": needs a store for the numbers (--serial-store or " +
                serialStoreKey + "=)";
        return false;
    }
    if (!resolved.field && !resolved.store.empty()) {
        // The store is named through printableLocation, the form in which a location may be shown,
        // not as typed.
        error = shown({printableLocation(texts.store.text), texts.store.name}) +
                ": a store needs a field to write the numbers in " + "(--serial or " + serialKey +
                "=)";
        return false;
    }
    if (!parseNumber(texts.first, resolved.sequence.first, error) ||
        !parseNumber(texts.last, resolved.sequence.last, error))
        return false;
    // Example: last 0 with no first gives "below the first number 1".
    const std::uint64_t first = resolved.sequence.first.value_or(1);
    if (resolved.sequence.last && *resolved.sequence.last < first) {
        error = shown(texts.last) + ": below the first number " + std::to_string(first);
        return false;
    }
    // Without a last, only first is checked here; higher numbers are bounded later by the largest
    // value begin passes to reserve.
    if (resolved.field) {
        std::string cause;
        if (!fitsSerialField(*resolved.field, first, cause)) {
            error = (texts.first.given() ? shown(texts.first) : std::string("first number 1")) +
                    ": " + cause;
            return false;
        }
        if (resolved.sequence.last &&
            !fitsSerialField(*resolved.field, *resolved.sequence.last, cause)) {
            error = shown(texts.last) + ": " + cause;
            return false;
        }
    }
    // Falls back to the host name, then to "localhost" when that is empty too.
    resolved.station = texts.station.given() && !texts.station.text.empty() ? texts.station.text
                                                                            : machine::hostName();
    if (resolved.station.empty())
        resolved.station = "localhost";
    // Operator and order are taken as typed; an absent one is simply empty.
    resolved.operatorName = texts.operatorName.text;
    resolved.order = texts.order.text;
    plan = std::move(resolved);
    return true;
}

// Parses and orders first and last the same way as resolveNumberPlan but needs no field; create
// makes openSerialStore refuse a location that already holds a store.
std::unique_ptr<NumberStore> createNumberStore(const NumberTexts& texts, std::string& error) {
    SequenceRequest request;
    request.create = true;
    if (!parseNumber(texts.first, request.first, error) ||
        !parseNumber(texts.last, request.last, error))
        return nullptr;
    if (request.last && *request.last < request.first.value_or(1)) {
        error = shown(texts.last) + ": below the first number " +
                std::to_string(request.first.value_or(1));
        return nullptr;
    }
    return openSerialStore(texts.store.text, request, error);
}

// A key with empty text gets an empty name, so given() is false and resolveNumberPlan treats it as
// not set.
NumberTexts numberTextsFromKeys(const NumberKeys& keys) {
    const auto value = [](const std::string& text, const char* key) {
        return NumberTexts::Value{text, text.empty() ? std::string() : std::string(key)};
    };
    NumberTexts texts;
    texts.field = value(keys.field, serialKey);
    texts.store = value(keys.store, serialStoreKey);
    texts.first = value(keys.first, serialFirstKey);
    texts.last = value(keys.last, serialLastKey);
    texts.station = value(keys.station, stationKey);
    texts.operatorName = value(keys.operatorName, operatorKey);
    texts.order = value(keys.order, orderKey);
    return texts;
}

BoardNumbers::BoardNumbers(std::unique_ptr<NumberStore> store, NumberPlan plan)
    : store_(std::move(store)), plan_(std::move(plan)) {}

// Every pass clears the port's number and sent flag under the lock before trying, so a number from
// an earlier begin on this port is forgotten. Without a field it returns ok with no number and an
// empty overlay.
BoardNumbers::Start BoardNumbers::begin(const std::string& port, int board,
                                        const std::function<void()>& waiting) {
    (void)board;
    // The pause in the loop step is reached only after a busy pass, since every other outcome
    // returns.
    for (bool told = false;; std::this_thread::sleep_for(busyRetryPause)) {
        {
            std::lock_guard lock(mutex_);
            PortState& state = ports_[port];
            state.number.reset();
            state.sent = false;
            Start start;
            if (lost_) {
                start.outcome = Begin::storeLost;
                start.error = store_->name() + ": the store was lost earlier";
                return start;
            }
            if (stopped_.load()) {
                start.outcome = Begin::stopped;
                return start;
            }
            if (!plan_.field)
                return start;
            // The field's largest value caps the reservation, so a number the field cannot hold
            // comes back as exhausted.
            const Reservation reservation = store_->reserve(plan_.field->largest(), start.error);
            switch (reservation.outcome) {
            case Reserve::ok:
                state.number = reservation.number;
                start.number = reservation.number;
                start.overlay = serialOverlay(*plan_.field, reservation.number);
                return start;
            case Reserve::exhausted:
                start.outcome = Begin::exhausted;
                return start;
            // reserve has already set start.error; lost_ makes every later begin and finish skip
            // the store.
            case Reserve::failed:
                lost_ = true;
                start.outcome = Begin::storeLost;
                return start;
            case Reserve::busy:
                break; // the lock is let go while this board waits: other ports may finish
            }
        }
        // Checked with the lock released, so a stop() that ended the store's wait returns stopped
        // here instead of sleeping and trying again.
        if (stopped_.load())
            return Start{Begin::stopped, {}, {}, {}};
        if (!told && waiting)
            waiting();
        told = true;
    }
}

// Takes no lock: the flag is set before stopReserving so that a reserve ended early by it returns
// busy and begin then sees stopped.
void BoardNumbers::stop() {
    stopped_.store(true);
    store_->stopReserving();
}

void BoardNumbers::sent(const std::string& port) {
    std::lock_guard lock(mutex_);
    ports_[port].sent = true;
}

void BoardNumbers::setLabel(const std::string& port, const std::string& label) {
    std::lock_guard lock(mutex_);
    ports_[port].label = label;
}

// The port's number, sent flag and label are copied and cleared before any store call, so the
// port's next board starts clean whatever this one's outcome.
BoardNumbers::Finish BoardNumbers::finish(const std::string& port, BoardRecord row) {
    std::lock_guard lock(mutex_);
    PortState& state = ports_[port];
    Finish finish;
    finish.number = state.number;
    if (row.time.empty())
        row.time = machine::utcTimestamp();
    row.station = plan_.station;
    row.operatorName = plan_.operatorName;
    row.order = plan_.order;
    row.label = state.label;
    finish.label = state.label;
    row.port = port;
    state.label.clear();
    const std::optional<std::uint64_t> number = state.number;
    state.number.reset();
    const bool sent = state.sent;
    state.sent = false;
    if (lost_) {
        // The number stays reserved: voided once the store is reached after this process.
        finish.written = false;
        finish.error = store_->name() + ": the store was lost earlier";
        finish.state = number ? unknownState : "";
        return finish;
    }
    std::string error;
    bool ok = false;
    // No number (no field, or none reserved): only the row is written.
    if (!number) {
        ok = store_->record(row, error);
    } else if (sent) {
        // Used only when the board took it and the job succeeded: a board that was not
        // written (a run without programming) does not hold it.
        const SerialState final = row.result == "ok" ? SerialState::used : SerialState::voided;
        finish.state = serialStateText(final);
        row.serial = number;
        row.serialState = finish.state;
        ok = store_->finish(*number, final, row, error);
    } else {
        // No byte of it reached the board: the next board gets it.
        if (store_->release(*number, error)) {
            finish.number.reset();
            ok = store_->record(row, error);
        }
    }
    if (!ok) {
        lost_ = true;
        finish.written = false;
        finish.error = error;
        // The store holds the number as reserved (voided once a line reaches it after this
        // process), not as the board's record would have said.
        if (finish.number)
            finish.state = unknownState;
    }
    return finish;
}

// A reclaim error is left unreported here; an unreachable store shows up at the next reserve or
// finish.
void BoardNumbers::reclaim() {
    std::lock_guard lock(mutex_);
    if (lost_)
        return;
    std::string error;
    (void)store_->reclaim(error); // a failure here shows at the next board
}

bool BoardNumbers::lost() const {
    std::lock_guard lock(mutex_);
    return lost_;
}

std::unique_ptr<BoardNumbers> openBoardNumbers(const NumberPlan& plan, std::string& error) {
    std::unique_ptr<NumberStore> store = openSerialStore(plan.store, plan.sequence, error);
    if (!store)
        return nullptr;
    // A store made for a wider field: no number of it could reach a board.
    std::string cause;
    // Checks the store's first number rather than the plan's, since the plan may leave first unset
    // and take the store's.
    if (plan.field && !fitsSerialField(*plan.field, store->sequence().first, cause)) {
        error = store->name() + ": the store's first number: " + cause;
        return nullptr;
    }
    return std::make_unique<BoardNumbers>(std::move(store), plan);
}

} // namespace sorbel::store
