#include "pipeline/hash_thread.h"

#include <algorithm>
#include <chrono>

#include "platform/base/error.h"
#include "platform/files/file.h"
#include "platform/system/sync.h"
#include "platform/system/system.h"

namespace vanu::pipeline {

namespace {

constexpr DWORD kAbandonBit = 0x80000000u;  // in ready_: let go of the block now
constexpr DWORD kLetGo = 0xFFFFFFFFu;       // in hashed_: the block was let go before its end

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

}  // namespace

HashThread::~HashThread() { Stop(); }

bool HashThread::Start(HCRYPTHASH hash) {
  // On one processor a second thread would only take turns with the cipher.
  SYSTEM_INFO system;
  GetSystemInfo(&system);
  if (system.dwNumberOfProcessors < 2) return false;
  hash_ = hash;
  stop_.store(false, std::memory_order_relaxed);
  thread_ = CreateThread(nullptr, 0, &HashThread::Main, this, 0, nullptr);
  return thread_ != nullptr;
}

void HashThread::Stop() {
  if (thread_ == nullptr) return;
  stop_.store(true, std::memory_order_release);
  ready_.fetch_or(kAbandonBit, std::memory_order_acq_rel);
  ready_.notify_one();
  handed_.fetch_add(1, std::memory_order_release);
  handed_.notify_one();
  WaitForSingleObject(thread_, INFINITE);
  CloseHandle(thread_);
  thread_ = nullptr;
}

void HashThread::Hand(const BYTE* data, DWORD length, DWORD ready) {
  data_ = data;
  length_ = length;
  error_.store(0, std::memory_order_relaxed);
  hashed_.store(0, std::memory_order_relaxed);
  ready_.store(ready, std::memory_order_relaxed);
  handed_.fetch_add(1, std::memory_order_release);
  handed_.notify_one();
}

void HashThread::Lead(const BYTE* data, DWORD length) { Hand(data, length, length); }

void HashThread::Trail(const BYTE* data, DWORD length) { Hand(data, length, 0); }

void HashThread::Ready(DWORD bytes) {
  ready_.store(bytes, std::memory_order_release);
  ready_.notify_one();
}

bool HashThread::AwaitHashed(DWORD bytes, DWORD* hashed, DWORD* error) {
  *hashed = AwaitValue(hashed_, [bytes](DWORD v) { return v >= bytes; });
  if (*hashed != kLetGo) return true;
  *error = error_.load(std::memory_order_relaxed);
  return false;
}

void HashThread::Abandon() {
  ready_.fetch_or(kAbandonBit, std::memory_order_acq_rel);
  ready_.notify_one();
  const DWORD length = length_;
  AwaitValue(hashed_, [length](DWORD v) { return v >= length; });
}

DWORD HashThread::Main(LPVOID self) { return static_cast<HashThread*>(self)->Run(); }

DWORD HashThread::Run() {
  DWORD seen = 0;
  for (;;) {
    seen = AwaitValue(handed_, [seen](DWORD v) { return v != seen; });
    if (stop_.load(std::memory_order_acquire)) return 0;
    const BYTE* const data = data_;
    const DWORD length = length_;
    DWORD done = 0;
    while (done < length) {
      const DWORD ready = AwaitValue(ready_, [done](DWORD v) { return (v & kAbandonBit) != 0 || v > done; });
      if ((ready & kAbandonBit) != 0) {
        hashed_.store(kLetGo, std::memory_order_release);
        hashed_.notify_one();
        break;
      }
      const DWORD piece = std::min(ready - done, kHashChunk);
      if (!CryptHashData(hash_, data + done, piece, 0)) {
        error_.store(GetLastError(), std::memory_order_relaxed);
        hashed_.store(kLetGo, std::memory_order_release);
        hashed_.notify_one();
        break;
      }
      done += piece;
      hashed_.store(done, std::memory_order_release);
      hashed_.notify_one();
    }
  }
}

}  // namespace vanu::pipeline
