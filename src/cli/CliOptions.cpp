// sorbel-cli's option parser: a small GNU-style reader over a table of options.
#include "cli/CliOptions.h"

#include "serial/SerialPort.h"
#include "settings/DownloadSettings.h"
#include "system/EscapedText.h"

#include <array>
#include <charconv>
#include <cmath>
#include <string_view>

namespace sorbel::cli {

namespace {

// One identifier per option; apply() maps each to its effect, and paired ones such as verify and
// noVerify share a case.
enum class OptionId {
    port,
    baud,
    file,
    massErase,
    noMassErase,
    program,
    noProgram,
    verify,
    noVerify,
    join,
    noJoin,
    run,
    settings,
    timeout,
    quiet,
    repeat,
    count,
    reset,
    resetMs,
    resetInvert,
    noResetInvert,
    resetSequence,
    next,
    json,
    log,
    serial,
    serialStore,
    serialFirst,
    serialLast,
    station,
    operatorName,
    order,
    stats,
    serialStoreCreate,
    listPorts,
    help,
    version,
};

// One option as the parser knows it: the long name without its dashes, the short letter or 0 for
// none, and whether a value follows.
struct OptionRule {
    OptionId id;
    std::string_view longName;
    char shortName; // 0: none
    bool takesValue;
};

// One row per OptionId. findLong scans the rows in this order, so ambiguity messages list
// candidates as they appear here. The fixed size of 37 makes any extra row a compile error.
constexpr std::array<OptionRule, 37> optionTable{{
    {OptionId::port, "port", 'p', true},
    {OptionId::baud, "baud", 'b', true},
    {OptionId::file, "file", 'f', true},
    {OptionId::massErase, "mass-erase", 0, false},
    {OptionId::noMassErase, "no-mass-erase", 0, false},
    {OptionId::program, "program", 0, false},
    {OptionId::noProgram, "no-program", 0, false},
    {OptionId::verify, "verify", 0, false},
    {OptionId::noVerify, "no-verify", 0, false},
    {OptionId::join, "join", 0, false},
    {OptionId::noJoin, "no-join", 0, false},
    {OptionId::run, "run", 0, false},
    {OptionId::settings, "settings", 0, true},
    {OptionId::timeout, "timeout", 0, true},
    {OptionId::quiet, "quiet", 'q', false},
    {OptionId::repeat, "repeat", 0, false},
    {OptionId::count, "count", 0, true},
    {OptionId::reset, "reset", 0, true},
    {OptionId::resetMs, "reset-ms", 0, true},
    {OptionId::resetInvert, "reset-invert", 0, false},
    {OptionId::noResetInvert, "no-reset-invert", 0, false},
    {OptionId::resetSequence, "reset-sequence", 0, true},
    {OptionId::next, "next", 0, true},
    {OptionId::json, "json", 0, false},
    {OptionId::log, "log", 0, true},
    {OptionId::serial, "serial", 0, true},
    {OptionId::serialStore, "serial-store", 0, true},
    {OptionId::serialFirst, "serial-first", 0, true},
    {OptionId::serialLast, "serial-last", 0, true},
    {OptionId::station, "station", 0, true},
    {OptionId::operatorName, "operator", 0, true},
    {OptionId::order, "order", 0, true},
    {OptionId::stats, "stats", 0, true},
    {OptionId::serialStoreCreate, "serial-store-create", 0, true},
    {OptionId::listPorts, "list-ports", 0, false},
    {OptionId::help, "help", 'h', false},
    {OptionId::version, "version", 'V', false},
}};

// The longest baud text accepted; the port refuses rates its driver cannot set.
constexpr std::size_t maxBaudDigits = 8;

// Wraps a text in single quotes for a message, with control bytes escaped in lowercase hex, so a
// word typed with a newline or escape in it cannot break the message line.
std::string quoted(std::string_view text) {
    std::string out = "'";
    out += escapeControlBytes(text, HexDigits::lower);
    out += '\'';
    return out;
}

// Reads the words once, left to right, into result_. The first failure, or a help, version or
// list-ports option, sets done_, which ends every loop, and the first failure's message is the one
// kept. Parser holds a reference to the words, so it must not outlive them, as parseCommandLine's
// temporary does not.
class Parser {
public:
    explicit Parser(const std::vector<std::string>& arguments) : args_(arguments) {}

