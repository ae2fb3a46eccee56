#include "pipeline/hash_thread.h"

#include <algorithm>
#include <chrono>

#include "platform/base/error.h"
#include "platform/files/file.h"
#include "platform/system/sync.h"
#include "platform/system/system.h"

namespace vanu::pipeline {

namespace {

// In chunks_, beside the count: the thread has let go of every block (the
// count stays what was hashed before).
constexpr DWORD kLetGoBit = 0x80000000u;

// How long a waiter spins before it sleeps. A chunk takes the digest about
// 100 microseconds, and the cipher waits for the digest only for the part of
// a chunk by which it is faster, so most waits end within the spin.
constexpr auto kSpin = std::chrono::microseconds(30);

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Waits until done(value) holds: spins for a short while, then sleeps on the
// value until it changes. Returns the value that satisfied it.
template <class Done>
DWORD AwaitValue(const std::atomic<DWORD>& value, Done done) {
  DWORD v = value.load(std::memory_order_acquire);
  if (done(v)) return v;
  const auto until = std::chrono::steady_clock::now() + kSpin;
  for (unsigned spins = 1;; ++spins) {
    CpuRelax();
    v = value.load(std::memory_order_acquire);
    if (done(v)) return v;
    if (spins % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
  }
  while (!done(v)) {
    value.wait(v, std::memory_order_acquire);
    v = value.load(std::memory_order_acquire);
  }
  return v;
}

bool ProcessorsForTwo() {
  SYSTEM_INFO system;
  GetSystemInfo(&system);
  return system.dwNumberOfProcessors >= 2;
}

}  // namespace

HashAhead::~HashAhead() { Stop(); }

bool HashAhead::Start(HCRYPTHASH hash) {
  // On one processor a second thread would only take turns with the cipher.
  if (!ProcessorsForTwo()) return false;
  hash_ = hash;
  thread_ = CreateThread(nullptr, 0, &HashAhead::Main, this, 0, nullptr);
  return thread_ != nullptr;
}

void HashAhead::Stop() {
  if (thread_ == nullptr) return;
  stop_.store(true, std::memory_order_release);
  abandon_.store(true, std::memory_order_release);
  queued_.fetch_add(1, std::memory_order_release);
  queued_.notify_one();
  WaitForSingleObject(thread_, INFINITE);
  CloseHandle(thread_);
  thread_ = nullptr;
}

void HashAhead::Queue(const BYTE* data, DWORD length) {
  blocks_[count_ % kQueued] = Block{data, length};
  ++count_;
  queued_.fetch_add(1, std::memory_order_release);
  queued_.notify_one();
}

bool HashAhead::AwaitHashed(DWORD chunks, DWORD* hashed, DWORD* error) {
  // Chunks hashed before a failure still count: the block whose chunk failed
  // is the one that reports it.
  const DWORD v = AwaitValue(chunks_, [chunks](DWORD v) { return (v & ~kLetGoBit) >= chunks || (v & kLetGoBit) != 0; });
  *hashed = v & ~kLetGoBit;
  if (*hashed >= chunks) return true;
  *error = error_.load(std::memory_order_relaxed);
  return false;
}

void HashAhead::Abandon() {
  abandon_.store(true, std::memory_order_release);
  queued_.fetch_add(1, std::memory_order_release);
  queued_.notify_one();
  AwaitValue(chunks_, [](DWORD v) { return (v & kLetGoBit) != 0; });
}

DWORD HashAhead::Main(LPVOID self) { return static_cast<HashAhead*>(self)->Run(); }

void HashAhead::LetGo() {
  chunks_.fetch_or(kLetGoBit, std::memory_order_acq_rel);
  chunks_.notify_all();
}

DWORD HashAhead::Run() {
  DWORD seen = 0;   // queue count last seen
  DWORD taken = 0;  // blocks taken from the queue
  DWORD chunks = 0;
  bool let_go = false;
  for (;;) {
    seen = AwaitValue(queued_, [seen](DWORD v) { return v != seen; });
    if (stop_.load(std::memory_order_acquire)) {
      if (!let_go) LetGo();
      return 0;
    }
    if (let_go) continue;
    // Every block queued by now, in order. Abandon and Stop bump the count
    // without queuing: their flags are looked at first.
    while (!let_go && taken != seen) {
      if (abandon_.load(std::memory_order_acquire)) break;
      const Block block = blocks_[taken % kQueued];
      ++taken;
      for (DWORD done = 0; done < block.length; done += kHashChunk) {
        if (abandon_.load(std::memory_order_acquire)) break;
        if (!CryptHashData(hash_, block.data + done, std::min(kHashChunk, block.length - done), 0)) {
          error_.store(GetLastError(), std::memory_order_relaxed);
          let_go = true;
          break;
        }
        chunks_.store(++chunks, std::memory_order_release);
        chunks_.notify_one();
      }
      // A Stop or Abandon may have bumped the count during the block.
      seen = queued_.load(std::memory_order_acquire);
      if (stop_.load(std::memory_order_acquire)) break;
    }
    if (let_go || abandon_.load(std::memory_order_acquire)) {
      let_go = true;
      LetGo();
    }
    if (stop_.load(std::memory_order_acquire)) return 0;
  }
}

}  // namespace vanu::pipeline
