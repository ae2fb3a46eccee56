/*
 * Reads lines from a descriptor one byte at a time, with echo optionally turned off, and
 * serializes everything written to standard error. The SIGINT/SIGTERM handler sets a flag and the
 * caller's cancel flag, and writes a byte into a nonblocking pipe whose read end every wait polls.
 * Because the pipe is never drained, once a signal has come every later wait ends at once.
 * g_progress and g_reading, kept under StderrLock, let a self-rewriting progress line live
 * alongside prompts: a pending read suppresses the progress line, and any message erases it first.
 */
#include "platform/ui/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

#include "platform/base/wstr.h"
#include "platform/system/memory.h"

namespace win {
namespace {

// volatile sig_atomic_t, so a write from the handler is seen by the polling loop.
volatile std::sig_atomic_t g_signal = 0;
std::atomic<std::int32_t>* g_raise = nullptr;
int g_wake[2] = {-1, -1};  // written by the signal handler, never drained

// Uses only write and an atomic store; errno is saved because write may change it under the code
// that was interrupted.
void OnSignal(int) {
  const int saved = errno;
  g_signal = 1;
  if (g_raise != nullptr) g_raise->store(1);
  if (g_wake[1] >= 0) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(g_wake[1], &byte, 1);
  }
  errno = saved;
}

bool g_progress = false;  // a progress line stands on the terminal, under the lock
// A counter, not a flag, because several threads may read lines at once.
int g_reading = 0;       // lines being read: no progress line meanwhile, under the lock

void WriteAll(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    // A write cut short by a signal is retried; on any other error or a zero-byte write, the rest
    // of the text is dropped.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void ClearLocked() {
  if (!g_progress) return;
  // Returns the cursor to column 0 and erases to the end of the line.
  WriteAll("\r\x1b[K");
  g_progress = false;
}

// Waits until `fd` can be read; false when a signal came first.
bool WaitReadable(int fd) {
  for (;;) {
    if (g_signal) return false;
    pollfd fds[2] = {{fd, POLLIN, 0}, {g_wake[0], POLLIN, 0}};
    // A timeout of -1 waits indefinitely; without a pipe, only `fd` is polled.
    const int n = ::poll(fds, g_wake[0] >= 0 ? 2 : 1, -1);
    if (n < 0 && errno == EINTR) continue;
    if (g_signal) return false;
    return true;  // readable, closed or in error: read() tells which
  }
}

}  // namespace

SecretLine::~SecretLine() { Clear(); }

void SecretLine::Clear() {
  SecureZeroMemory(bytes_, sizeof bytes_);
  size_ = 0;
}

std::u16string SecretLine::ToUtf16() const { return Utf8ToUtf16(view()); }

ReadResult ReadLine(int fd, std::string_view prompt, bool hidden, SecretLine* line) {
  line->Clear();
  {
    std::lock_guard lock(StderrLock());
    // Counted before clearing, so no progress line can reappear over the prompt.
    ++g_reading;
    ClearLocked();
    WriteAll(prompt);
  }
  termios saved{};
  // Echo is touched only when `fd` is a terminal whose attributes could be read; `saved` is put
  // back after the loop.
  const bool hide = hidden && ::isatty(fd) && ::tcgetattr(fd, &saved) == 0;
  if (hide) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(fd, TCSANOW, &quiet);
  }
  ReadResult result = ReadResult::kEnd;
  bool too_long = false;
  for (;;) {
    if (!WaitReadable(fd)) {
      result = ReadResult::kCancelled;
      break;
    }
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    // EAGAIN on a nonblocking descriptor goes back to poll instead of failing.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) {
      result = ReadResult::kError;
      break;
    }
    if (n == 0) {
      // End of input after some bytes still counts as a line without a newline.
      result = line->size_ > 0 ? ReadResult::kLine : ReadResult::kEnd;
      break;
    }
    if (c == '\n') {
      result = ReadResult::kLine;
      break;
    }
    // For 1030 bytes and a newline, the first 1024 are stored and the rest discarded; the result
    // becomes kEnd and the buffer is wiped below.
    if (line->size_ == SecretLine::kCapacity) {
      too_long = true;  // refused whole, but read to its end
      continue;
    }
    line->bytes_[line->size_++] = c;
  }
  if (hide) ::tcsetattr(fd, TCSANOW, &saved);
  {
    std::lock_guard lock(StderrLock());
    // With echo off, the user's Enter was not shown, so the newline is written here.
    if (hide) WriteAll("\n");
    --g_reading;
  }
  // Removes one trailing CR, so CRLF input yields the bare line.
  if (result == ReadResult::kLine && line->size_ > 0 && line->bytes_[line->size_ - 1] == '\r') {
    line->bytes_[--line->size_] = 0;
  }
  if (too_long && result == ReadResult::kLine) result = ReadResult::kEnd;
  if (result != ReadResult::kLine) line->Clear();
  return result;
}

bool InteractiveTerminal() { return ::isatty(STDIN_FILENO) && ::isatty(STDERR_FILENO); }

bool StderrIsTerminal() { return ::isatty(STDERR_FILENO); }

void InstallSignalHandlers(std::atomic<std::int32_t>* raise) {
  g_raise = raise;
  // The pipe is created only once; if that fails, both ends stay -1, so waits poll only `fd` and
  // the handler skips the write.
  if (g_wake[0] < 0 && ::pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) g_wake[0] = g_wake[1] = -1;
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocked read returns
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

bool SignalReceived() { return g_signal != 0; }

std::mutex& StderrLock() {
  static std::mutex lock;
  return lock;
}

void PrintError(std::string_view text) {
  std::lock_guard lock(StderrLock());
  ClearLocked();
  WriteAll(text);
}

void ShowProgressLine(std::string_view line) {
  std::lock_guard lock(StderrLock());
  // Skipped while a prompt is pending, so it cannot overwrite text being typed.
  if (g_reading > 0) return;
  WriteAll("\r");
  WriteAll(line);
  // Erases whatever a longer previous line left behind.
  WriteAll("\x1b[K");
  g_progress = true;
}

void ClearProgressLine() {
  std::lock_guard lock(StderrLock());
  ClearLocked();
}

}  // namespace win
