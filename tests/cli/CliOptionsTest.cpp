// The option parser as a table: what each command line yields, and what each bad one says.
#include "cli/CliOptions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sorbel::cli {
namespace {

using Args = std::vector<std::string>;

TEST(CliOptions, GoodCommandLines) {
    // Each row gives one command line and the result expected from it; unset optional fields are
    // written as "" or -1 so that a row can be compared with plain equality.
    struct Case {
        Args args;
        CliAction action;
        std::vector<std::string> ports;
        std::string file; // "" when unset
        std::string baud; // "" when unset
        int massErase;    // -1 unset, 0 off, 1 on
        // program and verify use the same -1/0/1 encoding as massErase.
        int program;
        int verify;
        bool run;
        bool quiet;
        // Rows without --timeout expect 60, the value left when no timeout is given; the
        // "--timeout", "0" row shows that zero is accepted.
        double timeout;
        // The "--settings lab.ini" row expects "lab", so the parser strips the .ini ending from
        // the name.
        std::string settings;
    };
    // Traced examples: "--verif" resolves to --verify and gives 1, "--mass" to --mass-erase and
    // gives 1, and "--help --bogus" yields help rather than an error, so a help request wins over
    // an unknown option that follows it.
    const std::vector<Case> cases = {
        {{}, CliAction::download, {}, "", "", -1, -1, -1, false, false, 60, ""},
        {{"a.hex"}, CliAction::download, {}, "a.hex", "", -1, -1, -1, false, false, 60, ""},
        {{"-p", "COM3", "-b", "115200", "-f", "x.hex"},
         CliAction::download,
         {"COM3"},
         "x.hex",
         "115200",
         -1,
         -1,
         -1,
         false,
         false,
         60,
         ""},
        {{"--port=/dev/ttyUSB0", "--baud=9600", "--file=y.hex"},
         CliAction::download,
         {"/dev/ttyUSB0"},
         "y.hex",
         "9600",
         -1,
         -1,
         -1,
         false,
         false,
         60,
         ""},
        // Bundled short options, a value glued to its letter, repeated ports.
        {{"-qpCOM1", "-p", "ttyACM0", "-b57600"},
         CliAction::download,
         {"COM1", "ttyACM0"},
         "",
         "57600",
         -1,
         -1,
         -1,
         false,
         true,
         60,
         ""},
        // Later switches override earlier ones.
        {{"--mass-erase", "--no-program", "--verify", "--no-mass-erase", "--run"},
         CliAction::download,
         {},
         "",
         "",
         0,
         0,
         1,
         true,
         false,
         60,
         ""},
        {{"--no-verify", "--program", "--timeout", "0"},
         CliAction::download,
         {},
         "",
         "",
         -1,
         1,
         0,
         false,
         false,
         0,
         ""},
        {{"--timeout=2.5", "--settings", "lab.ini", "f.hex"},
         CliAction::download,
         {},
         "f.hex",
         "",
         -1,
         -1,
         -1,
         false,
         false,
         2.5,
         "lab"},
        // Unique prefixes of long options, as getopt_long accepts them.
        {{"--verif", "--mass", "--tim=7", "--sett=base"},
         CliAction::download,
         {},
         "",
         "",
         1,
         -1,
         1,
         false,
         false,
         7,
         "base"},
        // After "--" a word that starts with a dash is the file.
        {{"--", "-odd.hex"},
         CliAction::download,
         {},
         "-odd.hex",
         "",
         -1,
         -1,
         -1,
         false,
         false,
         60,
         ""},
        {{"--help", "--bogus"}, CliAction::help, {}, "", "", -1, -1, -1, false, false, 60, ""},
        {{"-V"}, CliAction::version, {}, "", "", -1, -1, -1, false, false, 60, ""},
        {{"--list-ports"}, CliAction::listPorts, {}, "", "", -1, -1, -1, false, false, 60, ""},
        {{"--list"}, CliAction::listPorts, {}, "", "", -1, -1, -1, false, false, 60, ""},
    };
    for (const Case& c : cases) {
        // The arguments are joined in brackets so that empty words and spaces show in a failure
        // trace, e.g. {"-p", "COM3"} becomes " [-p] [COM3]".
        std::string joined;
        for (const auto& a : c.args) {
            joined += " [" + a + "]";
        }
        SCOPED_TRACE("arguments:" + joined);
        const ParseResult r = parseCommandLine(c.args);
        // ASSERT stops this case on a wrong action before its options are read, and r.error shows
        // why the parse went another way.
        ASSERT_EQ(r.action, c.action) << r.error;
        // For help, version and listPorts rows only the action is compared; their remaining
        // columns are never checked.
        if (c.action != CliAction::download) {
            continue;
        }
        const CliOptions& o = r.options;
        EXPECT_EQ(o.ports, c.ports);
        EXPECT_EQ(o.file.value_or(""), c.file);
        // Baud is compared as text through std::to_string, so "115200" must parse to the integer
        // 115200, and an unset baud becomes "".
        EXPECT_EQ(o.baud ? std::to_string(*o.baud) : "", c.baud);
        // The lambda maps an optional<bool> to -1, 0 or 1 for comparison with the table; in the
        // row "--mass-erase ... --no-mass-erase", the later switch leaves false, which gives 0.
        const auto tri = [](const std::optional<bool>& v) { return v ? (*v ? 1 : 0) : -1; };
        EXPECT_EQ(tri(o.massErase), c.massErase);
        EXPECT_EQ(tri(o.program), c.program);
        EXPECT_EQ(tri(o.verify), c.verify);
        EXPECT_EQ(o.run, c.run);
        EXPECT_EQ(o.quiet, c.quiet);
        // The double comparison allows for rounding when "2.5" is parsed.
        EXPECT_DOUBLE_EQ(o.timeoutSeconds, c.timeout);
        EXPECT_EQ(o.settingsName.value_or(""), c.settings);
    }
}

// Each bad line must give usageError with a message that contains every listed fragment, whatever
// their order.
TEST(CliOptions, BadCommandLinesNameTheOptionAndTheCause) {
    struct Case {
        Args args;
        // An empty list means the line must be accepted; the port holding an escape byte relies on
        // this.
        std::vector<std::string> inMessage;
    };
    const std::vector<Case> cases = {
        {{"--bogus"}, {"unrecognized option", "'--bogus'"}},
        {{"-x"}, {"invalid option", "'-x'"}},
        {{"--p", "X"}, {"ambiguous", "--port", "--program"}},
        {{"--no-"}, {"ambiguous"}},
        {{"-p"}, {"'-p'", "requires an argument"}},
        {{"--port"}, {"'--port'", "requires an argument"}},
        {{"-p", "-q"}, {"'-p'", "requires an argument", "'-q'"}},
        {{"--port="}, {"'--port'", "port name is empty"}},
        {{"--verify=yes"}, {"'--verify'", "doesn't allow an argument"}},
        {{"-b", "fast"}, {"'-b'", "'fast'", "not a positive whole number"}},
        {{"--baud=0"}, {"'0'", "not a positive whole number"}},
        {{"--baud=-9600"}, {"'-9600'", "not a positive whole number"}},
        {{"--baud=96OO"}, {"'96OO'"}},
        {{"--baud=123456789012"}, {"not a positive whole number"}},
        {{"--timeout=-1"}, {"'-1'", "negative", "0 to wait for ever"}},
        {{"--timeout=soon"}, {"'soon'", "not a number of seconds"}},
        {{"--timeout=nan"}, {"not a number of seconds"}},
        {{"--timeout=inf"}, {"not a number of seconds"}},
        {{"--timeout=1e99"}, {"too long"}},
        {{"--timeout="}, {"not a number of seconds"}},
        {{"a.hex", "b.hex"}, {"unexpected argument 'b.hex'", "only one HEX file"}},
        {{"-f", "a.hex", "b.hex"}, {"given twice", "'a.hex'", "'b.hex'"}},
        {{"-f", "a.hex", "--file", "b.hex"}, {"given twice"}},
        {{""}, {"HEX file name is empty"}},
        {{"-p", "COM1", "-p", "COM1"}, {"port 'COM1' is given twice"}},
        {{"-p", "COM2", "-p", "/dev/ttyS1"}, {"'COM2'", "'/dev/ttyS1'", "same device"}},
        {{"--settings="}, {"settings name is empty"}},
        {{"--settings=.ini"}, {"settings name is empty"}},
        {{"-p", std::string("CO\x1bM1")}, {}}, // accepted: the port reports it
        {{"--port", std::string("A\0B", 3)}, {"zero byte"}},
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const auto& a : c.args) {
            joined += " [" + a + "]";
        }
        SCOPED_TRACE("arguments:" + joined);
        const ParseResult r = parseCommandLine(c.args);
        if (c.inMessage.empty()) {
            EXPECT_EQ(r.action, CliAction::download);
            continue;
        }
        // ASSERT stops the case here, because the fragment checks below only make sense on an
        // error message.
        ASSERT_EQ(r.action, CliAction::usageError);
        for (const std::string& part : c.inMessage) {
            // This is a plain substring search, so neither the order of the fragments nor any
            // other wording is checked.
            EXPECT_NE(r.error.find(part), std::string::npos)
                << "message: " << r.error << "\nmissing: " << part;
        }
        // One line, no raw control characters.
        for (const char ch : r.error) {
            // The cast to unsigned char lets bytes of 0x80 and above pass, where a signed char
            // would make them negative and fail.
            EXPECT_GE(static_cast<unsigned char>(ch), 0x20) << r.error;
        }
    }
}

