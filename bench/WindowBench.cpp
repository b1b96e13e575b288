// sorbel-window-bench: the desktop window as the download worker's host, beside sorbel-cli.
//
//   sorbel-window-bench wire BAUD [RUNS]    the full image through the window (DownloadDialog
//                                           on Qt's offscreen platform unless QT_QPA_PLATFORM
//                                           says otherwise) into the paced target: measured /
//                                           ideal, as sorbel-bench wire, the median of RUNS (3)
//   sorbel-window-bench versus-cli [RUNS] [join]
//                                           the full image into one unpaced simulated target,
//                                           RUNS times through the window and RUNS times
//                                           through sorbel-cli (a child process, from this
//                                           program's folder), taking turns: each one's time
//                                           per command, and the median of the ratios window /
//                                           sorbel-cli over the pairs of runs next to each
//                                           other in time (15); join: both with joined
//                                           commands (JoinRecords=Yes and --join)
//
// A command's time runs from the "Erasing" status line to "Download Complete.", over the
// commands the target received meanwhile: everything a command costs, the host's share and
// the pseudo-terminal's. Details go to standard error, one summary line to standard output;
// the exit status is 0 when the figure meets its goal, 1 when not, 2 when it was not taken.
// As in sorbel-bench, everything (the window, the worker, the simulated target and the
// sorbel-cli child) stays on the processor the program starts on; SORBEL_BENCH_ANY_CPU=1
// leaves the scheduler free.
#include "BenchSupport.h"
#include "DownloadBench.h"

#include "settings/DownloadSettings.h"
#include "sim/SimulatedTarget.h"
#include "ui/DownloadDialog.h"

#include <QAbstractItemModel>
#include <QApplication>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace sorbel::bench {

namespace {

constexpr double versusGoal = 1.05;

// The window on a settings file of its own holding these settings; Start pressed as the
// operator presses it, and the window served until the connection has ended.
void runWithWindow(SerialPort& port, const DownloadSettings& settings, Download& result) {
    const std::string folder = makeScratchFolder();
    {
        std::ofstream ini(folder + "/sorbel.ini");
        ini << "[Sorbel]\nFile=" << settings.hexFile << "\nPort=" << settings.port
            << "\nBaud=" << settings.baud << "\nMassErase=" << optionText(settings.massErase)
            << "\nProgram=" << optionText(settings.program)
            << "\nVerify=" << optionText(settings.verify)
            << "\nAutorun=" << optionText(settings.autorun)
            << "\nJoinRecords=" << optionText(settings.joinRecords) << "\n";
    }
    SettingsStore store;
    store.locateSettingsFile(folder + "/", "");
    {
        ui::DownloadDialog window(store);
        window.setSerialPort(&port);
        std::vector<TimedLine> lines;
        QObject::connect(
            window.statusList()->model(), &QAbstractItemModel::rowsInserted, &window,
            [&](const QModelIndex&, int first, int last) {
                const auto at = Clock::now();
                for (int row = first; row <= last; ++row)
                    lines.push_back({at, window.statusList()->item(row)->text().toStdString()});
            });
        std::vector<std::string> boxes;
        // A failure box would wait for an operator: note it and close it.
        QTimer watch;
        watch.callOnTimeout([&] {
            for (QWidget* widget : QApplication::topLevelWidgets())
                if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible()) {
                    boxes.push_back(box->text().toStdString());
                    box->done(QMessageBox::Ok);
                }
        });
        watch.start(100);
        window.show();
        QApplication::processEvents();

        QPushButton* start = window.button(startButton);
        result.started = Clock::now();
        start->click();
        const auto deadline = Clock::now() + downloadLimit;
        bool began = false;
        while (Clock::now() < deadline) {
            QApplication::processEvents(QEventLoop::WaitForMoreEvents);
            began = began || !start->isEnabled();
            if ((began || !boxes.empty()) && start->isEnabled() &&
                window.controlFlags.linkActive.get() == 0)
                break;
        }
        result.lines = lines;
        result.ended = lineTime(result, "Download Complete.");
        if (result.ended == Clock::time_point{}) {
            result.failure = began ? "the download did not complete" : "the download never began";
            for (const auto& text : boxes)
                result.failure += "; " + text;
        }
        result.ok = result.failure.empty();
    } // the window stops its worker
    removeFolder(folder);
}

// Seconds per command from the "Erasing" line to "Download Complete."; 0 when either is
// missing.
double perCommand(const Download& d, std::size_t commands) {
    const auto from = lineTime(d, "Erasing ");
    if (!d.ok || commands == 0 || from == Clock::time_point{})
        return 0;
    return seconds(d.ended - from) / static_cast<double>(commands);
}