    ParseResult parse() {
        bool optionsEnded = false;
        // Because the loop stops at done_, what comes first wins: "--help --bogus" prints help,
        // while "--bogus --help" is a usage error.
        for (index_ = 0; index_ < args_.size() && !done_; ++index_) {
            const std::string& word = args_[index_];
            // A lone "-", an empty word, any word not starting with a dash, and every word after
            // "--" are taken as the HEX file.
            if (optionsEnded || word == "-" || word.empty() || word[0] != '-') {
                positional(word);
            } else if (word == "--") {
                optionsEnded = true;
            } else if (word.starts_with("--")) {
                longOption(std::string_view(word).substr(2));
            } else {
                shortOptions(std::string_view(word).substr(1));
            }
        }
        // These checks run after every word is read, so they hold whatever order the options came
        // in. Each is skipped once an earlier step has failed, leaving that message in place.
        if (!done_ && result_.options.resetSequence && result_.options.reset) {
            fail("options '--reset-sequence' and '--reset' cannot be used together: give the "
                 "line's pulse as a sequence, such as dtr=0,wait=50,dtr=1");
        }
        // A reset line of none does not count, so "--next=silence --reset none" is accepted.
        if (!done_ && result_.options.next == NextBoard::silence && result_.options.reset &&
            *result_.options.reset != ResetLine::none) {
            fail("option '--next=silence' cannot be used with a reset line: silence cannot tell "
                 "a new board from a reset old one; give --next=enter");
        }
        // The same refusal holds for a reset sequence, whatever its steps.
        if (!done_ && result_.options.next == NextBoard::silence && result_.options.resetSequence) {
            fail("option '--next=silence' cannot be used with a reset sequence: silence cannot "
                 "tell a new board from a reset old one; give --next=enter");
        }
        // Creating a store and printing statistics are separate exits, so giving both is a usage
        // error rather than one winning.
        if (!done_ && result_.options.storeToCreate && result_.options.statsSource) {
            fail("options '--serial-store-create' and '--stats' cannot be used together");
        }
        // A store can only be made with its first number; --serial-last stays optional.
        if (!done_ && result_.options.storeToCreate && !result_.options.serial.first) {
            fail("option '--serial-store-create' needs the store's first number: give "
                 "--serial-first N");
        }
        if (!done_) {
            // With no conflict left, creating a store beats --stats, and both beat a download;
            // help, version and list-ports never get here, since they set done_.
            result_.action = result_.options.storeToCreate ? CliAction::createStore
                             : result_.options.statsSource ? CliAction::stats
                                                           : CliAction::download;
        }
        return result_;
    }

private:
    // Only the first failure is recorded: later calls, such as from the checks after the loop,
    // change nothing.
    void fail(std::string message) {
        if (!done_) {
            result_.action = CliAction::usageError;
            result_.error = std::move(message);
            done_ = true;
        }
    }

    // An exact name wins at once, even when it begins other names: "serial" is the serial option,
    // not ambiguous with serial-store. Otherwise a single prefix match is taken, so "--prog" means
    // --program. "--re" matches repeat and the four reset options, so it fails as ambiguous and
    // lists them. An empty name, as in "--=5", matches nothing and is unrecognized.
    const OptionRule* findLong(std::string_view name) {
        const OptionRule* prefixMatch = nullptr;
        std::string candidates;
        int prefixCount = 0;
        for (const OptionRule& rule : optionTable) {
            if (rule.longName == name) {
                return &rule;
            }
            if (!name.empty() && rule.longName.starts_with(name)) {
                prefixMatch = &rule;
                ++prefixCount;
                candidates += " --";
                candidates += rule.longName;
            }
        }
        if (prefixCount == 1) {
            return prefixMatch;
        }
        if (prefixCount > 1) {
            fail("option " + quoted("--" + std::string(name)) +
                 " is ambiguous; possibilities:" + candidates);
        } else {
            fail("unrecognized option " + quoted("--" + std::string(name)));
        }
        return nullptr;
    }

