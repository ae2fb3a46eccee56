/*
 * Lets tests make a named platform call fail. ArmFailure records that the nth call by a name fails
 * with a given last-error code, once or on every later call. ShouldFail, asked by the platform
 * call itself, counts calls down and sets the error. An atomic flag lets runs with nothing armed
 * skip the lock.
 */
#include "platform/testhooks.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform/error.h"

namespace win::testhooks {
namespace {

struct Armed {
  std::string call;
  unsigned remaining;
  DWORD code;
  bool repeat;
};

std::atomic<bool> g_any{false};
std::mutex g_mutex;
std::vector<Armed> g_armed;

}  // namespace

void ArmFailure(std::string_view call, unsigned nth, DWORD code, bool repeat) {
  std::lock_guard lock(g_mutex);
  // An nth of 0 is taken as 1, the very next call.
  g_armed.push_back(Armed{std::string(call), nth == 0 ? 1 : nth, code, repeat});
  g_any.store(true, std::memory_order_release);
}

void DisarmAll() {
  std::lock_guard lock(g_mutex);
  g_armed.clear();
  g_any.store(false, std::memory_order_release);
}

bool ShouldFail(const char* call) {
  if (!g_any.load(std::memory_order_relaxed)) return false;
  std::lock_guard lock(g_mutex);
  for (size_t i = 0; i < g_armed.size(); ++i) {
    Armed& a = g_armed[i];
    // Only the first matching entry counts down; a later entry for the same call waits until this
    // one is erased.
    if (a.call != call) continue;
    if (a.remaining > 1) {
      --a.remaining;
      return false;
    }
    const DWORD code = a.code;
    // A repeating entry stays at 1 remaining, so every later call fails too.
    if (!a.repeat) g_armed.erase(g_armed.begin() + static_cast<long>(i));
    SetLastError(code);
    return true;
  }
  return false;
}

}  // namespace win::testhooks
