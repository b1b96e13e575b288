// A serial store made from the command line.
#include "cli/StoreCreation.h"

#include "cli/CliApp.h"
#include "cli/Console.h"
#include "store/BoardNumbers.h"

#include <string>

namespace sorbel::cli {

// Dereferences storeToCreate and serial.first without a check, so both must have been given.
int createStore(const CliOptions& options, std::FILE* out, std::FILE* err) {
    store::NumberTexts texts;
    texts.store = {*options.storeToCreate, "--serial-store-create"};
    texts.first = {*options.serial.first, "--serial-first"};
    // Without --serial-last the sequence has no upper bound and the message leaves out "to M".
    if (options.serial.last)
        texts.last = {*options.serial.last, "--serial-last"};
    std::string error;
    const auto made = store::createNumberStore(texts, error);
    if (!made) {
        // serialsUnavailable is shown as it stands; other faults get the "serial store: " prefix.
        say(err, error == store::serialsUnavailable ? error : "serial store: " + error);
        return exitUsage;
    }
    const store::Sequence& sequence = made->sequence();
    // For example, first 100 and last 199 give "serial store NAME made: numbers from 100 to 199".
    // The newline is added after escaping, so it stays a real line break.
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

} // namespace sorbel::cli
