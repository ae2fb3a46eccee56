#include "platform/system/sync.h"

#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/base/error.h"
#include "platform/system/kernel_object.h"
#include "platform/system/sync_internal.h"
#include "platform/base/testhooks.h"

namespace win {
namespace {

// One mutex and one condition variable serve every wait in the process: the
// program has a handful of threads and a few signals per 2 MiB block, and a
// single lock makes wait-all and alertable waits straightforward. Both are
// never destroyed: a detached thread (a process watcher) may still notify
// while the program's static objects go away at exit.
std::mutex& g_mutex = *new std::mutex;
std::condition_variable& g_changed = *new std::condition_variable;

class Event final : public KernelObject {
 public:
  Event(bool manual, bool initial) : KernelObject(ObjectKind::kEvent), manual_(manual), signaled_(initial) {}
  bool Waitable() const override { return true; }
  bool Signaled() const override { return signaled_; }
  void Acquire() override {
    if (!manual_) signaled_ = false;
  }
  void Set(bool on) { signaled_ = on; }

 private:
  bool manual_;
  bool signaled_;
};

struct ThreadState {
  bool finished = false;
  DWORD exit_code = STILL_ACTIVE;
};

// Zeroes what the calling thread has left on its stack below the caller's
// frame. A thread's stack outlives it (the C library keeps it for the next
// thread and keeps its top pages), and keys pass through the threads' frames
// and through register images that the dynamic linker or a signal lays down
// there. Only pages that were ever touched are written (the others read as
// zeros), and nothing is called while a range is cleared, so no frame of its
// own lies in the memory being cleared.
__attribute__((noinline, no_sanitize("address", "thread"))) void WipeStackBelowCaller() {
  pthread_attr_t attr;
  if (::pthread_getattr_np(::pthread_self(), &attr) != 0) return;
  void* low = nullptr;
  size_t size = 0;
  const int got = ::pthread_attr_getstack(&attr, &low, &size);
  ::pthread_attr_destroy(&attr);
  if (got != 0) return;
  std::uintptr_t sp;
#if defined(__x86_64__)
  asm volatile("mov %%rsp, %0" : "=r"(sp));
#elif defined(__aarch64__)
  asm volatile("mov %0, sp" : "=r"(sp));
#else
  sp = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)) - 4096;
#endif
  const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const std::uintptr_t bottom = reinterpret_cast<std::uintptr_t>(low);
  // Below the red zone. What the calls from here (mincore) lay down below the
  // stack pointer is cleared with the rest once they have returned.
  std::uintptr_t end = (sp - 128) & ~std::uintptr_t{7};
  constexpr size_t kBatch = 256;  // pages asked about at once (a small frame)
  unsigned char resident[kBatch];
  while (end > bottom) {
    const std::uintptr_t top_page = (end - 1) & ~(page - 1);
    const size_t pages = std::min<std::uintptr_t>(kBatch, (top_page - bottom) / page + 1);
    const std::uintptr_t first = top_page - (pages - 1) * page;
    if (::mincore(reinterpret_cast<void*>(first), pages * page, resident) != 0) return;
    for (size_t i = pages; i-- > 0;) {
      if ((resident[i] & 1) == 0) continue;
      const std::uintptr_t from = first + i * page;
      const std::uintptr_t to = std::min(from + page, end);
      for (auto* w = reinterpret_cast<volatile std::uint64_t*>(from); reinterpret_cast<std::uintptr_t>(w) < to; ++w) {
        *w = 0;
      }
    }
    end = first;
  }
}

class Thread final : public KernelObject {
 public:
  Thread() : KernelObject(ObjectKind::kThread) {}
  ~Thread() override {
    if (!worker.joinable()) return;
    bool done;
    {
      std::lock_guard lock(g_mutex);
      done = state->finished;
    }
    if (done) {
      worker.join();
    } else {
      worker.detach();
    }
  }
  bool Waitable() const override { return true; }
  bool Signaled() const override { return state->finished; }

  std::shared_ptr<ThreadState> state = std::make_shared<ThreadState>();
  std::thread worker;
};

struct Apc {
  std::function<void()> routine;
};

}  // namespace

struct ApcQueue {
  std::deque<Apc> pending;  // guarded by g_mutex
};

namespace {

thread_local std::shared_ptr<ApcQueue> t_apcs;

// Runs the queued routines of the calling thread, outside the lock. Returns
// true when at least one ran.
bool RunApcs(std::unique_lock<std::mutex>& lock) {
  if (!t_apcs || t_apcs->pending.empty()) return false;
  std::deque<Apc> batch;
  batch.swap(t_apcs->pending);
  lock.unlock();
  for (Apc& a : batch) a.routine();
  lock.lock();
  return true;
}

bool HasApcs() { return t_apcs && !t_apcs->pending.empty(); }

template <typename Ready>
DWORD WaitUntil(DWORD milliseconds, bool alertable, Ready ready) {
  std::unique_lock lock(g_mutex);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    if (alertable && HasApcs()) {
      RunApcs(lock);
      return WAIT_IO_COMPLETION;
    }
    const DWORD r = ready();
    if (r != WAIT_TIMEOUT) return r;
    if (milliseconds == INFINITE) {
      g_changed.wait(lock);
    } else if (g_changed.wait_until(lock, deadline) == std::cv_status::timeout) {
      if (alertable && HasApcs()) {
        RunApcs(lock);
        return WAIT_IO_COMPLETION;
      }
      return ready();
    }
  }
}

