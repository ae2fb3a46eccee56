/*
 * Draws the one-line progress display of `vanuvanu` from a background thread that polls the job's
 * state. Start launches the thread. It wakes every 50 ms, raises the cancel flag again after a
 * signal and, when the line is shown, calls Tick; Stop, also run by the destructor, ends the
 * thread and clears the line. Tick works out the phase from `busy`, the main bar's position and
 * colour, and the command, and FormatProgress turns it into text. The rate and time left come from
 * the input's size and how far the bar has moved since the phase began.
 */
#include "cli/progress.h"

#include <cmath>
#include <cstdio>
#include <filesystem>

#include "platform/ui/terminal.h"
#include "core/job_state.h"
#include "platform/base/wstr.h"
#include "platform/ui/window.h"

namespace vanu::cli {

using win::ClearProgressLine;
using win::ShowProgressLine;
using win::SignalReceived;

namespace {

constexpr win::COLORREF kVerifyColour = 0xCCFF33;
constexpr double kHeaderBytes = 4096;

// Formats seconds as m:ss, or as h:mm:ss from an hour up: 75 gives "1:15" and 3725 gives
// "1:02:05". NaN, infinite or negative input shows as 0:00.
std::string Clock(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
  const long s = std::lround(seconds);
  char text[32];
  if (s >= 3600) {
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, (s / 60) % 60, s % 60);
  } else {
    std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
  }
  return text;
}

// Gives 0 when the size cannot be read, so a missing input gives a zero total and no rate.
double FileSize(const win::WCHAR* path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(win::Utf16ToUtf8(path), error);
  return error ? 0 : static_cast<double>(size);
}

}  // namespace

// A negative percent gives phase and elapsed time, a rate of 0 or less gives phase and percent,
// and anything else also gives MB/s (1e6 bytes) and time left; the phase is left-aligned in 7
// columns.
std::string FormatProgress(const std::string& phase, int percent, double bytes_per_second, double seconds_left,
                           double elapsed_seconds) {
  char text[128];
  if (percent < 0) {
    std::snprintf(text, sizeof text, "%-7s %s", phase.c_str(), Clock(elapsed_seconds).c_str());
    return text;
  }
  if (bytes_per_second <= 0) {
    std::snprintf(text, sizeof text, "%-7s %3d%%", phase.c_str(), percent);
    return text;
  }
  std::snprintf(text, sizeof text, "%-7s %3d%%  %.1f MB/s  %s left", phase.c_str(), percent,
                bytes_per_second / 1e6, Clock(seconds_left).c_str());
  return text;
}

JobMonitor::JobMonitor(Command command, bool folder_input, bool show, bool archiver_shown)
    : command_(command), folder_input_(folder_input), show_(show), archiver_shown_(archiver_shown) {}

JobMonitor::~JobMonitor() { Stop(); }

void JobMonitor::Start() {
  started_ = Clock::now();
  thread_ = std::thread([this] { Run(); });
}

void JobMonitor::Stop() {
  {
    std::lock_guard lock(mutex_);
    // stop_ is set under the mutex so Run cannot miss it between its check and its wait.
    stop_ = true;
  }
  wake_.notify_all();
  // The joinable check lets Stop run twice, once directly and once from the destructor.
  if (thread_.joinable()) thread_.join();
  if (show_) ClearProgressLine();
}

void JobMonitor::Run() {
  // The lock is held while Tick runs and released only inside wait_for, so Stop's write of stop_
  // waits for a running tick to finish.
  std::unique_lock lock(mutex_);
  while (!stop_) {
    // A job clears the cancel flag when it starts: raise it again.
    if (SignalReceived()) g_job.cancelRequested = 1;
    if (show_) Tick();
    wake_.wait_for(lock, std::chrono::milliseconds(50), [this] { return stop_; });
  }
}

void JobMonitor::Tick() {
  const auto now = Clock::now();
  // Redraws at most every 200 ms although Run wakes every 50 ms.
  if (now - last_render_ < std::chrono::milliseconds(200)) return;
  const bool busy = g_job.busy != 0;
  std::string phase;
  int percent = -1;
  if (!busy) {
    if (seen_busy_) return;  // the job has ended; its message follows
    // An encrypted folder is checked and packed before the job starts.
    if (command_ != Command::kEncrypt || !folder_input_ || now - started_ < std::chrono::seconds(1)) return;
    phase = "pack";
  } else {
    win::HWND bar = g_job.progressMain;
    const int position = bar != nullptr ? static_cast<int>(win::SendMessageW(bar, win::PBM_GETPOS, 0, 0)) : 0;
    const auto colour =
        bar != nullptr ? static_cast<win::COLORREF>(win::SendMessageW(bar, win::PBM_GETBARCOLOR, 0, 0)) : 0;
    if (!seen_busy_) {
      seen_busy_ = true;
      const bool encrypting = command_ == Command::kEncrypt;
      // Measured once, on the first busy tick. Decrypt and verify read a file with the header in
      // front, so its 4096 bytes are taken off: a 10,004,096-byte input gives 10,000,000.
      total_bytes_ = encrypting ? FileSize(g_job.inputPath) : FileSize(g_job.inputPath) - kHeaderBytes;
      if (total_bytes_ < 0) total_bytes_ = 0;
    }
    // A fall from a positive position to 0 (ProgressReset) marks the engine as finished; any later
    // rise means it runs again.
    if (position == 0 && last_percent_ > 0) engine_done_ = true;
    if (position > 0) engine_done_ = false;
    last_percent_ = position;
    if (engine_done_) {
      // The bars are reset before a folder's archive is unpacked or tested;
      // a file's job is about to show its result.
      if (!g_job.isFolder) return;
      phase = command_ == Command::kDecrypt ? "unpack" : "test";
    } else if (colour == kVerifyColour || command_ == Command::kVerify) {
      phase = "verify";
      percent = position;
    } else {
      phase = command_ == Command::kEncrypt ? "encrypt" : "decrypt";
      percent = position;
    }
  }
  // While the archiver writes its own output, the line is cleared and phase_ emptied, so the next
  // phase shown starts its clock afresh.
  if (archiver_shown_ && (phase == "pack" || phase == "unpack" || phase == "test")) {
    ClearProgressLine();
    phase_.clear();
    return;
  }
  if (phase != phase_) {
    phase_ = phase;
    phase_start_ = now;
    phase_start_percent_ = percent < 0 ? 0 : percent;
  }
  const double elapsed = std::chrono::duration<double>(now - phase_start_).count();
  double rate = 0;
  double left = 0;
  // Example: a phase begun at 10% is at 40% after 3 s, with 1e9 total bytes: rate = 0.30 × 1e9 / 3
  // = 1e8 B/s (100 MB/s), left = 0.60 × 1e9 / 1e8 = 6 s. No rate appears in a phase's first 0.2 s
  // or before its bar moves.
  if (percent >= 0 && elapsed > 0.2 && percent > phase_start_percent_) {
    rate = (percent - phase_start_percent_) / 100.0 * total_bytes_ / elapsed;
    if (rate > 0) left = (100 - percent) / 100.0 * total_bytes_ / rate;
  }
  last_render_ = now;
  ShowProgressLine(FormatProgress(phase, percent, rate, left, elapsed));
}

}  // namespace vanu::cli
