/*
 * Keeps the test-armed failures, actions, forced values and flag recordings in process-wide
 * vectors guarded by one mutex. Each vector has an atomic flag that the layer's call sites read
 * with a relaxed load before taking the lock. Tests fill the lists through ArmFailure, ArmAction,
 * ForceValue and RecordFlags. The layer consults them through ShouldFail, ForcedValue and
 * NoteFlags, and DisarmAll empties every list and clears every flag.
 */
#include "platform/base/testhooks.h"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/error.h"

namespace win::testhooks {
namespace {

// One pending arming. `remaining` counts the matching calls still to come, so 1 means the next one
// fires. armedBy holds the arming thread, which the Threads filter compares against.
struct Armed {
  std::string call;
  unsigned remaining;
  DWORD code;
  bool repeat;
  Threads threads;
  std::thread::id armedBy;
  std::function<void()> action;  // set: run it instead of failing
};

// Only DisarmAll clears this flag. Entries that ShouldFail erases after firing leave it set, so
// later calls still lock and scan an empty list.
std::atomic<bool> g_any{false};
std::mutex g_mutex;
std::vector<Armed> g_armed;

struct Forced {
  std::string name;
  DWORD value;
};
std::atomic<bool> g_any_forced{false};
std::vector<Forced> g_forced;  // guarded by g_mutex

struct Recording {
  std::string call;
  std::vector<DWORD> flags;
};
std::atomic<bool> g_any_recording{false};
std::vector<Recording> g_recordings;  // guarded by g_mutex

}  // namespace

void ArmFailure(std::string_view call, unsigned nth, DWORD code, bool repeat, Threads threads) {
  std::lock_guard lock(g_mutex);
  // An nth of 0 is stored as 1, so it fires on the next matching call, the same as nth 1.
  g_armed.push_back(Armed{std::string(call), nth == 0 ? 1 : nth, code, repeat, threads, std::this_thread::get_id(), {}});
  g_any.store(true, std::memory_order_release);
}

void ArmAction(std::string_view call, unsigned nth, std::function<void()> action, Threads threads) {
  std::lock_guard lock(g_mutex);
  // Actions carry code 0 and never repeat. ShouldFail tells them apart from failures by the
  // non-empty function.
  g_armed.push_back(Armed{std::string(call), nth == 0 ? 1 : nth, 0, false, threads, std::this_thread::get_id(),
                          std::move(action)});
  g_any.store(true, std::memory_order_release);
}

void DisarmAll() {
  std::lock_guard lock(g_mutex);
  g_armed.clear();
  g_any.store(false, std::memory_order_release);
  g_forced.clear();
  g_any_forced.store(false, std::memory_order_release);
  g_recordings.clear();
  g_any_recording.store(false, std::memory_order_release);
}

// Calling this again for a name already recorded empties its kept flags instead of adding a second
// entry, so each call is noted once.
void RecordFlags(std::string_view call) {
  std::lock_guard lock(g_mutex);
  for (Recording& r : g_recordings) {
    if (r.call == call) {
      r.flags.clear();
      return;
    }
  }
  g_recordings.push_back(Recording{std::string(call), {}});
  g_any_recording.store(true, std::memory_order_release);
}

std::vector<DWORD> RecordedFlags(std::string_view call) {
  std::lock_guard lock(g_mutex);
  for (const Recording& r : g_recordings) {
    if (r.call == call) return r.flags;
  }
  return {};
}

void NoteFlags(const char* call, DWORD flags) {
  // Only the list itself is guarded by the lock. A recording started concurrently with a call may
  // miss that call.
  if (!g_any_recording.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(g_mutex);
  for (Recording& r : g_recordings) {
    if (r.call == call) r.flags.push_back(flags);
  }
}

// Any earlier entry of the same name is removed first, so a name holds at most one value. A value
// of 0 only removes.
void ForceValue(std::string_view name, DWORD value) {
  std::lock_guard lock(g_mutex);
  for (size_t i = 0; i < g_forced.size(); ++i) {
    if (g_forced[i].name == name) {
      g_forced.erase(g_forced.begin() + static_cast<long>(i));
      break;
    }
  }
  if (value != 0) g_forced.push_back(Forced{std::string(name), value});
  // The flag follows whether any entry remains, so clearing the last value lets ForcedValue return
  // early again.
  g_any_forced.store(!g_forced.empty(), std::memory_order_release);
}

bool ForcedValue(const char* name, DWORD* value) {
  if (!g_any_forced.load(std::memory_order_relaxed)) return false;
  std::lock_guard lock(g_mutex);
  for (const Forced& f : g_forced) {
    if (f.name == name) {
      *value = f.value;
      return true;
    }
  }
  return false;
}

// Scans every entry under the lock and takes at most one action and one failure per call. Once one
// of a kind is chosen, later entries of that kind are skipped without being counted down. For
// example, ArmFailure("ReadFile", 3, ...) counts 3 to 2 on the first call, 2 to 1 on the second,
// and fires on the third.
bool ShouldFail(const char* call) {
  if (!g_any.load(std::memory_order_relaxed)) return false;
  std::function<void()> action;
  bool fail = false;
  DWORD code = 0;
  {
    std::lock_guard lock(g_mutex);
    for (size_t i = 0; i < g_armed.size();) {
      Armed& a = g_armed[i];
      const bool mine = a.armedBy == std::this_thread::get_id();
      if (a.call != call || (a.threads == Threads::kOthers && mine) || (a.threads == Threads::kMine && !mine) ||
          (a.action ? action != nullptr : fail)) {
        ++i;
        continue;
      }
      if (a.remaining > 1) {
        --a.remaining;
        ++i;
        continue;
      }
      if (a.action) {
        action = std::move(a.action);
        g_armed.erase(g_armed.begin() + static_cast<long>(i));
        // No ++i is needed here, because erase shifted the next entry into index i.
        continue;
      }
      fail = true;
      code = a.code;
      // A repeating failure stays at remaining 1 and fires on every later matching call.
      if (a.repeat) {
        ++i;
      } else {
        g_armed.erase(g_armed.begin() + static_cast<long>(i));
      }
    }
  }
  // The action runs after the lock is released, so it may call into the layer and its hooks
  // without blocking on g_mutex. The caller's last error is saved and restored around it.
  if (action) {
    const DWORD saved = GetLastError();
    action();
    SetLastError(saved);
  }
  // When an action and a failure both fire on one call, the action runs first and the failure's
  // code is what stays as the last error.
  if (fail) SetLastError(code);
  return fail;
}

}  // namespace win::testhooks