    // The name ends at the first "=", so the value may itself hold "=":
    // "--reset-sequence=dtr=0,wait=50" gives the value "dtr=0,wait=50". "--baud=" hands setBaud an
    // empty value, which it refuses.
    void longOption(std::string_view body) {
        const std::size_t equals = body.find('=');
        const std::string_view name = body.substr(0, equals);
        const OptionRule* rule = findLong(name);
        if (rule == nullptr) {
            return;
        }
        // Messages name the option in full, even when it was typed as an abbreviation.
        const std::string display = "--" + std::string(rule->longName);
        if (equals != std::string_view::npos) {
            if (!rule->takesValue) {
                fail("option " + quoted(display) + " doesn't allow an argument");
                return;
            }
            // Text after the "=" is taken whole, even when empty.
            apply(*rule, display, std::string(body.substr(equals + 1)));
            return;
        }
        if (!rule->takesValue) {
            apply(*rule, display, {});
            return;
        }
        std::string value;
        if (nextValue(display, value)) {
            // With no value left, nextValue has already failed and the option is not applied.
            apply(*rule, display, value);
        }
    }

    // Letters may be grouped: "-q" takes no value, so "-qpX" is --quiet, then --port with the rest
    // of the word, "X". A value-taking letter at the word's end takes the next word instead.
    void shortOptions(std::string_view letters) {
        for (std::size_t i = 0; i < letters.size() && !done_; ++i) {
            const OptionRule* rule = nullptr;
            // The loop does not stop at a match; since the table's letters are all different, it
            // finds the one row for the letter.
            for (const OptionRule& candidate : optionTable) {
                if (candidate.shortName != 0 && candidate.shortName == letters[i]) {
                    rule = &candidate;
                }
            }
            if (rule == nullptr) {
                // The message names the one letter, not the whole group.
                fail("invalid option " + quoted(std::string("-") + letters[i]));
                return;
            }
            const std::string display = std::string("-") + rule->shortName;
            if (!rule->takesValue) {
                apply(*rule, display, {});
                continue;
            }
            if (i + 1 < letters.size()) {
                // The rest of the word is the value even if it begins with a dash: "-p-x" gives
                // the port "-x".
                apply(*rule, display, std::string(letters.substr(i + 1)));
                return;
            }
            std::string value;
            if (nextValue(display, value)) {
                apply(*rule, display, value);
            }
            return;
        }
    }

    // The value of an option from the next word. A next word that looks like an option is
    // not taken: "-p -q" is a missing port, not a port named "-q".
    bool nextValue(const std::string& display, std::string& value) {
        // An option that takes a value and is the last word fails as missing its argument.
        if (index_ + 1 >= args_.size()) {
            fail("option " + quoted(display) + " requires an argument");
            return false;
        }
        const std::string& next = args_[index_ + 1];
        // A lone "-" is still taken as a value, but any longer dash word is refused. So "--timeout
        // -5" fails as missing, while "--timeout=-5" reaches setTimeout and is reported as
        // negative.
        if (next.size() > 1 && next[0] == '-') {
            fail("option " + quoted(display) + " requires an argument (got the option " +
                 quoted(next) + ")");
            return false;
        }
        // The word is consumed here, so the loop's increment moves past it.
        ++index_;
        value = next;
        return true;
    }

