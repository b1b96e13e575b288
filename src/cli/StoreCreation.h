// StoreCreation: sorbel-cli --serial-store-create STORE --serial-first N [--serial-last M],
// the one act that makes a serial store.
//
//  createStore(options, out, err): makes the store; 0, or 2 with the fault on err
#pragma once

#include "cli/CliOptions.h"

#include <cstdio>

namespace sorbel::cli {

// Makes the store options.storeToCreate with the numbers from options.serial.first (to
// options.serial.last, when given) and says so on out: "serial store NAME made: numbers from
// N to M"; returns 0. A store that cannot be made (it is there already, a number its rule
// refuses, no store client in this build) is named on err without the --help hint; returns 2.
// Controlling thread; blocks on the store.
int createStore(const CliOptions& options, std::FILE* out, std::FILE* err);

} // namespace sorbel::cli
