// The platform services the pipeline stands on: asynchronous reads whose
// completions run only on the issuing thread inside an alertable wait,
// cancellation, unbuffered transfers of the pipeline's sizes, volume sector
// sizes, the processor count and loading the library from beside the
// program.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <sys/sysmacros.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

#include "pipeline/parallel_decryptor.h"
#include "pipeline/pipeline.h"
#include "pipeline_fixture.h"
#include "platform/files/async_io.h"
#include "platform/base/error.h"
#include "platform/files/file.h"
#include "platform/system/memory.h"
#include "platform/system/module.h"
#include "platform/system/sync.h"
#include "platform/system/system.h"
#include "platform/base/testhooks.h"
#include "platform/files/volume.h"
#include "platform/base/wstr.h"

namespace vanu::test {
namespace {

using namespace win;

// The completion routine writes `error`, `bytes` and `thread` in this record. `error` starts at
// 0xFFFFFFFF, so an untouched record differs from a success, which is 0.
struct Completion {
  std::atomic<int> calls{0};
  std::atomic<DWORD> error{0xFFFFFFFF};
  std::atomic<DWORD> bytes{0};
  std::atomic<DWORD> thread{0};
  OVERLAPPED* overlapped = nullptr;
};
// This record is shared by every test, so `SetUp` resets `calls` and `error` before each one.
Completion g_completion;

// `calls` is incremented last, after the other fields are stored.
void Record(DWORD error, DWORD bytes, OVERLAPPED* overlapped) {
  g_completion.error = error;
  g_completion.bytes = bytes;
  g_completion.thread = GetCurrentThreadId();
  g_completion.overlapped = overlapped;
  ++g_completion.calls;
}

// `VirtualAlloc` returns page-aligned memory, which unbuffered transfers need. The destructor
// releases it with size 0 and `MEM_RELEASE`, as that call requires.
class AlignedBuffer {
 public:
  explicit AlignedBuffer(SIZE_T size) : p_(static_cast<BYTE*>(VirtualAlloc(nullptr, size, MEM_COMMIT, PAGE_READWRITE))) {}
  ~AlignedBuffer() { VirtualFree(p_, 0, MEM_RELEASE); }
  BYTE* get() const { return p_; }