    // "how" opens each message with where the name came from, the argument or the option; a second
    // file is refused with both names rather than one replacing the other.
    void setFile(const std::string& value, const std::string& how) {
        if (value.empty()) {
            fail(how + ": the HEX file name is empty");
        } else if (value.find('\0') != std::string::npos) {
            fail(how + ": the HEX file name " + quoted(value) + " contains a zero byte");
        } else if (result_.options.file) {
            fail("the HEX file is given twice (" + quoted(*result_.options.file) + " and " +
                 quoted(value) + "); give one file");
        } else {
            result_.options.file = value;
        }
    }

    void positional(const std::string& word) {
        // A second plain word is refused here only when the first file was also a plain word; a
        // file from -f falls through to setFile, which names both files.
        if (result_.options.file && !fileFromOption_) {
            fail("unexpected argument " + quoted(word) + ": only one HEX file can be given");
            return;
        }
        setFile(word, "argument");
    }

    void setPort(const std::string& display, const std::string& value) {
        if (value.empty()) {
            fail("option " + quoted(display) + ": the port name is empty");
            return;
        }
        if (value.find('\0') != std::string::npos) {
            fail("option " + quoted(display) + ": the port name " + quoted(value) +
                 " contains a zero byte");
            return;
        }
        // Ports are compared by the device they resolve to, so two spellings of one device are
        // refused like the same port given twice.
        const std::string device = SerialPort::deviceName(value);
        // Each earlier port is resolved again for the comparison; the list keeps the names as
        // given.
        for (const std::string& earlier : result_.options.ports) {
            if (SerialPort::deviceName(earlier) == device) {
                // The same text twice and two texts for one device get different messages.
                if (earlier == value) {
                    fail("port " + quoted(value) + " is given twice");
                } else {
                    fail("ports " + quoted(earlier) + " and " + quoted(value) +
                         " name the same device " + quoted(device));
                }
                return;
            }
        }
        result_.options.ports.push_back(value);
    }

    void setBaud(const std::string& display, const std::string& value) {
        // Only one to eight decimal digits reach parseBaud: a sign, a space, a point or a ninth
        // digit is refused here, so "115200.0" and "+9600" fail.
        bool digitsOnly = !value.empty() && value.size() <= maxBaudDigits;
        // The loop keeps running after a non-digit but cannot turn digitsOnly back on.
        for (const char c : value) {
            digitsOnly = digitsOnly && c >= '0' && c <= '9';
        }
        long baud = 0;
        std::string error;
        // parseBaud's own error text is not used; every refusal gets the same message.
        if (!digitsOnly || !parseBaud(value, baud, error)) {
            fail("option " + quoted(display) + ": baud rate " + quoted(value) +
                 " is not a positive whole number");
            return;
        }
        result_.options.baud = baud;
    }

    void setTimeout(const std::string& display, const std::string& value) {
        double seconds = 0;
        const char* first = value.data();
        const char* last = first + value.size();
        // from_chars reads no leading "+" and must use every character, so "+5" and "5s" fail. It
        // does read "inf" and "nan", which isfinite then refuses, and "1e1" is 10 seconds.
        const auto [end, error] = std::from_chars(first, last, seconds);
        if (value.empty() || error != std::errc() || end != last || !std::isfinite(seconds)) {
            fail("option " + quoted(display) + ": " + quoted(value) +
                 " is not a number of seconds");
        } else if (seconds < 0) {
            fail("option " + quoted(display) + ": " + quoted(value) +
                 " is negative; give 0 to wait for ever");
        } else if (seconds > maxTimeoutSeconds) {
            fail("option " + quoted(display) + ": " + quoted(value) +
                 " seconds is too long; give 0 to wait for ever");
        } else {
            result_.options.timeoutSeconds = seconds;
        }
    }

