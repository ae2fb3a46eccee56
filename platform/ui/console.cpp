/*
 * Holds the console layer's replaceable backend, plus a headless backend and a screen model. Until
 * SetConsoleBackend installs another backend, GetConsoleBackend falls back to the default headless
 * set. That set records each child's request and output, and prints a kept child's output to
 * stderr when it exits non-zero. The screen decodes UTF-8 across Feed calls by holding a partial
 * sequence in pending_. It hands each UTF-16 unit to Put, which drops escape sequences and control
 * characters and keeps at most max_lines_ lines.
 */
#include "platform/ui/console.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "platform/base/wstr.h"

namespace win {
namespace {

// A null pointer here means the default headless set.
std::atomic<ConsoleBackend*> g_console_backend{nullptr};
constexpr size_t kKeptSessions = 64;

}  // namespace

void SetConsoleBackend(ConsoleBackend* backend) { g_console_backend.store(backend); }

ConsoleBackend& GetConsoleBackend() {
  ConsoleBackend* b = g_console_backend.load();
  return b != nullptr ? *b : DefaultHeadlessConsoles();
}

// ------------------------------------------------------------ headless

class HeadlessConsoles::Session final : public ConsoleSession {
 public:
  Session(HeadlessConsoles& owner, std::shared_ptr<Record> record) : owner_(owner), record_(std::move(record)) {}

  void Output(std::string_view bytes) override {
    std::lock_guard lock(owner_.mutex_);
    record_->output.append(bytes);
  }
  void Ended(DWORD exit_code) override {
    bool log = false;
    std::string output;
    {
      std::lock_guard lock(owner_.mutex_);
      record_->ended = true;
      record_->exitCode = exit_code;
      // The output is copied under the lock so that printing happens outside it.
      log = exit_code != 0 && !owner_.quiet_ && record_->kind == ConsoleKind::kKept;
      if (log) output = record_->output;
    }
    // The log: a failed child's own words, so that its report is not lost.
    if (log) {
      std::fprintf(stderr, "[%s exit code %u]\n%s\n", Utf16ToUtf8(record_->request.program).c_str(), exit_code,
                   output.c_str());
    }
  }
  bool WaitHere(DWORD, const std::function<bool()>&) override { return false; }