// sorbel-cli as a production line runs it, its status lines time-stamped as they arrive.
Download runCli(const std::string& port, const std::string& image, bool joined) {
    Download d;
    Child cli = spawn({programFolder() + "sorbel-cli", "--port", port, "--baud", "115200",
                       "--no-mass-erase", "--program", "--verify", "--timeout", "30",
                       joined ? "--join" : "--no-join", image},
                      true);
    if (cli.pid < 0) {
        d.failure = "sorbel-cli did not start";
        return d;
    }
    d.started = Clock::now();
    std::string pending;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(cli.out, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        const auto at = Clock::now();
        pending.append(buffer, static_cast<std::size_t>(n));
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
            d.lines.push_back({at, pending.substr(0, end)});
            pending.erase(0, end + 1);
        }
    }
    ::close(cli.out);
    const ChildRun run = waitChild(cli.pid);
    d.ended = lineTime(d, "Download Complete.");
    d.ok = run.status == 0 && d.ended != Clock::time_point{};
    if (!d.ok)
        d.failure = "sorbel-cli ended with " + std::to_string(run.status);
    return d;
}

int versusCli(int runs, bool joined) {
    const std::string folder = makeScratchFolder();
    const std::string image = folder + "/full.hex";
    if (folder.empty() || writeFullImage(image, 4) == 0) {
        std::fprintf(stderr, "cannot write the image\n");
        return exitBroken;
    }
    sim::SimulatedTarget target; // unpaced: answers at once
    std::string error;
    if (!target.start(error)) {
        std::fprintf(stderr, "simulated target: %s\n", error.c_str());
        return exitBroken;
    }
    DownloadSettings settings = settingsFor(target.portPath(), 115200);
    settings.hexFile = image;
    settings.joinRecords = joined;

    std::vector<double> window, cli;
    for (int run = 0; run < 2 * runs; ++run) {
        // Taking turns, each starting every other round, so that a drift of the machine
        // weighs on both alike.
        const bool windowTurn = (run % 2 == 0) == (run / 2 % 2 == 0);
        const std::size_t before = target.packets().size();
        Download d;
        if (windowTurn) {
            SerialPort port;
            runWithWindow(port, settings, d);
        } else {
            d = runCli(target.portPath(), image, joined);
        }
        const std::size_t commands = target.packets().size() - before;
        const double each = perCommand(d, commands);
        if (each <= 0) {
            std::fprintf(stderr, "%s: %s\n", windowTurn ? "window" : "sorbel-cli",
                         d.failure.empty() ? "no time per command" : d.failure.c_str());
            removeFolder(folder);
            return exitBroken;
        }
        (windowTurn ? window : cli).push_back(each * 1e6);
        std::fprintf(stderr, "versus-cli: %-10s %zu commands, %.1f us a command\n",
                     windowTurn ? "window" : "sorbel-cli", commands, each * 1e6);
    }
    target.stop();
    removeFolder(folder);
    // Each window run beside the sorbel-cli run next to it in time: the median of those
    // ratios, so that the machine's drift over the runs weighs on neither side.
    std::vector<double> ratios;
    std::string all;
    for (std::size_t i = 0; i < window.size() && i < cli.size(); ++i) {
        ratios.push_back(window[i] / cli[i]);
        char text[48];
        std::snprintf(text, sizeof text, "%s%.0f/%.0f", all.empty() ? "" : " ", window[i], cli[i]);
        all += text;
    }
    const double ratio = percentile(ratios, 50);
    const double w = percentile(window, 50);
    const double c = percentile(cli, 50);
    std::fflush(stderr);
    std::printf("window beside sorbel-cli, time per command on one unpaced simulated target, %s: "
                "%.3f, median of %d pairs of runs (window %.1f us, sorbel-cli %.1f us, medians; "
                "pairs in us [%s]) goal <= %.2f\n",
                joined ? "joined" : "one command per record", ratio, runs, w, c, all.c_str(),
                versusGoal);
    return ratio <= versusGoal ? exitGoalMet : exitGoalMissed;
}

int usage() {
    std::fprintf(stderr,
                 "usage: sorbel-window-bench wire BAUD [RUNS] | versus-cli [RUNS] [join]\n");
    return exitBroken;
}

} // namespace

} // namespace sorbel::bench

int main(int argc, char** argv) {
    using namespace sorbel::bench;
    std::signal(SIGPIPE, SIG_IGN);
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty())
        return usage();
    // Before any thread exists, so that every thread and child keeps to it.
    const int cpu = keepToOneProcessor();
    if (cpu >= 0)
        std::fprintf(stderr,
                     "%s: the window, the simulated target and sorbel-cli on processor %d\n",
                     args[0].c_str(), cpu);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    int qtArgc = 1;
    QApplication app(qtArgc, argv);
    const auto number = [&](std::size_t i, int fallback) {
        return args.size() > i ? std::max(1, std::atoi(args[i].c_str())) : fallback;
    };
    if (args[0] == "wire" && args.size() >= 2)
        return wire(std::strtol(args[1].c_str(), nullptr, 10), number(2, 3), runWithWindow,
                    "window's wire ratio");
    if (args[0] == "versus-cli")
        return versusCli(number(1, 15), args.size() > 2 && args[2] == "join");
    return usage();
}