    // A whole number from low to high, decimal digits only.
    bool wholeNumber(const std::string& value, long low, long high, long& number) {
        const char* first = value.data();
        const char* last = first + value.size();
        const auto [end, error] = std::from_chars(first, last, number);
        // from_chars accepts a leading minus for long, so the sign checks refuse "-0" even where 0
        // would be in range. A value beyond long's range gives an error and is refused. Leading
        // zeros pass: "007" is 7.
        return !value.empty() && value[0] != '-' && value[0] != '+' && error == std::errc() &&
               end == last && number >= low && number <= high;
    }

    void setCount(const std::string& display, const std::string& value) {
        long number = 0;
        // The lower bound of 1 refuses "0" boards.
        if (!wholeNumber(value, 1, maxBoardCount, number)) {
            fail("option " + quoted(display) + ": " + quoted(value) +
                 " is not a number of boards from 1 to " + std::to_string(maxBoardCount));
            return;
        }
        // The number has passed the range check before it is narrowed. Giving a count turns on
        // --repeat, so "--count 20" alone runs a line.
        result_.options.count = static_cast<int>(number);
        result_.options.repeat = true;
    }

    void setReset(const std::string& display, const std::string& value) {
        ResetLine line = ResetLine::none;
        std::string error;
        // Empty means none in the settings file; on the command line it is a slip.
        if (value.empty() || !parseResetLine(value, line, error)) {
            fail("option " + quoted(display) + ": " + quoted(value) +
                 " is not a reset line; give dtr, rts or none");
            return;
        }
        // An explicit none is kept as a value, unlike leaving --reset out; parse() treats it as no
        // line when checking --next=silence.
        result_.options.reset = line;
    }

    void setResetMs(const std::string& display, const std::string& value) {
        std::chrono::milliseconds pulse{};
        std::string error;
        // An empty value is refused before parseResetPulse sees it; the message's upper bound
        // comes from longestResetPulse.
        if (value.empty() || !parseResetPulse(value, pulse, error)) {
            fail("option " + quoted(display) + ": " + quoted(value) +
                 " is not a number of milliseconds from 1 to " +
                 std::to_string(longestResetPulse.count()));
            return;
        }
        result_.options.resetMs = pulse;
    }

    void setResetSequence(const std::string& display, const std::string& value) {
        ResetSequence sequence;
        std::string cause;
        if (!parseResetSequence(value, sequence, cause)) {
            // The parser's cause is appended after the quoted value, so it reads as the rest of
            // one sentence.
            fail("option " + quoted(display) + ": " + quoted(value) + " " + cause);
            return;
        }
        result_.options.resetSequence = std::move(sequence);
    }

    void setNext(const std::string& display, const std::string& value) {
        // Only these two exact, lower-case words are accepted.
        if (value == "silence") {
            result_.options.next = NextBoard::silence;
        } else if (value == "enter") {
            result_.options.next = NextBoard::enter;
        } else {
            fail("option " + quoted(display) + ": " + quoted(value) +
                 " is not a way to wait for the next board; give silence or enter");
        }
    }

    void setLog(const std::string& display, const std::string& value) {
        // Only the name is checked here, not whether the file can be used.
        if (value.empty()) {
            fail("option " + quoted(display) + ": the log file name is empty");
        } else if (value.find('\0') != std::string::npos) {
            fail("option " + quoted(display) + ": the log file name contains a zero byte");
        } else {
            result_.options.logFile = value;
        }
    }

    void setSettings(const std::string& display, std::string value) {
        // One ".ini" ending is dropped, so "--settings bench.ini" and "--settings bench" name the
        // same settings; ".ini" alone becomes empty and is refused below.
        if (value.ends_with(".ini")) {
            value.resize(value.size() - 4);
        }
        if (value.empty()) {
            fail("option " + quoted(display) + ": the settings name is empty");
        } else if (value.find('\0') != std::string::npos) {
            fail("option " + quoted(display) + ": the settings name contains a zero byte");
        } else {
            result_.options.settingsName = value;
        }
    }

