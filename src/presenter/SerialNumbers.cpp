/*
 * Turns the settings' serial keys into an opened number store and maps the session's number news
 * to window texts. prepare() resolves and opens the store; store() hands the result to the board
 * session. Both guard the store and the keys it came from with one mutex. The mutex is held only
 * to check or swap them, never while the store is opened.
 */
#include "presenter/SerialNumbers.h"

#include "system/Files.h"

#include <filesystem>

namespace sorbel::presenter {

namespace {

constexpr const char* notStarted = "\nThe download was not started.";
constexpr const char* notProgrammed = "No serial number: the board was not programmed.";
constexpr const char* waitingForStore =
    "    Waiting for the serial store (another station holds it).";

std::string storeLostText(const std::string& error) {
    return "serial store " + error + "\nThe board's record was not written.";
}

// The keys as the store is opened from them: a relative SQLite path is taken from the
// settings file's folder (which ends at its last slash, or on Windows a backslash too).
NumberKeys anchoredKeys(const DownloadSettings& settings) {
    // Example: settings file "/etc/sorbel/a.ini" and store "boards.db" give
    // "/etc/sorbel/boards.db". A settings file with no slash leaves the store as written.
    NumberKeys keys = settings.serials;
    if (keys.store.empty() || store::isPostgresLocation(keys.store) ||
        files::isAbsolutePath(keys.store))
        return keys;
    const std::string separators{'/',
                                 static_cast<char>(std::filesystem::path::preferred_separator)};
    const std::size_t slash = settings.settingsFile.find_last_of(separators);
    if (slash != std::string::npos)
        keys.store = settings.settingsFile.substr(0, slash + 1) + keys.store;
    return keys;
}

// "SerialStore=NAME: cause". The store's own errors begin with its printable name; the one of
// a build without stores does not.
std::string storeFault(const std::string& location, const std::string& error) {
    // An error that already begins with "NAME:" is kept whole; any other gets the name put before
    // it.
    const std::string name = store::printableLocation(location);
    return std::string(serialStoreKey) + "=" +
           (error.starts_with(name + ":") ? error : name + ": " + error);
}

} // namespace

std::string SerialNumbers::prepare(const DownloadSettings& settings) {
    const NumberKeys keys = anchoredKeys(settings);
    {
        std::lock_guard lock(mutex_);
        // Reuse needs the same anchored keys and a store not marked lost; anything else drops the
        // old store first. A refused or inactive plan then leaves none, and store() returns null
        // until a new one is set.
        if (serials_ && keys == keys_ && !serials_->lost())
            return {};
        serials_.reset();
    }
    store::NumberPlan plan;
    std::string error;
    if (!store::resolveNumberPlan(store::numberTextsFromKeys(keys), plan, error))
        return "Serial number settings refused\n" + settings.settingsFile + ": " + error +
               notStarted;
    // Keys that name no store: "" with no store held, so boards get no number.
    if (!plan.active())
        return {};
    std::unique_ptr<store::BoardNumbers> opened = store::openBoardNumbers(plan, error);
    if (!opened)
        return "Serial store not opened\n" + settings.settingsFile + ": " +
               storeFault(plan.store, error) + notStarted;
    std::lock_guard lock(mutex_);
    serials_ = std::move(opened);
    keys_ = keys;
    return {};
}

std::shared_ptr<store::BoardNumbers> SerialNumbers::store() const {
    std::lock_guard lock(mutex_);
    return serials_;
}

NumbersTexts numbersTexts(session::NumbersNews news, const std::string& detail) {
    switch (news) {
    // A number given needs no text: both fields are left empty.
    case session::NumbersNews::numbered:
        break;
    case session::NumbersNews::storeBusy:
        return {{}, waitingForStore};
    case session::NumbersNews::stopped:
        return {{}, notProgrammed};
    case session::NumbersNews::noneLeft:
        return {"No serial number is left in " + detail + ".", notProgrammed};
    case session::NumbersNews::storeLost:
        return {storeLostText(detail), notProgrammed};
    case session::NumbersNews::rowNotWritten:
        return {storeLostText(detail), {}};
    }
    return {};
}

} // namespace sorbel::presenter
