// The message box of `vanuvanu`: every box is printed on standard error as
// "vanuvanu: " + its text, questions are asked on the terminal (or answered
// by --yes, or No without a terminal), and the numbered messages shown
// decide the exit code.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/ui/msgbox.h"

namespace vanu::cli {

struct BoxPolicy {
  bool quiet = false;     // information boxes are not printed
  bool yes = false;       // questions are answered Yes
  bool terminal = false;  // questions are asked on standard input
};

class CliMessageBoxes final : public win::MessageBoxBackend {
 public:
  explicit CliMessageBoxes(BoxPolicy policy);
  int Show(const win::MessageBoxRequest& request) override;

  // The message ids recognised among the boxes shown so far.
  std::set<unsigned> Shown() const;

 private:
  BoxPolicy policy_;
  std::vector<std::pair<std::u16string, unsigned>> texts_;  // the table in the interface language
  mutable std::mutex mutex_;
  std::set<unsigned> shown_;
};

// The exit code for the messages a run has shown. `signalled`: Ctrl-C or
// SIGTERM came.
int ExitCodeFor(const std::set<unsigned>& shown, bool signalled);

// Asks a yes/no question on the terminal (answers y or n); No at the end of
// the input or on a signal.
bool AskYesNo(const std::string& question);

}  // namespace vanu::cli
