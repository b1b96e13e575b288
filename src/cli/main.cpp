// sorbel-cli: the command-line twin of the desktop program.
#include "cli/CliApp.h"
#include "cli/ConsoleIo.h"
#include "cli/Interrupts.h"

#include <string>
#include <vector>

int main(int argc, char** argv) {
    // Before anything opens a descriptor.
    sorbel::cli::ensureStandardStreams();
    const std::vector<std::string> arguments = sorbel::cli::commandLineArguments(argc, argv);
    sorbel::cli::prepareConsole();
    sorbel::cli::installInterruptHandlers();
    return sorbel::cli::runCli(arguments, stdout, stderr);
}
