// Console windows for console programs that the shell starts shown
// (ShellExecuteExW with SW_SHOWNORMAL). The dialog layer gives such a child a
// console of its own:
//  - the Qt backend runs it on a pseudo-terminal and shows a window with its
//    output as it comes (carriage returns and backspaces rewrite the line, as
//    on a terminal) and an input line whose text is typed into the child;
//  - the headless backend passes the child through to this process's own
//    terminal when there is one, else gives it no input (a question the
//    child asks then fails instead of waiting) and keeps its output for
//    tests and the log.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/types.h"
#include "platform/ui/window.h"

namespace win {

// How a console program's standard streams are connected.
enum class ConsoleKind {
  kWindow,       // a pseudo-terminal, shown by a console window that takes typed input
  kPassThrough,  // this process's own standard streams
  kKept,         // no input; output and errors collected through a pipe
};

// What a console window can do to its child: type into its terminal, or
// hang the terminal up as closing a console does.
class ConsoleInput {
 public:
  virtual ~ConsoleInput() = default;
  virtual void Type(std::string_view bytes) = 0;
  virtual void HangUp() = 0;
};

// One child's console, alive from the start of the child until the backend
// lets it go.
class ConsoleSession {
 public:
  virtual ~ConsoleSession() = default;
  // Raw output of the child (kWindow and kKept), from the process's reader thread.
  virtual void Output(std::string_view bytes) = 0;
  // The child has ended with `exit_code`; called once, after the last Output.
  virtual void Ended(DWORD exit_code) = 0;
  // A wait for the child on the calling thread. A window that must stay
  // alive during the wait (on the GUI thread) runs its events here until
  // `done` says the child has ended or `milliseconds` have passed, and
  // returns true; false lets the caller wait in the ordinary way.
  virtual bool WaitHere(DWORD milliseconds, const std::function<bool()>& done) = 0;
};

struct ConsoleRequest {
  HWND owner;
  std::u16string program;
  std::vector<std::u16string> arguments;  // the child's arguments after the program
  std::u16string directory;                // empty: inherited
};

class ConsoleBackend {
 public:
  virtual ~ConsoleBackend() = default;
  // Decided before the child starts.
  virtual ConsoleKind Kind() = 0;
  virtual std::shared_ptr<ConsoleSession> Open(const ConsoleRequest& request, std::shared_ptr<ConsoleInput> input) = 0;
};

// The backend in use; by default the process-wide HeadlessConsoles.
void SetConsoleBackend(ConsoleBackend* backend);
ConsoleBackend& GetConsoleBackend();

// The headless backend. Every console is recorded with its output.
class HeadlessConsoles final : public ConsoleBackend {
 public:
  struct Record {
    ConsoleRequest request;
    ConsoleKind kind;
    std::string output;  // kKept: everything the child wrote to either stream
    bool ended = false;
    DWORD exitCode = 0;
  };

  // Pass-through when standard input and standard error are terminals,
  // unless turned off here (tests turn it off).
  void SetPassThrough(bool allowed);
  // No copy of a failed child's output on standard error.
  void SetQuiet(bool quiet);
  // The newest 64 consoles, oldest first.
  std::vector<Record> Sessions() const;
  void Clear();

  ConsoleKind Kind() override;
  std::shared_ptr<ConsoleSession> Open(const ConsoleRequest& request, std::shared_ptr<ConsoleInput> input) override;

 private:
  class Session;
  friend class Session;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Record>> records_;
  bool pass_through_ = true;
  bool quiet_ = false;
};

HeadlessConsoles& DefaultHeadlessConsoles();

// The screen of a console: the text a terminal would show for the bytes
// written to it. Printable characters overwrite at the cursor, carriage
// return goes to the start of the line, backspace one column back, line
// feed to the next line; escape sequences and other control characters are
// dropped. UTF-8 split between writes is joined. Old lines scroll away
// beyond `max_lines`.
class ConsoleScreen {
 public:
  explicit ConsoleScreen(size_t max_lines = 5000) : max_lines_(max_lines) {}
  void Feed(std::string_view bytes);
  std::u16string Text() const;  // lines joined with '\n'
  const std::vector<std::u16string>& Lines() const { return lines_; }

 private:
  void Put(char32_t c);
  std::vector<std::u16string> lines_{std::u16string()};
  size_t column_ = 0;
  size_t max_lines_;
  std::string pending_;  // an incomplete UTF-8 sequence
  enum class Escape { kNone, kStart, kCsi, kOsc } escape_ = Escape::kNone;
};

}  // namespace win
