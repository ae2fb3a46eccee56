#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "platform/base/error.h"
#include "platform/files/file.h"
#include "platform/system/sync.h"
#include "support/memory_scan.h"

using namespace win;

namespace {

TEST(Events, AutoResetReleasesOneWaitAndManualStaysSet) {
  HANDLE autoev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE manual = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_EQ(WaitForSingleObject(autoev, 0), WAIT_TIMEOUT);
  SetEvent(autoev);
  EXPECT_EQ(WaitForSingleObject(autoev, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(autoev, 0), WAIT_TIMEOUT);
  SetEvent(manual);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
  ResetEvent(manual);
  EXPECT_EQ(WaitForSingleObject(manual, 10), WAIT_TIMEOUT);
  // A signal left over is discarded by a reset.
  SetEvent(autoev);
  ResetEvent(autoev);
  EXPECT_EQ(WaitForSingleObject(autoev, 0), WAIT_TIMEOUT);
  CloseHandle(autoev);
  CloseHandle(manual);
}

TEST(Events, PingPongBetweenThreads) {
  struct Shared {
    HANDLE work;
    HANDLE done;
    std::atomic<int> count{0};
  } s{CreateEventW(nullptr, FALSE, FALSE, nullptr), CreateEventW(nullptr, FALSE, FALSE, nullptr)};
  HANDLE t = CreateThread(
      nullptr, 0,
      [](LPVOID p) -> DWORD {
        auto* sh = static_cast<Shared*>(p);
        for (int i = 0; i < 1000; ++i) {
          if (WaitForSingleObject(sh->work, INFINITE) != WAIT_OBJECT_0) return 1;
          sh->count.fetch_add(1);
          SetEvent(sh->done);
        }
        return 42;
      },
      &s, 0, nullptr);
  ASSERT_NE(t, nullptr);
  for (int i = 0; i < 1000; ++i) {
    SetEvent(s.work);
    ASSERT_EQ(WaitForSingleObject(s.done, INFINITE), WAIT_OBJECT_0);
  }
  EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, 42u);
  EXPECT_EQ(s.count.load(), 1000);
  CloseHandle(t);
  CloseHandle(s.work);
  CloseHandle(s.done);
}

TEST(Waits, WaitAllTakesEveryEventAtOnce) {
  HANDLE e[3];
  for (HANDLE& h : e) h = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  SetEvent(e[0]);
  SetEvent(e[2]);
  EXPECT_EQ(WaitForMultipleObjects(3, e, TRUE, 10), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForMultipleObjects(3, e, FALSE, 0), WAIT_OBJECT_0);  // takes e[0]
  SetEvent(e[0]);
  SetEvent(e[1]);
  EXPECT_EQ(WaitForMultipleObjects(3, e, TRUE, 0), WAIT_OBJECT_0);
  for (HANDLE h : e) EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
  for (HANDLE h : e) CloseHandle(h);
  EXPECT_EQ(WaitForSingleObject(INVALID_HANDLE_VALUE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(Waits, AlertableSleepTimesOutWithNothingQueued) {
  EXPECT_EQ(SleepEx(5, TRUE), 0u);
}


// What a thread leaves on its stack.
struct StackLeftover {
  const unsigned char* secret;
  size_t size;
  size_t depth;  // bytes of stack used before the copy is made
};

// Copies the secret into a frame `depth` bytes down the stack, and returns
// without wiping it.
__attribute__((noinline)) void LeaveOnStack(const unsigned char* secret, size_t size, size_t depth) {
  volatile unsigned char frame[4096];
  if (depth >= sizeof frame) {
    frame[0] = 1;
    LeaveOnStack(secret, size, depth - sizeof frame);
    return;
  }
  for (size_t i = 0; i < size; ++i) frame[100 + i] = secret[i];
}

DWORD LeaveOnStackThread(LPVOID parameter) {
  const auto* leftover = static_cast<const StackLeftover*>(parameter);
  LeaveOnStack(leftover->secret, leftover->size, leftover->depth);
  return 0;
}

// A thread's stack outlives the thread (kept for the next one): what its
// frames held is gone once the thread has ended, near the top of the stack
// and deep down. A thread of its own, which does not wipe, keeps the copy:
// the scan sees stacks.
TEST(Threads, AnEndedThreadLeavesNothingOnItsStack) {
  vanu::test::Vault vault(4096);
  unsigned char* secret = vault.Take(32);
  std::mt19937_64 random(std::random_device{}());
  for (size_t i = 0; i < 32; ++i) secret[i] = static_cast<unsigned char>(random());
  const std::vector<vanu::test::Pattern> patterns = {{"the secret", secret, 32}};
  ASSERT_TRUE(vanu::test::ScanOwnMemory(patterns, vault).Clean());

  for (const size_t depth : {size_t{0}, size_t{200} << 10}) {
    SCOPED_TRACE(depth);
    StackLeftover leftover{secret, 32, depth};
    HANDLE thread = CreateThread(nullptr, 0, LeaveOnStackThread, &leftover, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    ASSERT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    CloseHandle(thread);
    const vanu::test::ScanResult after = vanu::test::ScanOwnMemory(patterns, vault);
    EXPECT_TRUE(after.Clean()) << vanu::test::Describe(after, patterns);
  }

  StackLeftover leftover{secret, 32, 0};
  std::thread plain(LeaveOnStackThread, &leftover);
  plain.join();
  EXPECT_FALSE(vanu::test::ScanOwnMemory(patterns, vault).Clean());
}

}  // namespace
