/*
 * Counts the entries of /proc/self directories to get open descriptors and threads, and polls the
 * thread count until it settles.
 */
#include "support/process_counts.h"

#include <chrono>
#include <filesystem>
#include <thread>

namespace vanu::test {
namespace {

int CountEntries(const char* dir) {
  int n = 0;
  for (auto it = std::filesystem::directory_iterator(dir); it != std::filesystem::directory_iterator(); ++it) ++n;
  return n;
}

}  // namespace

int OpenDescriptors() { return CountEntries("/proc/self/fd"); }
int RunningThreads() { return CountEntries("/proc/self/task"); }

int ThreadsSettledAt(int expected) {
  int n = RunningThreads();
  // Polls at most 1000 times, 1 ms apart, and stops early once the count matches.
  for (int i = 0; i < 1000 && n != expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    n = RunningThreads();
  }
  return n;
}

}  // namespace vanu::test
