// The sessions of a run, its reporters, and the loop that watches them.
#include "cli/LineRunner.h"

#include "cli/CliApp.h"
#include "cli/Console.h"
#include "cli/ConsoleIo.h"
#include "cli/FileDigests.h"
#include "cli/JsonReporter.h"
#include "cli/LineGate.h"
#include "cli/LogReporter.h"
#include "cli/OperatorPrompts.h"
#include "cli/PortSession.h"
#include "cli/TextReporter.h"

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

BoardResultEvent boardEvent(const std::string& port, const session::BoardEnd& record) {
    BoardResultEvent event;
    event.port = port;
    event.board = record.board;
    event.result = record.result;
    event.exitStatus = record.exitStatus();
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
        plan_.resetPlan.line != ResetLine::none ? NextBoard::enter : NextBoard::silence);
    sessionOptions.gate = &lineGate;
    sessionOptions.events = &stream;
    // With a store the line typed at a prompt is the board's label: the first board gets one.
    sessionOptions.goBeforeFirst = serials != nullptr;
    // A board's end: its number's fate and its row in the serial store, then its records.
    const auto recordBoard = [&](const std::string& port, session::BoardEnd record) {
        record.signal = interruptSignal(); // what an interrupted board's status tells
        BoardResultEvent event = boardEvent(port, record);
        std::string storeError;
        if (serials != nullptr) {
            std::string sha;
            std::uint64_t size = 0;
            digests.get(sha, size);
            const store::BoardSerials::Finish finish =
                serials->finish(port, record.row(port, plan_.settings.hexFile, sha));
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
    sessionOptions.onBoard = [&](const std::string& port, const session::BoardEnd& record) {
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
    // With serial numbers the line typed at a prompt is the board's label.
    OperatorPrompts prompts(stream, serials != nullptr, options.count,
                            [serials](const std::string& port, const std::string& label) {
                                serials->setLabel(port, label);
                            });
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
                const std::optional<session::BoardEnd> cut = session->interrupt();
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
        // A line with a reset: the next board starts when the operator presses Enter.
        if (!prompts.serve(sessions, pollInterval)) {
            waker.waitFor(pollInterval);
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
        const session::PortResult result = session->result();
        // A single download is one board, recorded now; a line records each as it ends. A
        // board refused its number was not begun: nothing to record.
        if (!options.repeat && result != session::PortResult::notStarted) {
            session::BoardEnd record;
            record.board = session->board();
            record.result = result;
            record.summary = session->summary();
            record.seconds = session->seconds();
            recordBoard(session->portName(), record);
        }
        if (result != session::PortResult::interrupted) {
            const int status = session::exitStatusOf(result);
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
    outcome.endedEarly = prompts.endedEarly() || numbersOut.load();
    return outcome;
}

} // namespace sorbel::cli
