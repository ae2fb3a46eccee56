// The progress line of `vanuvanu` and the thread that watches the job: it
// reads the window's two bars (position and colour) and `busy`, rewrites one
// line on standard error when that is a terminal, and keeps the cancel flag
// raised after Ctrl-C or SIGTERM.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "cli/options.h"

namespace vanu::cli {

// "encrypt  42%  512.3 MB/s  0:07 left"; a negative percent gives the phase
// and the time it has taken so far ("pack  0:12").
std::string FormatProgress(const std::string& phase, int percent, double bytes_per_second, double seconds_left,
                           double elapsed_seconds);

class JobMonitor {
 public:
  // `archiver_shown`: the archiver writes its own progress to the terminal,
  // so the line stays away while it runs.
  JobMonitor(Command command, bool folder_input, bool show, bool archiver_shown);
  ~JobMonitor();
  void Start();
  // Stops the thread and clears the line.
  void Stop();

 private:
  void Run();
  void Tick();

  const Command command_;
  const bool folder_input_;
  const bool show_;
  const bool archiver_shown_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;  // under mutex_
  std::thread thread_;

  using Clock = std::chrono::steady_clock;
  Clock::time_point started_ = Clock::now();
  Clock::time_point last_render_{};
  bool seen_busy_ = false;
  bool engine_done_ = false;  // the bars went back to 0 after the engine
  std::string phase_;
  Clock::time_point phase_start_{};
  int phase_start_percent_ = 0;
  int last_percent_ = 0;
  double total_bytes_ = 0;
};

}  // namespace vanu::cli
