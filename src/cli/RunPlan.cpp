// From sorbel-cli's options and settings to a plan to run, or the status it ends with.
#include "cli/RunPlan.h"

#include "cli/CliApp.h"
#include "cli/Console.h"
#include "cli/DeviceKey.h"
#include "cli/FileCheck.h"
#include "serial/SerialPort.h"
#include "settings/IniFile.h"
#include "system/Files.h"
#include "system/Sha256.h"

#include <filesystem>
#include <optional>

namespace sorbel::cli {

namespace {

// The log's lower-case name of a reset line.
const char* resetWord(ResetLine line) {
    switch (line) {
    case ResetLine::dtr:
        return "dtr";
    case ResetLine::rts:
        return "rts";
    case ResetLine::none:
        break;
    }
    return "none";
}

// A usage error when two ports are one device: by two paths, a symbolic link, or two
// device nodes of the same device. A name that does not stat is left for the port to report.
std::string sameDeviceFault(const std::vector<std::string>& ports) {
    std::vector<std::pair<std::string, std::string>> seen; // name, device key
    for (const std::string& port : ports) {
        const std::string key = deviceKey(port);
        if (key.empty()) {
            continue;
        }
        for (const auto& [name, earlier] : seen) {
            if (earlier == key) {
                return "ports '" + name + "' and '" + port +
                       "' are the same device; give each board's port once";
            }
        }
        seen.emplace_back(port, key);
    }
    return {};
}

// The log must be none of the files the run reads or writes otherwise: appending records to
// the firmware, the settings or standard output's file would spoil them.
std::string logClashFault(const TraceLog& log, const RunPlan& plan, std::FILE* out,
                          std::FILE* err) {
    const auto same = [&](const files::FileIdentity& other) {
        return other.volume == log.identity().volume && other.object == log.identity().object;
    };
    files::FileIdentity other;
    if (files::pathIdentity(plan.settings.hexFile, other) && same(other)) {
        return "it is the HEX file being programmed";
    }
    if (!plan.settings.settingsFile.empty() &&
        files::pathIdentity(plan.settings.settingsFile, other) && same(other)) {
        return "it is the settings file '" + plan.settings.settingsFile + "'";
    }
    if (files::identityOf(out, other) && same(other)) {
        return "it is the file standard output writes to";
    }
    if (files::identityOf(err, other) && same(other)) {
        return "it is the file standard error writes to";
    }
    return {};
}

Json recordOptionsOf(const RunPlan& plan) {
    const CliOptions& options = plan.options;
    Json o = Json::object();
    o["baud"] = plan.settings.baud;
    o["mass_erase"] = plan.settings.massErase;
    o["program"] = plan.settings.program;
    o["verify"] = plan.settings.verify;
    o["join"] = plan.settings.joinRecords;
    o["run"] = options.run;
    o["repeat"] = options.repeat;
    o["count"] = options.count > 0 ? Json(options.count) : Json(nullptr);
    o["reset"] = resetWord(plan.resetPlan.line);
    o["reset_ms"] = plan.resetPlan.pulse.count();
    o["reset_invert"] = plan.resetPlan.invert;
    if (!plan.settings.resetSequence.empty())
        o["reset_sequence"] = resetSequenceText(plan.settings.resetSequence);
    o["timeout"] = jsonSeconds(options.timeoutSeconds);
    if (plan.serialPlan.field) {
        o["serial"] = serialFieldText(*plan.serialPlan.field);
        o["serial_store"] = utf8Text(store::printableLocation(plan.serialPlan.store));
    }
    return o;
}

// Each step below fills its part of the plan and gives the status the program ends with when
// it refuses the run, or nothing to go on.
using Refusal = std::optional<int>;
using Step = Refusal (*)(RunPlan& plan, std::FILE* out, std::FILE* err);

// Each option given on the command line replaces its key of the settings file; a reset on the
// command line replaces the file's, written or named.
void takeOptions(DownloadSettings& settings, const CliOptions& options) {
    if (options.baud) {
        settings.baud = *options.baud;
    }
    if (options.massErase) {
        settings.massErase = *options.massErase;
    }
    if (options.program) {
        settings.program = *options.program;
    }
    if (options.join) {
        settings.joinRecords = *options.join;
    }
    if (options.verify) {
        settings.verify = *options.verify;
    }
    if (options.reset) {
        settings.reset.line = *options.reset;
    }
    if (options.resetMs) {
        settings.reset.pulse = *options.resetMs;
    }
    if (options.resetInvert) {
        settings.reset.invert = *options.resetInvert;
    }
    if (options.reset) {
        settings.resetSequence = ResetSequence{};
    }
    if (options.resetSequence) {
        settings.resetSequence = *options.resetSequence;
    }
}

// The settings: the named file, which must be there with its section, or the GUI's default
// file beside the executable; read only. The options over them; a value of the file that its
// rule refused stops the run unless an option replaced it.
Refusal readSettings(RunPlan& plan, std::FILE* /*out*/, std::FILE* err) {
    const CliOptions& options = plan.options;
    SettingsStore store;
    if (options.settingsName) {
        store.locateSettingsFile(std::vector<std::string>{*options.settingsName});
        const std::string path = store.snapshot().settingsFile;
        if (const std::string fault = profileFileFault(path, settingsSection); !fault.empty()) {
            return usageError(err, "settings file '" + path + "': " + fault);
        }
    } else {
        store.locateSettingsFile(std::vector<std::string>{});
    }
    store.loadSettings();
    DownloadSettings& settings = plan.settings;
    settings = store.snapshot();
    takeOptions(settings, options);
    const bool resetGiven = options.reset || options.resetSequence;
    // A value of the settings file that its rule refused, unless an option replaced it.
    for (const SettingsFault& fault : store.faults()) {
        const bool overridden = (fault.key == baudKey && options.baud) ||
                                (fault.key == resetKey && options.reset) ||
                                (fault.key == resetMsKey && options.resetMs) ||
                                (fault.key == resetInvertKey && options.resetInvert) ||
                                (fault.key == resetSequenceKey && resetGiven);
        if (!overridden) {
            return usageError(err, "settings file '" + settings.settingsFile + "': " + fault.text);
        }
    }
    plan.resetPlan = settings.reset;
    if (!resetGiven) {
        for (const std::string& note : store.notes())
            say(err, "settings file '" + settings.settingsFile + "': " + note);
    }
    return {};
}

// Serial numbers: the keys of the settings file, each replaced by its option.
Refusal planSerials(RunPlan& plan, std::FILE* /*out*/, std::FILE* err) {
    const CliOptions& options = plan.options;
    store::NumberTexts serialTexts = store::numberTextsFromKeys(plan.settings.serials);
    const auto option = [](store::NumberTexts::Value& value, const char* name,
                           const std::optional<std::string>& given) {
        if (given)
            value = {*given, name};
    };
    option(serialTexts.field, "--serial", options.serial.field);
    option(serialTexts.store, "--serial-store", options.serial.store);
    option(serialTexts.first, "--serial-first", options.serial.first);
    option(serialTexts.last, "--serial-last", options.serial.last);
    option(serialTexts.station, "--station", options.serial.station);
    option(serialTexts.operatorName, "--operator", options.serial.operatorName);
    option(serialTexts.order, "--order", options.serial.order);
    if (std::string error; !store::resolveNumberPlan(serialTexts, plan.serialPlan, error)) {
        return usageError(err,
                          error.starts_with("--")
                              ? error
                              : "settings file '" + plan.settings.settingsFile + "': " + error);
    }
    return {};
}

// The steps, the reset and the serial numbers together: what the run can do at all.
Refusal checkSteps(RunPlan& plan, std::FILE* /*out*/, std::FILE* err) {
    const CliOptions& options = plan.options;
    const DownloadSettings& settings = plan.settings;
    if (options.next == NextBoard::silence && !settings.resetSequence.empty()) {
        return usageError(err, "option '--next=silence' cannot be used with a reset sequence (" +
                                   resetSequenceText(settings.resetSequence) +
                                   " in the settings file '" + settings.settingsFile +
                                   "'): silence cannot tell a new board from a reset old one; "
                                   "give --next=enter");
    }
    if (options.next == NextBoard::silence && plan.resetPlan.line != ResetLine::none) {
        return usageError(err, "option '--next=silence' cannot be used with a reset line (" +
                                   std::string(resetLineName(plan.resetPlan.line)) +
                                   " in the settings file '" + settings.settingsFile +
                                   "'): silence cannot tell a new board from a reset old one; "
                                   "give --next=enter");
    }
    if (plan.serialPlan.field && !settings.program) {
        return usageError(err, "serial numbers need the program step: a board that is not "
                               "written cannot take its number (give --program)");
    }
    if (!settings.massErase && !settings.program && !settings.verify && !options.run) {
        return usageError(err, "nothing to do: mass erase, program and verify are all off");
    }
    return {};
}

// The file: from the command line, or from File= of a settings file named with --settings;
// never a default, so that an empty shell variable programs nothing.
Refusal chooseFile(RunPlan& plan, std::FILE* /*out*/, std::FILE* err) {
    const CliOptions& options = plan.options;
    DownloadSettings& settings = plan.settings;
    if (options.file) {
        settings.hexFile = *options.file;
    } else if (options.settingsName) {
        settings.hexFile = readProfileString(settings.settingsFile, settingsSection, "File", "");
        if (settings.hexFile.empty()) {
            return usageError(err, "no HEX file: give one as an argument or with --file (the "
                                   "settings file '" +
                                       settings.settingsFile + "' has no File= value)");
        }
    } else {
        return usageError(err, "no HEX file: give one as an argument, with --file, or with "
                               "--settings NAME whose file names one in File=");
    }
    plan.givenFile = settings.hexFile;
    settings.hexFile = files::absoluteFilePath(settings.hexFile);
    return {};
}

// The ports: those of the command line, or Port= of the settings file; each device once.
Refusal choosePorts(RunPlan& plan, std::FILE* /*out*/, std::FILE* err) {
    plan.ports = plan.options.ports;
    if (plan.ports.empty()) {
        if (plan.settings.port.empty()) {
            return usageError(err, "no port: give one with --port (the settings file '" +
                                       plan.settings.settingsFile + "' names none)");
        }
        plan.ports.push_back(plan.settings.port);
    }
    if (const std::string fault = sameDeviceFault(plan.ports); !fault.empty()) {
        return usageError(err, fault);
    }
    return {};
}

// The HEX file's check, before any port opens; a line of boards also pins the file: its
// digest now, compared before each further board.
Refusal checkFile(RunPlan& plan, std::FILE* /*out*/, std::FILE* err) {
    const DownloadSettings& settings = plan.settings;
    const FileCheckResult file = checkHexFile(settings);
    if (!file.ok) {
        say(err, file.message);
        return exitFile;
    }
    plan.dataBytes = file.dataBytes;
    if (plan.options.repeat) {
        std::string error;
        if (!sha256File(settings.hexFile, plan.pinnedDigest, error)) {
            say(err, error);
            return exitFile;
        }
    }
    plan.fileLine = escapeMessageText("file: " + settings.hexFile + " (" +
                                      std::to_string(file.dataBytes) + " data bytes)");
    return {};
}

// The log (--log), opened for appending: a file of its own.
Refusal openLog(RunPlan& plan, std::FILE* out, std::FILE* err) {
    const std::optional<std::string>& logFile = plan.options.logFile;
    if (!logFile) {
        return {};
    }
    auto log = std::make_unique<TraceLog>();
    if (std::string error; !log->open(*logFile, error)) {
        return usageError(err, "option '--log': " + error);
    }
    if (const std::string fault = logClashFault(*log, plan, out, err); !fault.empty()) {
        return usageError(err, "option '--log': " + *logFile + ": " + fault +
                                   "; give the log a file of its own");
    }
    plan.log = std::move(log);
    return {};
}

// The serial store, opened last, once nothing else can refuse the run (a line never makes a
// store).
Refusal openSerials(RunPlan& plan, std::FILE* /*out*/, std::FILE* err) {
    if (!plan.serialPlan.active()) {
        return {};
    }
    std::string error;
    plan.serials = store::openBoardNumbers(plan.serialPlan, error);
    if (!plan.serials) {
        // Not a mistake on the command line: no --help hint.
        say(err, error == store::serialsUnavailable ? error : "serial store: " + error);
        return exitUsage;
    }
    return {};
}

} // namespace

std::variant<RunPlan, int> resolveRun(const CliOptions& options, std::FILE* out, std::FILE* err) {
    RunPlan plan;
    plan.options = options;
    // In this order: a command line with several faults is told the first.
    for (const Step step : {readSettings, planSerials, checkSteps, chooseFile, choosePorts,
                            checkFile, openLog, openSerials}) {
        if (const Refusal refused = step(plan, out, err)) {
            return *refused;
        }
    }
    plan.recordOptions = recordOptionsOf(plan);
    return plan;
}

} // namespace sorbel::cli