 private:
  BYTE* p_;
};

class PlatformServices : public ::testing::Test {
 protected:
  void SetUp() override {
    testhooks::DisarmAll();
    g_completion.calls = 0;
    g_completion.error = 0xFFFFFFFF;
    // This drains completions still queued from earlier tests. `SleepEx(0, TRUE)` returns
    // `WAIT_IO_COMPLETION` while queued routines ran, so they are not counted here.
    while (SleepEx(0, TRUE) == WAIT_IO_COMPLETION) {
    }
  }
  void TearDown() override { testhooks::DisarmAll(); }
  HANDLE OpenForAsync(const fs::path& p) {
    // `FILE_FLAG_NO_BUFFERING` requires sector-aligned offsets, lengths and buffers; the
    // offset-100 request in a later test is rejected for that reason.
    return CreateFileW(U16(p.string()).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OVERLAPPED | FILE_FLAG_NO_BUFFERING, nullptr);
  }
  ScratchDir dir_;
};

TEST_F(PlatformServices, CompletionRunsOnlyOnTheIssuingThreadInsideAnAlertableWait) {
  const std::vector<unsigned char> data = RandomBytes(3 * 4096, 5);
  WriteBytes(dir_ / "f", data);
  HANDLE file = OpenForAsync(dir_ / "f");
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  AlignedBuffer buffer(2 * 4096);
  OVERLAPPED at = {};
  at.Offset = 4096;
  // This reads two pages starting at 4096 in a three-page file, so the buffer should equal the
  // file's last 8192 bytes.
  ASSERT_TRUE(ReadFileEx(file, buffer.get(), 2 * 4096, &at, Record));
  at.Offset = 1 << 20;  // the offset was taken at the call
  // Neither the passage of time nor a plain wait runs the completion.
  Sleep(100);
  // An auto-reset event that is never signalled, so the wait can only time out.
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  EXPECT_EQ(WaitForSingleObject(event, 50), WAIT_TIMEOUT);
  EXPECT_EQ(g_completion.calls, 0);
  // Another thread's alertable wait does not run it either.
  std::thread([] { EXPECT_EQ(SleepEx(50, TRUE), 0u); }).join();
  EXPECT_EQ(g_completion.calls, 0);
  EXPECT_EQ(SleepEx(INFINITE, TRUE), WAIT_IO_COMPLETION);
  EXPECT_EQ(g_completion.calls, 1);
  EXPECT_EQ(g_completion.thread, GetCurrentThreadId());
  EXPECT_EQ(g_completion.error, 0u);
  EXPECT_EQ(g_completion.bytes, 2u * 4096);
  EXPECT_EQ(g_completion.overlapped, &at);
  EXPECT_TRUE(std::equal(data.begin() + 4096, data.end(), buffer.get()));
  CloseHandle(event);
  CloseHandle(file);
}

TEST_F(PlatformServices, ReadsAtTheEndAndInjectedErrorsComeThroughTheCompletion) {
  WriteBytes(dir_ / "f", RandomBytes(4096 + 100, 6));
  HANDLE file = OpenForAsync(dir_ / "f");
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  AlignedBuffer buffer(8192);
  struct Case {
    DWORD offset;
    const char* hook;
    DWORD want_error, want_bytes;
  };
  // The file has 4196 bytes. At 4096 the read returns the 100-byte tail; at 8192 it is past the
  // end and gives `ERROR_HANDLE_EOF` with 0 bytes. The armed hook fails the completion with
  // `ERROR_CRC`. In all three cases `ReadFileEx` itself succeeds, and the outcome arrives only
  // through `Record`.
  for (const Case c : {Case{4096, nullptr, 0, 100}, Case{8192, nullptr, ERROR_HANDLE_EOF, 0},
                       Case{0, "ReadFileEx:completion", ERROR_CRC, 0}}) {
    if (c.hook != nullptr) testhooks::ArmFailure(c.hook, 1, ERROR_CRC);
    OVERLAPPED at = {};
    at.Offset = c.offset;
    g_completion.calls = 0;
    ASSERT_TRUE(ReadFileEx(file, buffer.get(), 4096, &at, Record));
    EXPECT_EQ(SleepEx(INFINITE, TRUE), WAIT_IO_COMPLETION);
    EXPECT_EQ(g_completion.calls, 1);
    EXPECT_EQ(g_completion.error, c.want_error) << "offset " << c.offset;
    EXPECT_EQ(g_completion.bytes, c.want_bytes) << "offset " << c.offset;
  }
  // Unaligned unbuffered requests fail at once.
  OVERLAPPED at = {};
  at.Offset = 100;
  EXPECT_FALSE(ReadFileEx(file, buffer.get(), 4096, &at, Record));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  CloseHandle(file);
}

TEST_F(PlatformServices, CancelIoLeavesOnlyCompletionsToDrain) {
  const size_t size = 16 * 1024 * 1024;
  WriteBytes(dir_ / "f", RandomBytes(size, 7));
  const int fds = OpenDescriptors();
  HANDLE file = OpenForAsync(dir_ / "f");
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  AlignedBuffer buffer(size);
  OVERLAPPED at[8] = {};
  // 16 MiB in 8 pieces of 2 MiB each, issued at the same time.
  const DWORD piece = size / 8;
  for (DWORD i = 0; i < 8; ++i) {
    at[i].Offset = i * piece;
    ASSERT_TRUE(ReadFileEx(file, buffer.get() + i * piece, piece, &at[i], Record));
  }
  ASSERT_TRUE(CancelIo(file));
  // The handle is closed while completions may still be queued; the descriptor count afterwards
  // shows that closing released it anyway.
  CloseHandle(file);
  // Every read has finished or was aborted; each completes exactly once.
  int drained = 0;
  while (SleepEx(0, TRUE) == WAIT_IO_COMPLETION) ++drained;
  EXPECT_GE(drained, 1);
  EXPECT_EQ(g_completion.calls, 8);
  EXPECT_EQ(OpenDescriptors(), fds);
}

TEST_F(PlatformServices, UnbufferedWritesOfThePipelineSizes) {
  const fs::path p = dir_ / "out";
  const std::u16string path = U16(p.string());
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_FLAG_NO_BUFFERING, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  AlignedBuffer buffer(0x201010);
  const std::vector<unsigned char> data = RandomBytes(0x201000, 8);
  std::copy(data.begin(), data.end(), buffer.get());
  OVERLAPPED at = {};
  DWORD written = 0;
  std::vector<unsigned char> expected;
  // All three lengths are multiples of 4096, and the buffer holds the largest. `at.Offset`
  // advances through 0, 0x201000 and 0x400000, reaching 0x600000.
  for (const DWORD length : {0x201000u, 0x1FF000u, 0x200000u}) {
    ASSERT_TRUE(WriteFile(file, buffer.get(), length, &written, &at)) << GetLastError();
    EXPECT_EQ(written, length);
    at.Offset += length;
    expected.insert(expected.end(), data.begin(), data.begin() + length);
  }
  CloseHandle(file);
  // The tail goes through an ordinary handle.
  file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  // 17 bytes is not sector-aligned, so the tail is written at 0x600000 through a handle opened
  // without `FILE_FLAG_NO_BUFFERING`.
  ASSERT_TRUE(WriteFile(file, buffer.get(), 17, &written, &at));
  expected.insert(expected.end(), data.begin(), data.begin() + 17);
  CloseHandle(file);
  EXPECT_TRUE(ReadBytes(p) == expected);
}

TEST_F(PlatformServices, VolumeAndSectorSize) {
  const fs::path missing = dir_ / "not-yet" / "file.vanu";
  WCHAR volume[MAX_PATH];
  // The path's folder does not exist yet; the volume path must still resolve to the mount point
  // that `stat -c %m` reports, once the newline is stripped and a trailing '/' is added.
  ASSERT_TRUE(GetVolumePathNameW(U16(missing.string()).c_str(), volume, MAX_PATH));
  std::string mount;
  ASSERT_EQ(RunCommand("stat -c %m " + ShellQuote(dir_.path().string()), &mount), 0);
  mount.erase(mount.find_last_not_of('\n') + 1);
  if (mount.back() != '/') mount.push_back('/');
  EXPECT_EQ(U8(volume), mount);

  // Without direct-I/O alignment from the kernel, the block device's logical
  // block size, else 512.
  DWORD spc = 0, bps = 0, free_clusters = 0, total = 0;
  ASSERT_TRUE(GetDiskFreeSpaceW(volume, &spc, &bps, &free_clusters, &total));
  struct stat st;
  ASSERT_EQ(::stat(mount.c_str(), &st), 0);
  DWORD device = 0;
  // A partition's sysfs entry has no queue folder of its own, so the parent device's entry is
  // tried next.
  for (const char* queue : {"queue", "../queue"}) {
    std::ifstream f("/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev)) +
                    "/" + queue + "/logical_block_size");
    if (f >> device) break;
  }
  if (device != 0) {
    EXPECT_EQ(bps % device, 0u);
  }
  // The sector size must be at least 512 and a power of two; `bps & (bps - 1)` is 0 only for
  // powers of two.
  EXPECT_GE(bps, 512u);
  EXPECT_EQ(bps & (bps - 1), 0u);

  // The kernel tells the direct-I/O alignment of a file (never of a folder):
  // an existing file is asked itself.
  WriteBytes(dir_ / "existing", {1});
  struct statx sx;
  // This check applies only when the kernel reports a nonzero offset alignment for the file. In
  // that case `GetDiskFreeSpaceW` called on the file must give that alignment.
  if (::statx(AT_FDCWD, (dir_ / "existing").c_str(), 0, STATX_DIOALIGN, &sx) == 0 &&
      (sx.stx_mask & STATX_DIOALIGN) && sx.stx_dio_offset_align > 0) {
    DWORD file_bps = 0;
    ASSERT_TRUE(GetDiskFreeSpaceW(U16((dir_ / "existing").string()).c_str(), &spc, &file_bps, &free_clusters, &total));
    EXPECT_EQ(file_bps, sx.stx_dio_offset_align);
  } else {
    std::printf("[   NOTE   ] this file system does not tell the direct-I/O alignment of a file\n");
  }

  struct Case {
    DWORD sector, accepted;
  };
  // Of these sizes, 512, 1024 and 4096 are accepted, while 8192, 65536 and 3000 (not a power of
  // two) are rejected.
  for (const Case c : {Case{512, 1}, Case{1024, 1}, Case{4096, 1}, Case{8192, 0}, Case{3000, 0}, Case{65536, 0}}) {
    testhooks::ForceValue("SectorSize", c.sector);
    EXPECT_EQ(CheckSectorSize(U16(missing.string()).c_str()), c.accepted) << c.sector;
  }
}

TEST_F(PlatformServices, ProcessorCountAndForcedCount) {
  std::string nproc;
  ASSERT_EQ(RunCommand("nproc", &nproc), 0);
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  EXPECT_EQ(info.dwNumberOfProcessors, static_cast<DWORD>(std::stoul(nproc)));
  // `TearDown` disarms the hooks, so the forced count does not leak into other tests.
  testhooks::ForceValue("ProcessorCount", 64);
  GetSystemInfo(&info);
  EXPECT_EQ(info.dwNumberOfProcessors, 64u);
}

TEST_F(PlatformServices, TheLibraryIsFoundBesideTheProgram) {
  WCHAR exe[MAX_PATH];
  ASSERT_GT(GetModuleFileNameW(nullptr, exe, MAX_PATH), 0u);
  EXPECT_EQ(U8(exe), fs::read_symlink("/proc/self/exe").string());
  WCHAR small[4];
  // A buffer of 4 units gets a truncated name: the call returns the buffer size and sets
  // `ERROR_INSUFFICIENT_BUFFER`.
  EXPECT_EQ(GetModuleFileNameW(nullptr, small, 4), 4u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);

  // This records the message boxes the failing loads below show.
  BoxRecorder boxes;
  ParallelDecryptor = ParallelDecryptorEntries{};
  ASSERT_EQ(LoadParallelDecryptor(), 1);
  EXPECT_NE(ParallelDecryptor.init, nullptr);
  EXPECT_NE(ParallelDecryptor.setKey, nullptr);
  EXPECT_NE(ParallelDecryptor.decrypt, nullptr);
  EXPECT_NE(ParallelDecryptor.free, nullptr);

  // Lookups stop at the first missing export; those before it stay bound.
  ParallelDecryptor = ParallelDecryptorEntries{};
  // The third export lookup fails with `ERROR_PROC_NOT_FOUND`. `setKey` is already bound by then,
  // while `decrypt` and `free` stay null.
  testhooks::ArmFailure("GetProcAddress", 3, ERROR_PROC_NOT_FOUND);
  EXPECT_EQ(LoadParallelDecryptor(), 0);
  EXPECT_NE(ParallelDecryptor.setKey, nullptr);
  EXPECT_EQ(ParallelDecryptor.free, nullptr);
  EXPECT_EQ(ParallelDecryptor.decrypt, nullptr);

  testhooks::ArmFailure("GetModuleFileName", 1, ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(LoadParallelDecryptor(), 0);
  testhooks::ArmFailure("LoadLibrary", 1, ERROR_MOD_NOT_FOUND);
  EXPECT_EQ(LoadParallelDecryptor(), 0);
  EXPECT_EQ(ParallelDecryptor.init, nullptr);
  // These three failures are expected to yield exactly two reports, in this order, composed by the
  // same formatter with these texts, codes and lines.
  EXPECT_EQ(boxes.texts(), (std::vector<std::string>{ErrorText(u"GetProcAddress() FAIL", ERROR_PROC_NOT_FOUND, 32),
                                                     ErrorText(u"CmdDirAppend() FAIL", 1359, 15)}));
  // This leaves the engines unbound for the tests that follow.
  ParallelDecryptor = ParallelDecryptorEntries{};
}

}  // namespace
}  // namespace vanu::test
