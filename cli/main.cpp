// vanuvanu: the command-line front end of VanuVanu. It runs the program's
// own operations through its main window on the headless backend.
#include <cstdio>
#include <string>
#include <vector>

#include "cli/front_end.h"
#include "cli/options.h"

int main(int argc, char** argv) {
  using namespace vanu::cli;
  std::vector<std::string> args(argv + 1, argv + argc);
  Options options;
  if (const std::string error = ParseArguments(args, &options); !error.empty()) {
    std::fprintf(stderr, "vanuvanu: %s\nTry 'vanuvanu --help'.\n", error.c_str());
    return kExitUsage;
  }
  if (options.help) {
    std::fputs(HelpText().c_str(), stdout);
    return kExitSuccess;
  }
  if (options.version) {
    std::printf("vanuvanu %s\n", kVersion);
    return kExitSuccess;
  }
  return RunCommand(options);
}
