#include "presenter/SerialNumbers.h"

#include "session/BoardEnd.h"
#include "system/Files.h"
#include "system/Sha256.h"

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
SerialKeys anchoredKeys(const DownloadSettings& settings) {
    SerialKeys keys = settings.serials;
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
    const std::string name = store::printableLocation(location);
    return std::string(serialStoreKey) + "=" +
           (error.starts_with(name + ":") ? error : name + ": " + error);
}

} // namespace

std::string SerialNumbers::prepare(const DownloadSettings& settings) {
    const SerialKeys keys = anchoredKeys(settings);
    {
        std::lock_guard lock(mutex_);
        if (serials_ && keys == keys_ && !serials_->lost())
            return {};
        serials_.reset();
    }
    store::SerialPlan plan;
    std::string error;
    if (!store::resolveSerialPlan(store::serialTextsFromKeys(keys), plan, error))
        return "Serial number settings refused\n" + settings.settingsFile + ": " + error +
               notStarted;
    if (!plan.active())
        return {};
    std::unique_ptr<store::BoardSerials> opened = store::openBoardSerials(plan, error);
    if (!opened)
        return "Serial store not opened\n" + settings.settingsFile + ": " +
               storeFault(plan.store, error) + notStarted;
    std::lock_guard lock(mutex_);
    serials_ = std::move(opened);
    keys_ = keys;
    return {};
}

std::shared_ptr<store::BoardSerials> SerialNumbers::current() const {
    std::lock_guard lock(mutex_);
    return serials_;
}

std::optional<ByteOverlay> SerialNumbers::boardBegins(const std::string& port,
                                                      const std::string& file, WorkerHost& host) {
    const std::shared_ptr<store::BoardSerials> serials = current();
    if (!serials)
        return ByteOverlay{};
    const auto began = std::chrono::steady_clock::now();
    store::BoardSerials::Start start =
        serials->begin(port, 1, [&host] { host.addStatusLine(waitingForStore); });
    switch (start.outcome) {
    case store::BoardSerials::Begin::ok:
        break;
    case store::BoardSerials::Begin::stopped:
        host.addStatusLine(notProgrammed);
        return std::nullopt;
    case store::BoardSerials::Begin::exhausted:
        host.showMessage("No serial number is left in " + serials->storeName() + ".");
        host.addStatusLine(notProgrammed);
        return std::nullopt;
    case store::BoardSerials::Begin::storeLost:
        host.showMessage(storeLostText(start.error));
        host.addStatusLine(notProgrammed);
        return std::nullopt;
    }
    Board board{serials, port, file, {}, began};
    // A file that cannot be read leaves the digest empty; the job then fails on it anyway.
    std::string error;
    if (!sha256File(file, board.fileSha256, error))
        board.fileSha256.clear();
    std::lock_guard lock(mutex_);
    board_ = std::move(board);
    return std::move(start.overlay);
}

void SerialNumbers::overlaySent() {
    std::shared_ptr<store::BoardSerials> serials;
    std::string port;
    {
        std::lock_guard lock(mutex_);
        if (!board_)
            return;
        serials = board_->serials;
        port = board_->port;
    }
    serials->sent(port);
}

std::optional<SerialNumbers::Board> SerialNumbers::takeBoard() {
    std::lock_guard lock(mutex_);
    return std::exchange(board_, std::nullopt);
}

std::string SerialNumbers::finish(const Board& board, session::PortResult result,
                                  const JobSummary& summary) {
    session::BoardEnd end;
    end.result = result;
    end.summary = summary;
    end.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - board.began).count();
    const store::BoardSerials::Finish finished =
        board.serials->finish(board.port, end.row(board.port, board.file, board.fileSha256));
    return finished.written ? std::string() : finished.error;
}

void SerialNumbers::boardEnded(const JobSummary& summary, WorkerHost& host) {
    const std::optional<Board> board = takeBoard();
    if (!board)
        return;
    if (const std::string error = finish(*board, session::jobResult(summary), summary);
        !error.empty())
        host.showMessage(storeLostText(error));
}

void SerialNumbers::stop() {
    if (const std::shared_ptr<store::BoardSerials> serials = current())
        serials->stop();
}

std::string SerialNumbers::interrupted() {
    const std::optional<Board> board = takeBoard();
    if (!board)
        return {};
    // The stopped job reports no counts.
    return finish(*board, session::PortResult::interrupted, JobSummary{});
}

} // namespace sorbel::presenter