Event* AsEvent(HANDLE h) {
  if (!IsValidHandle(h) || h->kind() != ObjectKind::kEvent) return nullptr;
  return static_cast<Event*>(h);
}

}  // namespace

std::shared_ptr<ApcQueue> CurrentApcQueue() {
  if (!t_apcs) {
    auto q = std::make_shared<ApcQueue>();
    std::lock_guard lock(g_mutex);
    t_apcs = std::move(q);
  }
  return t_apcs;
}

void QueueApc(const std::shared_ptr<ApcQueue>& queue, std::function<void()> routine) {
  {
    std::lock_guard lock(g_mutex);
    queue->pending.push_back(Apc{std::move(routine)});
  }
  g_changed.notify_all();
}

void ChangeWaitState(const std::function<void()>& change) {
  // Notified under the lock: the caller may be a detached thread, and a
  // waiter released by this change may end the process at once.
  std::lock_guard lock(g_mutex);
  change();
  g_changed.notify_all();
}

void ReadWaitState(const std::function<void()>& read) {
  std::lock_guard lock(g_mutex);
  read();
}

HANDLE CreateEventW(SECURITY_ATTRIBUTES* /*security*/, BOOL manual_reset, BOOL initial_state, LPCWSTR /*name*/) {
  if (testhooks::ShouldFail("CreateEvent")) return nullptr;
  return new Event(manual_reset != 0, initial_state != 0);
}

BOOL SetEvent(HANDLE event) {
  Event* e = AsEvent(event);
  if (e == nullptr) return FailWith(ERROR_INVALID_HANDLE);
  if (testhooks::ShouldFail("SetEvent")) return FALSE;
  {
    std::lock_guard lock(g_mutex);
    e->Set(true);
  }
  g_changed.notify_all();
  return TRUE;
}

BOOL ResetEvent(HANDLE event) {
  Event* e = AsEvent(event);
  if (e == nullptr) return FailWith(ERROR_INVALID_HANDLE);
  if (testhooks::ShouldFail("ResetEvent")) return FALSE;
  std::lock_guard lock(g_mutex);
  e->Set(false);
  return TRUE;
}

HANDLE CreateThread(SECURITY_ATTRIBUTES* /*security*/, SIZE_T /*stack_size*/, LPTHREAD_START_ROUTINE start,
                    LPVOID parameter, DWORD /*flags*/, DWORD* thread_id) {
  if (start == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (testhooks::ShouldFail("CreateThread")) return nullptr;
  auto* t = new Thread();
  std::shared_ptr<ThreadState> state = t->state;
  try {
    t->worker = std::thread([state, start, parameter] {
      const DWORD code = start(parameter);
      WipeStackBelowCaller();
      {
        std::lock_guard lock(g_mutex);
        state->exit_code = code;
        state->finished = true;
      }
      g_changed.notify_all();
    });
  } catch (const std::system_error&) {
    delete t;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  if (thread_id != nullptr) *thread_id = 0;
  return t;
}

BOOL GetExitCodeThread(HANDLE thread, DWORD* exit_code) {
  if (!IsValidHandle(thread) || thread->kind() != ObjectKind::kThread || exit_code == nullptr) {
    return FailWith(ERROR_INVALID_HANDLE);
  }
  std::lock_guard lock(g_mutex);
  *exit_code = static_cast<Thread*>(thread)->state->exit_code;
  return TRUE;
}

DWORD GetCurrentThreadId() { return static_cast<DWORD>(::syscall(SYS_gettid)); }

DWORD WaitForSingleObjectEx(HANDLE handle, DWORD milliseconds, BOOL alertable) {
  if (!IsValidHandle(handle) || !handle->Waitable()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  if (testhooks::ShouldFail("WaitForSingleObject")) return WAIT_FAILED;
  if (DWORD result = WAIT_FAILED; handle->WaitElsewhere(milliseconds, &result)) return result;
  return WaitUntil(milliseconds, alertable != 0, [handle]() -> DWORD {
    if (!handle->Signaled()) return WAIT_TIMEOUT;
    handle->Acquire();
    return WAIT_OBJECT_0;
  });
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  return WaitForSingleObjectEx(handle, milliseconds, FALSE);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD milliseconds) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  for (DWORD i = 0; i < count; ++i) {
    if (!IsValidHandle(handles[i]) || !handles[i]->Waitable()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
  }
  if (testhooks::ShouldFail("WaitForMultipleObjects")) return WAIT_FAILED;
  return WaitUntil(milliseconds, false, [&]() -> DWORD {
    if (wait_all) {
      for (DWORD i = 0; i < count; ++i) {
        if (!handles[i]->Signaled()) return WAIT_TIMEOUT;
      }
      for (DWORD i = 0; i < count; ++i) handles[i]->Acquire();
      return WAIT_OBJECT_0;
    }
    for (DWORD i = 0; i < count; ++i) {
      if (handles[i]->Signaled()) {
        handles[i]->Acquire();
        return WAIT_OBJECT_0 + i;
      }
    }
    return WAIT_TIMEOUT;
  });
}

DWORD SleepEx(DWORD milliseconds, BOOL alertable) {
  if (testhooks::ShouldFail("SleepEx")) return WAIT_FAILED;
  const DWORD r = WaitUntil(milliseconds, alertable != 0, [] { return WAIT_TIMEOUT; });
  return r == WAIT_TIMEOUT ? 0 : r;
}

void Sleep(DWORD milliseconds) { SleepEx(milliseconds, FALSE); }

}  // namespace win