 private:
  HeadlessConsoles& owner_;
  std::shared_ptr<Record> record_;
};

void HeadlessConsoles::SetPassThrough(bool allowed) {
  std::lock_guard lock(mutex_);
  pass_through_ = allowed;
}

void HeadlessConsoles::SetQuiet(bool quiet) {
  std::lock_guard lock(mutex_);
  quiet_ = quiet;
}

// Records are copied under the lock, so callers get a snapshot that later output does not change.
std::vector<HeadlessConsoles::Record> HeadlessConsoles::Sessions() const {
  std::lock_guard lock(mutex_);
  std::vector<Record> out;
  for (const auto& r : records_) out.push_back(*r);
  return out;
}

void HeadlessConsoles::Clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

ConsoleKind HeadlessConsoles::Kind() {
  bool allowed;
  {
    std::lock_guard lock(mutex_);
    allowed = pass_through_;
  }
  // Pass-through needs permission and terminals on both stdin and stderr; otherwise output is
  // kept.
  return allowed && ::isatty(STDIN_FILENO) && ::isatty(STDERR_FILENO) ? ConsoleKind::kPassThrough
                                                                     : ConsoleKind::kKept;
}

std::shared_ptr<ConsoleSession> HeadlessConsoles::Open(const ConsoleRequest& request,
                                                       std::shared_ptr<ConsoleInput> /*input*/) {
  auto record = std::make_shared<Record>();
  record->request = request;
  // Kind is taken before mutex_ is locked below, because Kind locks mutex_ itself.
  record->kind = Kind();
  {
    std::lock_guard lock(mutex_);
    records_.push_back(record);
    // A long-running front end starts many children: keep the newest.
    if (records_.size() > kKeptSessions) records_.erase(records_.begin());
  }
  // The session refers to its owner, so the owner must outlive it; the default set is a
  // function-local static.
  return std::make_shared<Session>(*this, std::move(record));
}

HeadlessConsoles& DefaultHeadlessConsoles() {
  static HeadlessConsoles consoles;
  return consoles;
}

// ------------------------------------------------------------ screen

void ConsoleScreen::Feed(std::string_view bytes) {
  for (const char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    if (!pending_.empty()) {
      if ((b & 0xC0) == 0x80) {
        pending_.push_back(ch);
        const auto lead = static_cast<unsigned char>(pending_[0]);
        // The needed length comes from the lead byte. For example, C3 A9 needs 2 bytes and gives
        // one unit, while E2 82 AC needs 3.
        const size_t need = lead >= 0xF0 ? 4 : (lead >= 0xE0 ? 3 : 2);
        if (pending_.size() < need) continue;
        const std::u16string units = Utf8ToUtf16(pending_);
        pending_.clear();
        for (char16_t u : units) Put(u);
        continue;
      }
      // A broken sequence: show what the conversion makes of it.
      const std::u16string units = Utf8ToUtf16(pending_);
      pending_.clear();
      for (char16_t u : units) Put(u);
    }
    // C2 to F4 are the lead bytes held. C0, C1, F5 and above, and stray continuation bytes are
    // each converted alone.
    if (b >= 0xC2 && b <= 0xF4) {
      pending_.push_back(ch);
      continue;
    }
    if (b >= 0x80) {
      for (char16_t u : Utf8ToUtf16(std::string_view(&ch, 1))) Put(u);
      continue;
    }
    Put(b);
  }
}

void ConsoleScreen::Put(char32_t c) {
  switch (escape_) {
    case Escape::kStart:
      // After ESC, '[' starts a CSI that ends at a byte from 0x40 to 0x7E, as in ESC [ 3 1 m. ']'
      // starts an OSC ending at BEL or ESC. Any other character ends the escape and is itself
      // dropped.
      escape_ = c == U'[' ? Escape::kCsi : (c == U']' ? Escape::kOsc : Escape::kNone);
      return;
    case Escape::kCsi:
      if (c >= 0x40 && c <= 0x7E) escape_ = Escape::kNone;
      return;
    case Escape::kOsc:
      if (c == 0x07 || c == 0x1B) escape_ = Escape::kNone;
      return;
    case Escape::kNone:
      break;
  }
  switch (c) {
    case 0x1B:
      escape_ = Escape::kStart;
      return;
    // Text after a carriage return overwrites the line from its start.
    case U'\r':
      column_ = 0;
      return;
    case U'\b':
      if (column_ > 0) --column_;
      return;
    case U'\n':
      lines_.emplace_back();
      column_ = 0;
      // The oldest lines are removed so that at most max_lines_ remain.
      if (lines_.size() > max_lines_) lines_.erase(lines_.begin(), lines_.begin() + (lines_.size() - max_lines_));
      return;
    case U'\t': {
      // A tab moves to the next multiple of 8 by writing spaces: column 3 goes to 8, and column 8
      // goes to 16.
      const size_t next = (column_ / 8 + 1) * 8;
      while (column_ < next) Put(U' ');
      return;
    }
    default:
      // Remaining control characters and DEL take no column.
      if (c < 0x20 || c == 0x7F) return;
      break;
  }
  std::u16string& line = lines_.back();
  // The unit overwrites within the line and appends at its end. Each UTF-16 unit takes one column,
  // so a surrogate pair takes two.
  if (line.size() < column_) line.resize(column_, u' ');
  if (column_ < line.size()) {
    line[column_] = static_cast<char16_t>(c);
  } else {
    line.push_back(static_cast<char16_t>(c));
  }
  ++column_;
}

// Lines are joined with '\n', with none after the last.
std::u16string ConsoleScreen::Text() const {
  std::u16string out;
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (i > 0) out.push_back(u'\n');
    out += lines_[i];
  }
  return out;
}

}  // namespace win