    // A text kept as typed for the serial numbers' rules (BoardNumbers.h), which name the
    // option when they refuse it; a zero byte or an empty text is refused here.
    void setText(const std::string& display, const std::string& value,
                 std::optional<std::string>& text) {
        if (value.empty()) {
            fail("option " + quoted(display) + ": the value is empty");
        } else if (value.find('\0') != std::string::npos) {
            fail("option " + quoted(display) + ": the value contains a zero byte");
        } else {
            text = value;
        }
    }

    // Options without a set helper take effect here. A flag pair writes one field, so the later of
    // "--verify --no-verify" wins. A repeated text, baud or timeout also keeps the last value,
    // while --port adds a port each time and --file refuses a second file.
    void apply(const OptionRule& rule, const std::string& display, const std::string& value) {
        CliOptions& o = result_.options;
        switch (rule.id) {
        case OptionId::port:
            setPort(display, value);
            break;
        case OptionId::baud:
            setBaud(display, value);
            break;
        case OptionId::file:
            // Set before setFile, so a later positional word reaches setFile's message naming both
            // files.
            fileFromOption_ = true;
            setFile(value, "option " + quoted(display));
            break;
        case OptionId::massErase:
        case OptionId::noMassErase:
            o.massErase = rule.id == OptionId::massErase;
            break;
        case OptionId::program:
        case OptionId::noProgram:
            o.program = rule.id == OptionId::program;
            break;
        case OptionId::verify:
        case OptionId::noVerify:
            o.verify = rule.id == OptionId::verify;
            break;
        case OptionId::join:
        case OptionId::noJoin:
            o.join = rule.id == OptionId::join;
            break;
        case OptionId::run:
            // --run has no opposite form: once given it stays on.
            o.run = true;
            break;
        case OptionId::settings:
            setSettings(display, value);
            break;
        case OptionId::timeout:
            setTimeout(display, value);
            break;
        case OptionId::quiet:
            o.quiet = true;
            break;
        case OptionId::repeat:
            o.repeat = true;
            break;
        case OptionId::count:
            setCount(display, value);
            break;
        case OptionId::reset:
            setReset(display, value);
            break;
        case OptionId::resetMs:
            setResetMs(display, value);
            break;
        case OptionId::resetInvert:
        case OptionId::noResetInvert:
            o.resetInvert = rule.id == OptionId::resetInvert;
            break;
        case OptionId::resetSequence:
            setResetSequence(display, value);
            break;
        case OptionId::next:
            setNext(display, value);
            break;
        case OptionId::json:
            o.json = true;
            break;
        case OptionId::log:
            setLog(display, value);
            break;
        case OptionId::serial:
            setText(display, value, o.serial.field);
            break;
        case OptionId::serialStore:
            setText(display, value, o.serial.store);
            break;
        case OptionId::serialFirst:
            setText(display, value, o.serial.first);
            break;
        case OptionId::serialLast:
            setText(display, value, o.serial.last);
            break;
        case OptionId::station:
            setText(display, value, o.serial.station);
            break;
        case OptionId::operatorName:
            setText(display, value, o.serial.operatorName);
            break;
        case OptionId::order:
            setText(display, value, o.serial.order);
            break;
        case OptionId::stats:
            setText(display, value, o.statsSource);
            break;
        case OptionId::serialStoreCreate:
            setText(display, value, o.storeToCreate);
            break;
        case OptionId::listPorts:
            // These end the parse at once and the checks after the loop are skipped, so "--help"
            // answers even beside options that conflict.
            result_.action = CliAction::listPorts;
            done_ = true;
            break;
        case OptionId::help:
            result_.action = CliAction::help;
            done_ = true;
            break;
        case OptionId::version:
            result_.action = CliAction::version;
            done_ = true;
            break;
        }
    }

