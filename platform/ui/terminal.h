// A command-line front end's terminal: lines read from the terminal (echo
// off for secrets) or from a file descriptor, Ctrl-C and SIGTERM, and one
// lock for everything written to standard error (messages, prompts and a
// progress line that rewrites itself).
#pragma once

#include <cstddef>
#include <cstdint>
#include <atomic>
#include <mutex>
#include <string>
#include <string_view>

namespace win {

enum class ReadResult {
  kLine,       // a line (its end or the end of input after some bytes)
  kEnd,        // end of input, or a line too long for the buffer
  kCancelled,  // a signal came
  kError,
};

class SecretLine;
ReadResult ReadLine(int fd, std::string_view prompt, bool hidden, SecretLine* line);

// One line of at most kCapacity bytes, wiped when it goes.
class SecretLine {
 public:
  static constexpr size_t kCapacity = 1024;
  SecretLine() = default;
  ~SecretLine();
  SecretLine(const SecretLine&) = delete;
  SecretLine& operator=(const SecretLine&) = delete;

  std::string_view view() const { return {bytes_, size_}; }
  std::u16string ToUtf16() const;  // the caller wipes the copy
  void Clear();

 private:
  friend ReadResult ReadLine(int, std::string_view, bool, SecretLine*);
  char bytes_[kCapacity] = {};
  size_t size_ = 0;
};

// Reads one line from `fd` a byte at a time, so nothing past the line is
// consumed. A non-empty `prompt` is printed on standard error first; with
// `hidden` and a terminal on `fd`, the echo is off while it is typed. A
// signal (see InstallSignalHandlers) ends the wait.
ReadResult ReadLine(int fd, std::string_view prompt, bool hidden, SecretLine* line);

// Whether standard input and standard error are a terminal (questions and
// prompts), and whether standard error is one (progress).
bool InteractiveTerminal();
bool StderrIsTerminal();

// Ctrl-C and SIGTERM: each sets `raise` to 1 (a job's cancel flag) and wakes
// every ReadLine for good.
void InstallSignalHandlers(std::atomic<std::int32_t>* raise);
bool SignalReceived();

// Held while writing to standard error, so the progress line and the
// messages do not mix.
std::mutex& StderrLock();
// Writes `text` under the lock, first clearing a progress line that stands
// on the terminal.
void PrintError(std::string_view text);
// The progress line: written and remembered, or cleared.
void ShowProgressLine(std::string_view line);
void ClearProgressLine();

}  // namespace win
