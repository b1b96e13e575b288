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

// One run of a plan: its console, its reporters, its sessions and what it came to.
class LineRun {
public:
    LineRun(RunPlan& plan, std::FILE* out, std::FILE* err)
        : plan_(plan), options_(plan.options),
          console_(out, err, barsWanted(err, plan.options.quiet)),
          lineGate_([this](const std::string& text) { say(text); }),
          digests_(plan.settings.hexFile), serials_(plan.serials), err_(err),
          prompts_(stream_, serials_ != nullptr, plan.options.count,
                   [this](const std::string& port, const std::string& label) {
                       serials_->setLabel(port, label);
                   }) {
        console_.messageText("", plan_.fileLine);
        if (options_.repeat) {
            lineGate_.pinFile(plan_.settings.hexFile, plan_.givenFile, plan_.pinnedDigest);
        }
    }

    RunOutcome run() {
        addReporters();
        const SessionOptions sessionOptions = sessionOptionsOf();
        for (const std::string& port : plan_.ports) {
            sessions_.push_back(std::make_unique<PortSession>(port, plan_.settings, sessionOptions,
                                                              console_, [this] { waker_.wake(); }));
        }
        for (auto& session : sessions_) {
            session->start();
        }
        watch();
        console_.finishBars();
        if (outcome_.signal != 0) {
            say("interrupted; every port was stopped");
        }
        closingTable();
        drainOutput();
        outcome_.recordLost = recordLost_.load();
        outcome_.endedEarly = prompts_.endedEarly() || numbersOut_.load();
        return outcome_;
    }

private:
    void say(const std::string& text) const {
        stream_.publish(session::MessageEvent{"", text, true});
    }

    // The one hook every reporter calls when it cannot write a record: the loss is told once,
    // counted (exit 5), ends every line (the loop in watch()), and goes on to the plan's hook.
    void lost(const std::string& what) {
        lineGate_.markRecordLost();
        if (!recordLost_.exchange(true)) {
            say(what + (options_.repeat ? "; no further board" : ""));
        }
        waker_.wake();
        if (plan_.onRecordLost) {
            plan_.onRecordLost(what);
        }
    }

    void addReporters() {
        const auto lostHook = [this](const std::string& what) { lost(what); };
        text_.emplace(console_,
                      TextReporterOptions{!options_.json, options_.quiet, plan_.ports.size() > 1,
                                          options_.repeat, options_.json});
        stream_.add(*text_);
        if (options_.json) {
            json_.emplace(console_, digests_, plan_.settings.hexFile, plan_.ports, lostHook);
            stream_.add(*json_);
            // Standard output carries the records: a write it refuses loses them.
            console_.onOutputFailure([this](int error) {
                lost(std::string("cannot write standard output: ") +
                     (error == EPIPE ? "its reader closed it" : std::strerror(error)));
            });
        }
        if (plan_.log) {
            log_.emplace(*plan_.log, digests_, plan_.settings.hexFile, plan_.recordOptions,
                         lostHook);
            stream_.add(*log_);
        }
    }

    SessionOptions sessionOptionsOf() {
        SessionOptions o;
        o.run = options_.run;
        o.timeoutSeconds = options_.timeoutSeconds;
        o.prefixLines = plan_.ports.size() > 1;
        o.repeat = options_.repeat;
        o.count = options_.count;
        o.next = options_.next.value_or(resetSequenceOf(plan_.settings).empty() ? NextBoard::silence
                                                                                : NextBoard::enter);
        o.gate = &lineGate_;
        o.events = &stream_;
        // With a store the line typed at a prompt is the board's label: the first board gets
        // one.
        o.goBeforeFirst = serials_ != nullptr;
        o.onBoard = [this](const session::BoardResultEvent& event) {
            // Published by the session; a row the store did not take is a record lost.
            if (!event.storeWritten) {
                lost("serial store " + event.storeError);
            }
            return !recordLost_.load();
        };
        o.interruptSignal = [] { return interruptSignal(); };
        if (serials_ != nullptr) {
            o.numbers = serials_;
            o.fileDigest = [this] {
                std::string sha;
                std::uint64_t size = 0;
                digests_.get(sha, size);
                return sha;
            };
            o.onNumbers = [this](session::NumbersNews news, const std::string& detail) {
                numbersNews(news, detail);
            };
        }
        return o;
    }

    // A board the run ends: recorded by its session (its number's fate, its row), then
    // published.
    void recordBoard(PortSession& port, session::BoardEnd end) {
        end.signal = interruptSignal(); // what an interrupted board's status tells
        const session::BoardResultEvent event = port.session().record(end);
        stream_.publish(event);
        if (!event.storeWritten) {
            lost("serial store " + event.storeError);
        }
    }

    // What the store said of a board's number, on its worker's thread.
    void numbersNews(session::NumbersNews news, const std::string& detail) {
        switch (news) {
        case session::NumbersNews::numbered:
            storeWaitShown_ = false; // a later wait is told again
            break;
        case session::NumbersNews::storeBusy:
            if (!storeWaitShown_.exchange(true)) {
                say("waiting for the serial store (another station holds it)");
            }
            break;
        case session::NumbersNews::noneLeft:
            if (!numbersOut_.exchange(true)) {
                say("no serial number left in " + detail + "; the line ended early");
            }
            waker_.wake();
            break;
        case session::NumbersNews::storeLost:
            lost("serial store " + detail);
            break;
        case session::NumbersNews::stopped:
        case session::NumbersNews::rowNotWritten: // told with the board's records
            break;
        }
    }