    // A reference to the caller's words, not a copy.
    const std::vector<std::string>& args_;
    // The word being read; nextValue advances it past a value it takes.
    std::size_t index_ = 0;
    // Set by fail() or by help, version and list-ports; every loop checks it.
    bool done_ = false;
    // Whether the file came from -f or --file, which changes how positional() words its refusal of
    // a second file.
    bool fileFromOption_ = false;
    // Filled as the words are read and returned by value from parse().
    ParseResult result_;
};

} // namespace

// The Parser is a temporary that ends with this call, while the arguments it refers to are still
// alive.
ParseResult parseCommandLine(const std::vector<std::string>& arguments) {
    return Parser(arguments).parse();
}

// The usage text with the running platform's port forms, example port, interrupt statuses and
// whether serial numbers are offered.
std::string usageText(const std::string& programName) {
    return usageText(programName, platformHelpTerms());
}

// The text is assembled in one pass; terms fills in the platform's words. serialNumbers decides
// whether the serial-numbers section appears and which phrases the exit-status list adds for the
// store.
std::string usageText(const std::string& programName, const HelpTerms& terms) {
    const bool serials = terms.serialNumbers;
    std::string text =
        "Usage: " + programName +
        " [OPTION]... FILE\n"
        "  or:  " +
        programName +
        " --settings NAME [OPTION]...\n"
        "Program an Intel HEX file into the flash of one or more targets over serial\n"
        "lines, through the target's resident loader.\n"
        "\n"
        "  -p, --port DEV        serial port: " +
        terms.portForms +
        ";\n"
        "                        repeat it to program several boards at once\n"
        "  -b, --baud N          line speed in baud\n"
        "  -f, --file FILE       the Intel HEX file (also as the one argument)\n"
        "      --mass-erase      erase the whole flash first   (--no-mass-erase)\n"
        "      --program         erase and write the file      (--no-program)\n"
        "      --verify          have the target check it      (--no-verify)\n"
        "      --join            send bytes that follow each other in the file as\n"
        "                        commands of up to 128 bytes, within a page, and\n"
        "                        leave runs of 0xFF to the erase (--no-join; the\n"
        "                        default, one command per record)\n"
        "      --run             start the program after a successful download\n"
        "      --settings NAME   take the defaults from NAME.ini instead of sorbel.ini\n"
        "                        beside the program, and the file from its File=;\n"
        "                        options given here win\n"
        "      --timeout SEC     give up when the target has not identified itself\n"
        "                        after SEC seconds (default 60; 0 waits for ever)\n"
        "  -q, --quiet           print only errors and the final result\n"
        "\n"
        "Production line:\n"
        "      --repeat          board after board on each port; before each next board\n"
        "                        the file is checked again: changed, the line ends (4)\n"
        "      --next=silence|enter  how the next board is awaited: after 1 s of silence\n"
        "                        (the default without --reset; after 10 s of answers it\n"
        "                        says \"the board still answers; take it away, or use\n"
        "                        --next=enter\"), or when Enter is pressed at the prompt\n"
        "                        (the default and only value with --reset)\n"
        "      --count N         stop after N boards on each port (implies --repeat)\n"
        "      --reset LINE      reset each board through dtr or rts (default none)\n"
        "      --reset-ms MS     length of the reset pulse (default 50)\n"
        "      --reset-invert    for boards whose reset is wired the other way\n"
        "      --reset-sequence STEPS  reset each board with these steps instead, e.g.\n"
        "                        dtr=0,rts=1,wait=100,rts=0,wait=50,dtr=1 (1 asserts a\n"
        "                        line, 0 releases it; waits in ms, 10 s in all)\n"
        "      --json            standard output carries JSON Lines only (status,\n"
        "                        progress, message and result events; see the manual);\n"
        "                        a write it refuses ends the line like the log's (5)\n"
        "      --log FILE        append one JSON line per board to FILE, a regular file\n"
        "                        that is not the HEX file, the settings or where\n"
        "                        standard output or error goes (else status 2)\n"
        "\n";
    // With serial numbers, the --stats entry sits in this section and also names a store as a
    // source; without them, only the log-file form is described.
    if (serials) {
        text += "Serial numbers:\n"
                "      --serial ADDR[:FORMAT]  write each board's own number at ADDR (0x7f00 or\n"
                "                        32512); FORMAT le32 (default), be32, le16, be16 or\n"
                "                        ascii:N (N digits, zero-padded)\n"
                "      --serial-store STORE  where the numbers and the boards' records are kept:\n"
                "                        an SQLite file, or a postgresql:// URI for several\n"
                "                        stations; needed with --serial\n"
                "      --serial-store-create STORE  make the store (with --serial-first N and\n"
                "                        optionally --serial-last M) and exit; refused where a\n"
                "                        store already is. A line never makes one: it refuses\n"
                "                        a STORE that holds none (2)\n"
                "      --serial-first N  the store's first number, fixed when it is made; a\n"
                "                        line that gives it must give the store's\n"
                "      --serial-last N   the last number (likewise); the line ends early (6)\n"
                "                        after it\n"
                "      --station NAME    recorded with every board (default the host name)\n"
                "      --operator NAME   recorded with every board\n"
                "      --order TEXT      recorded with every board (a work order)\n"
                "      --stats SOURCE    print the figures of a line from a store or a --log file\n"
                "                        (with --json as one JSON object) and exit\n"
                "\n";
    } else {
        text += "      --stats SOURCE    print the figures of a line from a --log file (with\n"
                "                        --json as one JSON object) and exit\n"
                "\n";
    }
    // The entries common to both forms follow, then the example and the exit statuses, listed in
    // the order they are matched.
    text += "      --list-ports      list the serial ports present, one a line, and exit\n"
            "  -h, --help            show this help and exit\n"
            "  -V, --version         show the version and exit\n"
            "\n"
            "Example: " +
            programName + " -p " + terms.examplePort +
            " --run --count 20 --log bench.log fw.hex\n"
            "\n"
            "The file comes from the command line or from File= of the settings file named\n"
            "with --settings, never from a default; it is named on standard error at the\n"
            "start. Reset each board into its loader after the program says so. The\n"
            "loader's status lines go to standard output (prefixed with the port when there\n"
            "are several ports), messages to standard error, with a progress bar per port\n"
            "when standard error is a terminal. The settings file is only read, never\n"
            "written.\n"
            "\n"
            "Exit status, the first that matches:\n"
            "  128+N  signal N cut a board's job short (the board's result is\n"
            "     \"interrupted\"), or stopped a --count line (or a single download)\n"
            "     before its count: " +
            terms.interruptStatuses +
            ";\n"
            "     every port is stopped first. A --repeat line without --count stopped\n"
            "     while waiting for a board ends normally, with the boards' status.\n"
            "  4  the HEX file cannot be opened, is not a valid Intel HEX file, or changed\n"
            "     during a line\n"
            "  3  a port or connection failure: the port did not open, a read failed, the\n"
            "     line hung up, the target did not answer in time, the run command failed\n"
            "  1  a download or verify failed (\"Flash error.\")\n"
            "  5  a record was lost: a line of the --log file, or with --json a line of\n"
            "     standard output, could not be written" +
            (serials ? ", or the serial store was lost" : "") +
            ";\n"
            "     the line ends\n"
            "  6  the line ended early: end of input at the Enter prompt before --count" +
            (serials ? ",\n     or no serial number left\n" : "\n") +
            "  0  every board and port succeeded\n"
            "  2  the command line is wrong (found before any port opens): no file, a\n"
            "     settings file that is missing or has no [Sorbel] section, the same port\n"
            "     twice, a --log " +
            (serials ? "or a serial store " : "") +
            "that cannot be used, nothing to do\n"
            "     (mass erase, program and verify all off, without --run), ...\n"
            "With several ports the status comes after a table of the results. With\n"
            "--repeat each board gets a result line (\"PORT: board 7: ok, 4544 bytes, 2.9 s\")\n"
            "and the table counts the boards.\n";
    return text;
}

} // namespace sorbel::cli
