// From sorbel-cli's arguments and settings to a plan to run, or the status it ends with.
#include "cli/RunPlan.h"

#include "cli/CliApp.h"
#include "cli/Console.h"
#include "cli/DeviceKey.h"
#include "cli/FileCheck.h"
#include "cli/StatsReport.h"
#include "serial/PortDiscovery.h"
#include "serial/SerialPort.h"
#include "settings/IniFile.h"
#include "sorbel/Version.h"
#include "system/Files.h"
#include "system/Sha256.h"

#include <filesystem>

namespace sorbel::cli {

namespace {

int usageError(std::FILE* err, const std::string& text) {
    say(err, text);
    const std::string hint =
        std::string("Try '") + programName + " --help' for more information.\n";
    std::fwrite(hint.data(), 1, hint.size(), err);
    std::fflush(err);
    return exitUsage;
}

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

// A password on the command line shows in the process list: said once, before anything else.
void warnOfCommandLineSecret(const ParseResult& parsed, std::FILE* err) {
    for (const auto* given : {&parsed.options.serial.store, &parsed.options.statsSource}) {
        if (*given && store::hasSecret(**given)) {
            say(err, "warning: the serial store's password is on the command line, where every "
                     "user of this machine can read it (ps); give it with PGPASSFILE, "
                     "PGPASSWORD or a service file instead");
            return;
        }
    }
}

// sorbel-cli --serial-store-create STORE --serial-first N [--serial-last M]: the one act that
// makes a store.
int createStore(const CliOptions& options, std::FILE* out, std::FILE* err) {
    store::SerialTexts texts;
    texts.store = {*options.storeToCreate, "--serial-store-create"};
    texts.first = {*options.serial.first, "--serial-first"};
    if (options.serial.last)
        texts.last = {*options.serial.last, "--serial-last"};
    std::string error;
    const auto made = store::createSerialStore(texts, error);
    if (!made) {
        say(err, error == store::serialsUnavailable ? error : "serial store: " + error);
        return exitUsage;
    }
    const store::Sequence& sequence = made->sequence();
    const std::string line =
        escapeMessageText(
            "serial store " + made->name() + " made: numbers from " +
            std::to_string(sequence.first) +
            (sequence.last ? " to " + std::to_string(*sequence.last) : std::string())) +
        "\n";
    std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
    return exitOk;
}

} // namespace

void say(std::FILE* err, const std::string& text) {
    const std::string line = std::string(programName) + ": " + escapeMessageText(text) + "\n";
    std::fwrite(line.data(), 1, line.size(), err);
    std::fflush(err);
}

std::variant<RunPlan, int> resolveRun(const std::vector<std::string>& arguments, std::FILE* out,
                                      std::FILE* err) {
    const ParseResult parsed = parseCommandLine(arguments);
    warnOfCommandLineSecret(parsed, err);
    switch (parsed.action) {
    case CliAction::usageError:
        return usageError(err, parsed.error);
    case CliAction::help: {
        const std::string text = usageText(programName);
        std::fwrite(text.data(), 1, text.size(), out);
        std::fflush(out);
        return exitOk;
    }
    case CliAction::version:
        std::fprintf(out, "%s %s\n", programName, versionText);
        std::fflush(out);
        return exitOk;
    case CliAction::listPorts: {
        const std::vector<PortInfo> found = discoverPorts();
        for (const PortInfo& port : found) {
            const std::string line = escapeMessageText(port.describe()) + "\n";
            std::fwrite(line.data(), 1, line.size(), out);
        }
        std::fflush(out);
        if (found.empty()) {
            say(err, "no serial ports found");
        }
        return exitOk;
    }
    case CliAction::stats:
        return reportStatistics(*parsed.options.statsSource, parsed.options.json, out, err);
    case CliAction::createStore:
        return createStore(parsed.options, out, err);
    case CliAction::download:
        break;
    }
    RunPlan plan;
    plan.options = parsed.options;
    const CliOptions& options = plan.options;

    // Settings: the named file, which must be there with its section, or the GUI's default
    // file beside the executable; read only.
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
    // A reset on the command line replaces the file's, written or named.
    if (options.reset) {
        settings.resetSequence = ResetSequence{};
    }
    if (options.resetSequence) {
        settings.resetSequence = *options.resetSequence;
    }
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
    // Serial numbers: the keys of the settings file, each replaced by its option.
    store::SerialTexts serialTexts = store::serialTextsFromKeys(settings.serials);
    const auto option = [](store::SerialTexts::Value& value, const char* name,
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
    if (std::string error; !store::resolveSerialPlan(serialTexts, plan.serialPlan, error)) {
        return usageError(err, error.starts_with("--")
                                   ? error
                                   : "settings file '" + settings.settingsFile + "': " + error);
    }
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
    // The file: from the command line, or from File= of a settings file named with
    // --settings; never a default, so that an empty shell variable programs nothing.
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
    plan.ports = options.ports;
    if (plan.ports.empty()) {
        if (settings.port.empty()) {
            return usageError(err, "no port: give one with --port (the settings file '" +
                                       settings.settingsFile + "' names none)");
        }
        plan.ports.push_back(settings.port);
    }
    if (const std::string fault = sameDeviceFault(plan.ports); !fault.empty()) {
        return usageError(err, fault);
    }

    const FileCheckResult file = checkHexFile(settings);
    if (!file.ok) {
        say(err, file.message);
        return exitFile;
    }
    plan.dataBytes = file.dataBytes;
    // A line of boards pins the file: its digest now, compared before each further board.
    if (options.repeat) {
        std::string error;
        if (!sha256File(settings.hexFile, plan.pinnedDigest, error)) {
            say(err, error);
            return exitFile;
        }
    }
    plan.fileLine = escapeMessageText("file: " + settings.hexFile + " (" +
                                      std::to_string(file.dataBytes) + " data bytes)");
    if (options.logFile) {
        auto log = std::make_unique<TraceLog>();
        if (std::string error; !log->open(*options.logFile, error)) {
            return usageError(err, "option '--log': " + error);
        }
        if (const std::string fault = logClashFault(*log, plan, out, err); !fault.empty()) {
            return usageError(err, "option '--log': " + *options.logFile + ": " + fault +
                                       "; give the log a file of its own");
        }
        plan.log = std::move(log);
    }
    plan.recordOptions = recordOptionsOf(plan);
    // Last, once nothing else can refuse the run (a line never makes a store).
    if (plan.serialPlan.active()) {
        std::string error;
        plan.serials = store::openBoardSerials(plan.serialPlan, error);
        if (!plan.serials) {
            // Not a mistake on the command line: no --help hint.
            say(err, error == store::serialsUnavailable ? error : "serial store: " + error);
            return exitUsage;
        }
    }
    return plan;
}

} // namespace sorbel::cli
