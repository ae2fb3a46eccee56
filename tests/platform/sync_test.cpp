#include <gtest/gtest.h>

#include <atomic>

#include "platform/base/error.h"
#include "platform/files/file.h"
#include "platform/system/sync.h"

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

}  // namespace
