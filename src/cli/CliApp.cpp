// sorbel-cli's entry: what the command line asks, answered or run; and the stop a signal
// asks for.
#include "cli/CliApp.h"

#include "cli/CliOptions.h"
#include "cli/Console.h"
#include "cli/LineRunner.h"
#include "cli/RunOutcome.h"
#include "cli/RunPlan.h"
#include "cli/StatsReport.h"
#include "cli/StoreCreation.h"
#include "serial/PortDiscovery.h"
#include "sorbel/Version.h"
#include "store/StoreLocation.h"

#include <atomic>

namespace sorbel::cli {

namespace {

// The signal that asked for the stop; 0: none yet.
std::atomic<int> pendingSignal{0};
// requestInterrupt may run in a signal handler, where only lock-free atomics may be touched; the
// build stops on a platform without them.
static_assert(std::atomic<int>::is_always_lock_free);

// A password on the command line shows in the process list: said once, before anything else.
void warnOfCommandLineSecret(const CliOptions& options, std::FILE* err) {
    // Both store locations are checked, but the warning is written at most once, even when both
    // hold a password.
    for (const auto* given : {&options.serial.store, &options.statsSource}) {
        if (*given && store::hasSecret(**given)) {
            say(err, "warning: the serial store's password is on the command line, where every "
                     "user of this machine can read it (ps); give it with PGPASSFILE, "
                     "PGPASSWORD or a service file instead");
            return;
        }
    }
}

int printHelp(std::FILE* out) {
    const std::string text = usageText(programName);
    std::fwrite(text.data(), 1, text.size(), out);
    std::fflush(out);
    return exitOk;
}

int printVersion(std::FILE* out) {
    std::fprintf(out, "%s %s\n", programName, versionText);
    std::fflush(out);
    return exitOk;
}

// One port a line, as the system describes it; none found is said on err, still a success.
int listPorts(std::FILE* out, std::FILE* err) {
    const std::vector<PortInfo> found = discoverPorts();
    for (const PortInfo& port : found) {
        // Each description is escaped as messages are, so control bytes in it print visibly and
        // each port keeps to one line.
        const std::string line = escapeMessageText(port.describe()) + "\n";
        std::fwrite(line.data(), 1, line.size(), out);
    }
    std::fflush(out);
    if (found.empty()) {
        say(err, "no serial ports found");
    }
    return exitOk;
}

// Resolve, run, report.
int download(const CliOptions& options, std::FILE* out, std::FILE* err) {
    std::variant<RunPlan, int> resolved = resolveRun(options, out, err);
    // An int means the run ended while being resolved, before any port opened; that status is
    // returned as it stands.
    if (const int* status = std::get_if<int>(&resolved)) {
        return *status;
    }
    const RunOutcome outcome = LineRunner(std::get<RunPlan>(resolved), out, err).run();
    return exitStatusFor(outcome);
}

} // namespace

void requestInterrupt(int signal) {
    int none = 0;
    // Exchanging only from 0 keeps the first signal: once one is stored, later calls find a
    // non-zero value and change nothing.
    pendingSignal.compare_exchange_strong(none, signal);
}

int interruptSignal() {
    return pendingSignal.load();
}

void say(std::FILE* err, const std::string& text) {
    const std::string line = std::string(programName) + ": " + escapeMessageText(text) + "\n";
    std::fwrite(line.data(), 1, line.size(), err);
    std::fflush(err);
}

int usageError(std::FILE* err, const std::string& text) {
    say(err, text);
    // The hint goes straight to err, without say()'s program prefix.
    const std::string hint =
        std::string("Try '") + programName + " --help' for more information.\n";
    std::fwrite(hint.data(), 1, hint.size(), err);
    std::fflush(err);
    return exitUsage;
}

int runCli(const std::vector<std::string>& arguments, std::FILE* out, std::FILE* err) {
    const ParseResult parsed = parseCommandLine(arguments);
    // The warning comes before the dispatch, so it is written even when the command line is wrong
    // or asks only for help.
    warnOfCommandLineSecret(parsed.options, err);
    switch (parsed.action) {
    case CliAction::usageError:
        return usageError(err, parsed.error);
    case CliAction::help:
        return printHelp(out);
    case CliAction::version:
        return printVersion(out);
    case CliAction::listPorts:
        return listPorts(out, err);
    case CliAction::stats:
        return reportStatistics(*parsed.options.statsSource, parsed.options.json, out, err);
    case CliAction::createStore:
        return createStore(parsed.options, out, err);
    // Only the download case leaves the switch, so the run follows it; every other action returns
    // from inside.
    case CliAction::download:
        break;
    }
    return download(parsed.options, out, err);
}

} // namespace sorbel::cli
