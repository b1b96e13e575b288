// The sessions of a run, its reporters, and the loop that watches them.
#include "cli/LineRunner.h"

#include "cli/CliApp.h"
#include "cli/Console.h"
#include "cli/ConsoleIo.h"
#include "cli/FileDigests.h"
#include "cli/JsonReporter.h"
#include "cli/LineGate.h"
#include "cli/LogReporter.h"
#include "cli/PortSession.h"
#include "cli/TextReporter.h"
#include "system/ConsoleKeys.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

namespace sorbel::cli {

namespace {

// How often the sessions are looked at when nothing wakes the loop earlier.
constexpr auto pollInterval = std::chrono::milliseconds(50);

class Waker {
public:
    void wake() {
        {
            std::lock_guard lock(mutex_);
            woken_ = true;
        }
        condition_.notify_one();
    }
    void waitFor(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        condition_.wait_for(lock, limit, [this] { return woken_; });
        woken_ = false;
    }

private:
    std::mutex mutex_;
    std::condition_variable condition_;
    bool woken_ = false;
};

bool barsWanted(std::FILE* err, bool quiet) {
    if (quiet || !isTerminal(err)) {
        return false;
    }
    const char* term = std::getenv("TERM");
    return term == nullptr || std::strcmp(term, "dumb") != 0;
}

// The exit status a board's record carries.
int boardExitStatus(PortResult result) {
    if (result != PortResult::interrupted) {
        return exitStatusOf(result);
    }
    const int signal = interruptSignal();
    return exitSignalBase + (signal > 0 ? signal : SIGINT);
}

// Reads and drops what standard input holds now, without waiting, and the partial line kept
// in `typed`; `lines` counts the whole lines dropped. False at the end of the input.
bool discardTypeAhead(std::string& typed, std::size_t& lines) {
    typed.clear();
    lines = 0;
    for (;;) {
        char chunk[256];
        const long n = readOperatorInput(chunk, sizeof chunk, std::chrono::milliseconds(0));
        if (n <= 0) {
            return n == 0;
        }
        lines += static_cast<std::size_t>(std::count(chunk, chunk + n, '\n'));
    }
}

BoardResultEvent boardEvent(const std::string& port, const BoardRecord& record) {
    BoardResultEvent event;
    event.port = port;
    event.board = record.board;
    event.result = record.result;
    event.exitStatus = boardExitStatus(record.result);
    event.summary = record.summary;
    event.seconds = record.seconds;
    return event;
}

} // namespace

RunOutcome LineRunner::run() {
    const CliOptions& options = plan_.options;
    RunOutcome outcome;
    Console console(out_, err_, barsWanted(err_, options.quiet));
    console.messageText("", plan_.fileLine);
    Waker waker;
    EventStream stream;

    // The one hook every reporter calls when it cannot write a record: the loss is told once,
    // counted (exit 5), ends every line (the loop below), and goes on to the plan's hook.
    // Whether any port may begin another board: not after a lost record, nor once the file
    // pinned for a line has changed.
    LineGate lineGate([&stream](const std::string& text) {
        stream.emit(MessageEvent{"", text, true});
    });
    if (options.repeat) {
        lineGate.pinFile(plan_.settings.hexFile, plan_.givenFile, plan_.pinnedDigest);
    }
    std::atomic<bool> recordLost{false};
    const auto lost = [&](const std::string& what) {
        lineGate.markRecordLost();
        if (!recordLost.exchange(true)) {
            stream.emit(
                MessageEvent{"", what + (options.repeat ? "; no further board" : ""), true});
        }
        waker.wake();
        if (plan_.onRecordLost) {
            plan_.onRecordLost(what);
        }
    };

    FileDigests digests(plan_.settings.hexFile);
    store::BoardSerials* const serials = plan_.serials.get();
    std::atomic<bool> numbersOut{false};
    std::atomic<bool> storeWaitShown{false}; // "waiting for the serial store" said
    TextReporter text(console,
                      TextReporterOptions{!options.json, options.quiet, plan_.ports.size() > 1,
                                          options.repeat, options.json});
    stream.add(text);
    std::optional<JsonReporter> json;
    if (options.json) {
        json.emplace(console, digests, plan_.settings.hexFile, plan_.ports, lost);
        stream.add(*json);
        // Standard output carries the records: a write it refuses loses them.
        console.onOutputFailure([lost](int error) {
            lost(std::string("cannot write standard output: ") +
                 (error == EPIPE ? "its reader closed it" : std::strerror(error)));
        });
    }
    std::optional<LogReporter> log;
    if (plan_.log) {
        log.emplace(*plan_.log, digests, plan_.settings.hexFile, plan_.recordOptions, lost);
        stream.add(*log);
    }

    SessionOptions sessionOptions;
    sessionOptions.run = options.run;
    sessionOptions.timeoutSeconds = options.timeoutSeconds;
    sessionOptions.prefixLines = plan_.ports.size() > 1;
    sessionOptions.repeat = options.repeat;
    sessionOptions.count = options.count;
    sessionOptions.next = options.next.value_or(
        resetSequenceOf(plan_.settings).empty() ? NextBoard::silence : NextBoard::enter);
    sessionOptions.gate = &lineGate;
    sessionOptions.events = &stream;
    // With a store the line typed at a prompt is the board's label: the first board gets one.
    sessionOptions.goBeforeFirst = serials != nullptr;
    // A board's end: its number's fate and its row in the serial store, then its records.
    const auto recordBoard = [&](const std::string& port, const BoardRecord& record) {
        BoardResultEvent event = boardEvent(port, record);
        std::string storeError;
        if (serials != nullptr) {
            std::string sha;
            std::uint64_t size = 0;
            digests.get(sha, size);
            store::BoardRecord row;
            row.time = utcTimestamp();
            row.board = record.board;
            row.file = plan_.settings.hexFile;
            row.fileSha256 = sha;
            row.result = resultWord(record.result);
            row.exitStatus = event.exitStatus;
            row.bytes = record.summary.bytesWritten;
            row.seconds = record.seconds;
            row.retries = static_cast<int>(record.summary.retries);
            const store::BoardSerials::Finish finish = serials->finish(port, row);
            event.serialRun = true;
            event.serial = finish.number;
            event.serialState = finish.state;
            event.label = finish.label;
            event.station = serials->plan().station;
            event.operatorName = serials->plan().operatorName;
            event.order = serials->plan().order;
            event.storeWritten = finish.written;
            storeError = finish.error;
        }
        stream.emit(event);
        if (!storeError.empty()) {
            lost("serial store " + storeError);
        }
    };
    sessionOptions.onBoard = [&](const std::string& port, const BoardRecord& record) {
        recordBoard(port, record);
        return !recordLost.load();
    };
    if (serials != nullptr) {
        sessionOptions.overlayFor = [&](const std::string& port,
                                        int board) -> std::optional<ByteOverlay> {
            store::BoardSerials::Start start = serials->begin(port, board, [&] {
                if (!storeWaitShown.exchange(true)) {
                    stream.emit(MessageEvent{
                        "", "waiting for the serial store (another station holds it)", true});
                }
            });
            switch (start.outcome) {
            case store::BoardSerials::Begin::ok:
                storeWaitShown = false; // a later wait is told again
                return std::move(start.overlay);
            case store::BoardSerials::Begin::stopped:
                break;
            case store::BoardSerials::Begin::exhausted:
                if (!numbersOut.exchange(true)) {
                    stream.emit(MessageEvent{"",
                                             "no serial number left in " + serials->storeName() +
                                                 "; the line ended early",
                                             true});
                }
                waker.wake();
                break;
            case store::BoardSerials::Begin::storeLost:
                lost("serial store " + start.error);
                break;
            }
            return std::nullopt;
        };
        sessionOptions.overlaySent = [serials](const std::string& port) { serials->sent(port); };
    }
    std::vector<std::unique_ptr<PortSession>> sessions;
    for (const std::string& port : plan_.ports) {
        sessions.push_back(std::make_unique<PortSession>(port, plan_.settings, sessionOptions,
                                                         console, [&waker] { waker.wake(); }));
    }
    for (auto& session : sessions) {
        session->start();
    }

    bool linesEnded = false; // after a record was lost
    auto lastReclaim = Clock::now();
    bool inputOpen = true; // standard input, where the operator's Enter comes from
    std::vector<bool> prompted(sessions.size(), false); // its prompt shows
    std::vector<std::size_t> promptOrder; // the ports waiting for a go, as they became ready
    std::string typed;
    for (;;) {
        if (interruptSignal() != 0) {
            outcome.signal = interruptSignal();
            if (serials != nullptr) {
                // No new number; a worker waiting for the store gets its answer at once, and
                // store work already begun (a give-back, a row) finishes.
                serials->stop();
            }
            for (auto& session : sessions) {
                const bool running = !session->finished();
                const std::optional<BoardRecord> cut = session->interrupt();
                if (cut && options.repeat) {
                    recordBoard(session->portName(), *cut);
                }
                // A board cut short, or a counted line (one download is a line of one)
                // stopped before its count.
                if (cut || (running && (options.count > 0 || !options.repeat))) {
                    outcome.signalCutShort = true;
                }
            }
            break;
        }
        if (recordLost.load() && !linesEnded) {
            linesEnded = true;
            for (auto& session : sessions) {
                session->endLine();
            }
        }
        bool allFinished = true;
        const auto now = Clock::now();
        for (auto& session : sessions) {
            allFinished = session->poll(now) && allFinished;
        }
        if (allFinished) {
            break;
        }
        console.tick();
        // A number whose reserver died (another process, another station) is voided within
        // a minute.
        if (serials != nullptr && now - lastReclaim >= store::reclaimInterval) {
            lastReclaim = now;
            serials->reclaim();
        }
        // A line with a reset: the next board starts when the operator presses Enter. With
        // serial numbers the line typed is the board's label: one prompt shows at a time, in
        // the order the boards became ready, and the line goes to the board it names. Without,
        // every waiting port shows its prompt and one Enter starts them all.
        bool waitingForGo = false;
        std::vector<std::size_t> ready;
        for (std::size_t i = 0; i < sessions.size(); ++i) {
            const bool wants = sessions[i]->wantsGo();
            if (wants && !inputOpen) {
                if (options.count > 0) {
                    outcome.endedEarly = true;
                }
                sessions[i]->endLine();
                continue;
            }
            if (!wants) {
                prompted[i] = false;
                std::erase(promptOrder, i);
            } else if (!prompted[i] &&
                       std::find(promptOrder.begin(), promptOrder.end(), i) == promptOrder.end()) {
                ready.push_back(i);
            }
            waitingForGo = waitingForGo || wants;
        }
        std::ranges::sort(ready, {}, [&](std::size_t i) { return sessions[i]->goWantedSince(); });
        promptOrder.insert(promptOrder.end(), ready.begin(), ready.end());
        for (std::size_t k = 0; k < promptOrder.size() && inputOpen; ++k) {
            const std::size_t i = promptOrder[k];
            if (prompted[i]) {
                continue;
            }
            if (serials != nullptr && k > 0) {
                break; // its prompt shows once the one before it has its line
            }
            // A line counts only when typed while a prompt shows: what came before it
            // (a second quick Enter) must not start the next board.
            std::size_t dropped = 0;
            inputOpen = discardTypeAhead(typed, dropped);
            if (dropped > 0 && isTerminal(stdin)) {
                stream.emit(MessageEvent{"",
                                         "ignored " + std::to_string(dropped) +
                                             (dropped == 1 ? " line" : " lines") +
                                             " typed before the prompt",
                                         true});
            }
            if (!inputOpen) {
                break; // the next pass ends every waiting port's line
            }
            const std::string& port = sessions[i]->portName();
            stream.emit(MessageEvent{port,
                                     port + ": board " + std::to_string(sessions[i]->board()) +
                                         ": connect it and press Enter (" +
                                         std::string(console::endOfInputKeys()) +
                                         ": no more boards)",
                                     true});
            prompted[i] = true;
        }
        if (!waitingForGo) {
            waker.waitFor(pollInterval);
            continue;
        }
        char chunk[256];
        const long n = readOperatorInput(chunk, sizeof chunk, pollInterval);
        if (n <= 0) {
            inputOpen = n == 0;
            continue;
        }
        typed.append(chunk, static_cast<std::size_t>(n));
        for (std::size_t end; (end = typed.find('\n')) != std::string::npos;) {
            std::string label = typed.substr(0, end);
            typed.erase(0, end + 1);
            if (!label.empty() && label.back() == '\r') {
                label.pop_back();
            }
            for (auto it = promptOrder.begin(); it != promptOrder.end();) {
                const std::size_t i = *it;
                if (!prompted[i] || !sessions[i]->wantsGo()) {
                    ++it;
                    continue;
                }
                if (serials != nullptr) {
                    serials->setLabel(sessions[i]->portName(), label);
                }
                sessions[i]->go();
                prompted[i] = false;
                it = promptOrder.erase(it);
                if (serials != nullptr) {
                    break; // one line, one board
                }
            }
            if (serials != nullptr) {
                // What follows was typed before the next prompt showed.
                break;
            }
        }
    }
    console.finishBars();
    if (outcome.signal != 0) {
        stream.emit(MessageEvent{"", "interrupted; every port was stopped", true});
    }

    LineEndEvent end;
    end.fileLine = plan_.fileLine;
    end.boardLine = options.repeat;
    for (const auto& session : sessions) {
        const PortResult result = session->result();
        // A single download is one board, recorded now; a line records each as it ends. A
        // board refused its number was not begun: nothing to record.
        if (!options.repeat && result != PortResult::notStarted) {
            BoardRecord record;
            record.board = session->board();
            record.result = result;
            record.summary = session->summary();
            record.seconds = session->seconds();
            recordBoard(session->portName(), record);
        }
        if (result != PortResult::interrupted) {
            const int status = exitStatusOf(result);
            outcome.worstStatus = std::max(outcome.worstStatus, status);
        }
        end.rows.push_back({session->portName(), result, session->bytesWritten(),
                            session->seconds(), session->boardsOk(), session->boardsFailed()});
    }
    // The file pinned for the line changed: 4, as a file refused at the start.
    outcome.worstStatus = std::max(outcome.worstStatus, lineGate.exitStatus());
    // The workers end here, before the console and the reporters they report to.
    sessions.clear();
    stream.emit(end);

    // Standard output takes what is queued; a signal while it waits ends the wait (and one
    // that ended the run leaves it drainAfterSignal).
    const int signalBefore = interruptSignal();
    const auto drainStart = Clock::now();
    const bool drained = console.closeOutput([&] {
        const int signal = interruptSignal();
        if (signal == 0) {
            return false;
        }
        if (outcome.signal == 0) {
            outcome.signal = signal;
        }
        return signalBefore == 0 || Clock::now() - drainStart >= drainAfterSignal;
    });
    if (!drained && options.json && !recordLost.load()) {
        recordLost = true;
        say(err_, "standard output did not take the last JSON lines; they are lost");
    }
    outcome.recordLost = recordLost.load();
    outcome.endedEarly = outcome.endedEarly || numbersOut.load();
    return outcome;
}

} // namespace sorbel::cli