// The help text must name every option and each exit status from 0 to 6.
TEST(CliOptions, HelpNamesEveryOptionAndExitStatus) {
    const std::string text = usageText("sorbel-cli");
    // Statuses are matched as "  N " with spaces on both sides, so that a digit inside other text
    // is less likely to match; "--serial " keeps its trailing space to tell it apart from
    // --serial-store and its siblings.
    for (const char* part :
         {"--port",         "--baud",        "--file",    "--mass-erase", "--no-mass-erase",
          "--program",      "--no-program",  "--verify",  "--no-verify",  "--run",
          "--settings",     "--timeout",     "--quiet",   "--list-ports", "--help",
          "--version",      "  0 ",          "  1 ",      "  2 ",         "  3 ",
          "  4 ",           "  5 ",          "  6 ",      "--serial ",    "--serial-store",
          "--serial-first", "--serial-last", "--station", "--operator",   "--order",
          "--stats",        "--join",        "--no-join"}) {
        EXPECT_NE(text.find(part), std::string::npos) << part;
    }
}

// A build without the serial store lists none of its options, and each platform's terms
// (ports, the example, the stops) are the ones shown.
TEST(CliOptions, HelpShowsOnlyThePlatformsTermsAndTheOptionsTheBuildHas) {
    // Windows terms with the last argument false; the checks below show that no serial-store
    // option or wording is then printed.
    const HelpTerms windows{"COM3, com12, \\\\.\\COM12", "COM3",
                            "130 Ctrl-C, Ctrl-Break or the console window closed", false};
    const std::string text = usageText("sorbel-cli", windows);
    // Statuses 5 and 6 and --stats must still appear, so they do not depend on the serial store.
    for (const char* part : {"serial port: COM3, com12, \\\\.\\COM12;", "sorbel-cli -p COM3 --run",
                             "Ctrl-Break", "--stats", "--list-ports", "  5 ", "  6 "}) {
        EXPECT_NE(text.find(part), std::string::npos) << part;
    }
    // None of the other platform's terms (device paths, signal names) may appear once Windows
    // terms are given.
    for (const char* part : {"/dev/", "SIGTERM", "SIGHUP", "--serial", "--station", "--operator",
                             "--order", "serial store", "serial number"}) {
        EXPECT_EQ(text.find(part), std::string::npos) << part;
    }
    // The one-argument overload must equal the running platform's terms, so the first help test
    // checks those terms.
    EXPECT_EQ(usageText("sorbel-cli"), usageText("sorbel-cli", platformHelpTerms()));
}

} // namespace
} // namespace sorbel::cli
