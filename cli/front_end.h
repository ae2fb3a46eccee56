// `vanuvanu`'s run of one command: the program's own start-up, the main
// window on the headless backend with its controls set from the arguments,
// Encrypt or Decrypt clicked, the dialogs answered, the job waited for, and
// the program's own shutdown. `info` reads the header itself.
#pragma once

#include "cli/options.h"

namespace vanu::cli {

// Runs a parsed command (not --help or --version); returns the exit code.
int RunCommand(const Options& options);

}  // namespace vanu::cli