    // Until every session has finished or a signal stopped them.
    void watch() {
        bool linesEnded = false; // after a record was lost
        auto lastReclaim = Clock::now();
        for (;;) {
            if (interruptSignal() != 0) {
                stopOnSignal(interruptSignal());
                return;
            }
            if (recordLost_.load() && !linesEnded) {
                linesEnded = true;
                for (auto& session : sessions_) {
                    session->session().endLine();
                }
            }
            bool allFinished = true;
            const auto now = Clock::now();
            for (auto& session : sessions_) {
                allFinished = session->poll(now) && allFinished;
            }
            if (allFinished) {
                return;
            }
            console_.tick();
            // A number whose reserver died (another process, another station) is voided
            // within a minute.
            if (serials_ != nullptr && now - lastReclaim >= store::reclaimInterval) {
                lastReclaim = now;
                serials_->reclaim();
            }
            // A line with a reset: the next board starts when the operator presses Enter.
            if (!prompts_.serve(sessions_, pollInterval)) {
                waker_.waitFor(pollInterval);
            }
        }
    }

    void stopOnSignal(int signal) {
        outcome_.signal = signal;
        if (serials_ != nullptr) {
            // No new number; a worker waiting for the store gets its answer at once, and store
            // work already begun (a give-back, a row) finishes.
            serials_->stop();
        }
        for (auto& session : sessions_) {
            const bool running = !session->session().finished();
            const std::optional<session::BoardEnd> cut = session->interrupt(signal);
            if (cut && options_.repeat) {
                recordBoard(*session, *cut);
            }
            // A board cut short, or a counted line (one download is a line of one) stopped
            // before its count.
            if (cut || (running && (options_.count > 0 || !options_.repeat))) {
                outcome_.signalCutShort = true;
            }
        }
    }

    // The single download's record, the worst status, and the closing table.
    void closingTable() {
        session::LineEndEvent end;
        end.fileLine = plan_.fileLine;
        end.boardLine = options_.repeat;
        for (const auto& port : sessions_) {
            const session::BoardSession& board = port->session();
            const session::PortResult result = board.result();
            // A single download is one board, recorded now; a line records each as it ends.
            // A board refused its number was not begun: nothing to record.
            if (!options_.repeat && result != session::PortResult::notStarted) {
                session::BoardEnd record;
                record.board = board.board();
                record.result = result;
                record.summary = board.summary();
                record.seconds = board.seconds();
                recordBoard(*port, record);
            }
            if (result != session::PortResult::interrupted) {
                const int status = session::exitStatusOf(result);
                outcome_.worstStatus = std::max(outcome_.worstStatus, status);
            }
            end.rows.push_back({port->portName(), result, board.summary().bytesWritten,
                                board.seconds(), board.boardsOk(), board.boardsFailed()});
        }
        // The file pinned for the line changed: 4, as a file refused at the start.
        outcome_.worstStatus = std::max(outcome_.worstStatus, lineGate_.exitStatus());
        // The workers end here, before the console and the reporters they report to.
        sessions_.clear();
        stream_.publish(end);
    }

    // Standard output takes what is queued; a signal while it waits ends the wait (and one
    // that ended the run leaves it drainAfterSignal).
    void drainOutput() {
        const int signalBefore = interruptSignal();
        const auto drainStart = Clock::now();
        const bool drained = console_.closeOutput([&] {
            const int signal = interruptSignal();
            if (signal == 0) {
                return false;
            }
            if (outcome_.signal == 0) {
                outcome_.signal = signal;
            }
            return signalBefore == 0 || Clock::now() - drainStart >= LineRunner::drainAfterSignal;
        });
        if (!drained && options_.json && !recordLost_.load()) {
            recordLost_ = true;
            cli::say(err_, "standard output did not take the last JSON lines; they are lost");
        }
    }

    RunPlan& plan_;
    const CliOptions& options_;
    RunOutcome outcome_;
    Console console_;
    Waker waker_;
    session::EventStream stream_;
    // Whether any port may begin another board: not after a lost record, nor once the file
    // pinned for a line has changed.
    LineGate lineGate_;
    std::atomic<bool> recordLost_{false};
    FileDigests digests_;
    const std::shared_ptr<store::BoardNumbers> serials_;
    std::FILE* const err_;
    std::atomic<bool> numbersOut_{false};
    std::atomic<bool> storeWaitShown_{false}; // "waiting for the serial store" said
    std::optional<TextReporter> text_;
    std::optional<JsonReporter> json_;
    std::optional<LogReporter> log_;
    OperatorPrompts prompts_;
    // Last: the workers end before the reporters and the console they report to.
    std::vector<std::unique_ptr<PortSession>> sessions_;
};

} // namespace

RunOutcome LineRunner::run() {
    return LineRun(plan_, out_, err_).run();
}

} // namespace sorbel::cli
