// Pieces shared by the pipelined engines.
#pragma once

#include <cstring>

#include "core/file_header.h"
#include "core/input_watch.h"
#include "core/job_state.h"
#include "core/report.h"
#include "core/staged_output.h"
#include "pipeline/hash_thread.h"
#include "platform/files/async_io.h"
#include "platform/crypto/crypt.h"
#include "platform/base/error.h"
#include "platform/files/file.h"
#include "platform/system/memory.h"
#include "platform/system/sync.h"
#include "platform/ui/window.h"

namespace vanu::pipeline {

using namespace win;

inline constexpr DWORD kFirstWrite = kHeaderSize + kBlockSize;  // header and block 0: 0x201000
inline constexpr DWORD kFirstPlain = kBlockSize - kHeaderSize;  // body bytes in block 0: 0x1FF000
inline constexpr DWORD kSectorLimit = 4096;

inline BYTE* Buffer(LONGLONG index) { return g_job.ioBuffers[index % 3]; }

inline LONGLONG Offset(const OVERLAPPED& o) {
  return static_cast<LONGLONG>((static_cast<ULONGLONG>(o.OffsetHigh) << 32) | o.Offset);
}
inline void SetOffset(OVERLAPPED& o, LONGLONG offset) {
  o.Offset = static_cast<DWORD>(offset);
  o.OffsetHigh = static_cast<DWORD>(static_cast<ULONGLONG>(offset) >> 32);
}
inline void Advance(OVERLAPPED& o, LONGLONG by) { SetOffset(o, Offset(o) + by); }

// Progress of cycle i of n: the main bar in percent, the small bar counting
// down 17 ... 0, then 18 again.
inline void ShowProgress(LONGLONG i, LONGLONG n) {
  SendMessageW(g_job.progressMain, PBM_SETPOS, static_cast<WPARAM>(i * 100 / n), 0);
  SendMessageW(g_job.progressSmall, PBM_SETPOS, static_cast<WPARAM>(18 - (i + 1) % 19), 0);
}

inline void ShowProgressDone() {
  SendMessageW(g_job.progressMain, PBM_SETPOS, 100, 0);
  SendMessageW(g_job.progressSmall, PBM_SETPOS, 0, 0);
}

// The latch check: true (after reporting) when an asynchronous read or the
// worker has latched an error.
inline bool LatchedError(int crc_line, int other_line) {
  const DWORD code = g_job.ioError.load();
  if (code == 0) return false;
  if (code == ERROR_CRC) {
    ReportReadError(u"ASYNC ERROR", crc_line);
  } else {
    ReportError(u"Async Error\n", code, other_line);
  }
  return true;
}

// Waits alertably for the read started in the previous cycle, then does the
// latch check. False once the failure is reported.
inline bool AwaitRead(int sleep_line, int crc_line, int other_line) {
  if (SleepEx(INFINITE, TRUE) != WAIT_IO_COMPLETION) {
    ReportError(u"SleepEx() FAIL", GetLastError(), sleep_line);
    return false;
  }
  return !LatchedError(crc_line, other_line);
}

// Starts the asynchronous read of block `index` into its buffer and moves the
// read record on by one block. False once the failure is reported.
inline bool StartRead(HANDLE input, LONGLONG index, OVERLAPPED& at, int fail_line, int error_line) {
  SetLastError(ERROR_SUCCESS);
  const BOOL started = ReadFileEx(input, Buffer(index), kBlockSize, &at, ReadCompletion);
  Advance(at, kBlockSize);
  if (!started) {
    ReportError(u"ReadFileEx() FAIL", GetLastError(), fail_line);
    return false;
  }
  if (GetLastError() != ERROR_SUCCESS) {
    ReportError(u"ReadFileEx() GetLastError()", GetLastError(), error_line);
    return false;
  }
  return true;
}

// A failure on the worker thread: latch the code for the driver, report it,
// and wake the driver.
inline DWORD WorkerFailure(LPCWSTR text, DWORD code, int line) {
  LatchIoError(code);
  ReportError(text, code, line);
  SetEvent(g_job.doneEvent);
  return 0;
}

// Waits until the worker has finished the block it was handed, then does the
// latch check. A worker that failed and could not even signal has ended:
// the driver sees that instead of waiting for ever, and reports what the
// worker latched. False once the failure is reported.
inline bool AwaitWorker(HANDLE worker, int failed_line, int other_line, int crc_line, int async_line) {
  const HANDLE waits[2] = {g_job.doneEvent, worker};
  const DWORD wait = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
  if (wait == WAIT_FAILED) {
    ReportError(u"WaitForSingleObject() FAIL", GetLastError(), failed_line);
    return false;
  }
  if (LatchedError(crc_line, async_line)) return false;
  if (wait != WAIT_OBJECT_0) {
    ReportError(u"WaitForSingleObject() FAIL", wait, other_line);
    return false;
  }
  return true;
}

// Cancels the reads still pending on `input` and runs their completions, so
// none is left to fire in a later wait of this thread once the buffers and
// position records have moved on. A read aborted here is not a failure of
// its own: the error that made the run stop (or none) stays the latched one.
inline void CancelPendingReads(HANDLE input) {
  const DWORD latched = g_job.ioError.load();
  CancelIo(input);
  while (SleepEx(0, TRUE) == WAIT_IO_COMPLETION) {
  }
  g_job.ioError = latched;
}

// Cancels what is still pending on an asynchronous input and closes it.
inline void CloseAsyncInput(HANDLE& input, bool reads_pending) {
  if (input == INVALID_HANDLE_VALUE) return;
  if (reads_pending) CancelPendingReads(input);
  CloseHandle(input);
  input = INVALID_HANDLE_VALUE;
}

// Decrypts the tail as the final piece in place; `length` becomes the
// plaintext length. A bad padding clears integrityOk without a message.
// False once the job has failed.
inline bool DecryptTail(HCRYPTKEY key, BYTE* tail, DWORD* length, int fail_line) {
  if (CryptDecrypt(key, 0, TRUE, 0, tail, length)) return true;
  const DWORD err = GetLastError();
  if (err == NTE_BAD_DATA) {
    g_job.integrityOk = 0;
  } else {
    ReportError(u"CryptDecrypt() FAIL", err, fail_line);
  }
  return false;
}

// Reads the plaintext digest and compares it with the header's. A mismatch
// clears integrityOk without a message. False once the job has failed.
inline bool DigestMatches(int fail_line) {
  BYTE digest[16];
  DWORD digest_length = sizeof digest;
  if (!CryptGetHashParam(g_job.digestHash, HP_HASHVAL, digest, &digest_length, 0)) {
    ReportError(u"CryptGetHashParam() FAIL", GetLastError(), fail_line);
    return false;
  }
  if (std::memcmp(digest, g_job.header + kPlainDigestOffset, sizeof digest) != 0) {
    g_job.integrityOk = 0;
    return false;
  }
  return true;
}

inline void WipeParallelKey() { SecureZeroMemory(g_job.parallelKey, sizeof g_job.parallelKey); }

inline int ReportTailRead(int crc_line, int other_line) {
  const DWORD err = GetLastError();
  if (err == ERROR_CRC) return ReportReadError(u"READ ERROR", crc_line);
  return ReportError(u"ReadFile() FAIL", err, other_line);
}


// Reads the tail of `length` bytes at the read record's offset through a
// second, buffered handle to the file already open (never by name again),
// then checks that the file is still the one that was opened. The reopen,
// the read and the check report at the lines given. False once reported.
inline bool ReadTail(HANDLE input, const InputWatch& watch, LPCWSTR path, BYTE* tail, DWORD length,
                     OVERLAPPED& at, int reopen_line, int crc_line, int other_line) {
  const HANDLE again = ReOpenFile(input, GENERIC_READ, FILE_SHARE_READ, 0);
  if (again == INVALID_HANDLE_VALUE) {
    ReportError(u"CreateFile() FAIL", GetLastError(), reopen_line);
    return false;
  }
  DWORD got = 0;
  bool ok = true;
  if (length > 0 && !ReadFile(again, tail, length, &got, &at)) {
    ReportTailRead(crc_line, other_line);
    ok = false;
  } else if (got != length) {
    ReportError(u"ReadFile() FAIL", ERROR_HANDLE_EOF, other_line);
    ok = false;
  } else if (!watch.Unchanged(again, path)) {
    ReportInputChanged(other_line);
    ok = false;
  }
  CloseHandle(again);
  return ok;
}

// What one run of the encryption or decryption driver holds. The destructor
// is the clean-up of every exit from the key import on: cancel the pending
// read and close the input, close the output, stop the worker and wait for
// it, destroy the key, destroy the hash; last, a staged output that was not
// committed is dropped. The copy of the key meant for the parallel decryptor
// is wiped too, in case the worker never started to take it.
struct DriverRun {
  HANDLE input = INVALID_HANDLE_VALUE;
  HANDLE output = INVALID_HANDLE_VALUE;
  bool readsPending = true;
  HCRYPTKEY key = 0;
  HANDLE worker = nullptr;
  HashAhead hashAhead;  // encryption's digest thread, when one runs
  InputWatch watch;
  StagedOutput staged;

  DriverRun() = default;
  DriverRun(const DriverRun&) = delete;
  DriverRun& operator=(const DriverRun&) = delete;

  ~DriverRun() {
    CloseInput();
    CloseOutput();
    g_job.workerStop = 1;
    SetEvent(g_job.workEvent);
    if (worker != nullptr) {
      WaitForSingleObject(worker, INFINITE);
      CloseHandle(worker);
    }
    hashAhead.Stop();
    WipeParallelKey();
    if (key != 0) CryptDestroyKey(key);
    if (g_job.digestHash != 0) CryptDestroyHash(g_job.digestHash);
    g_job.digestHash = 0;
  }

  void CloseInput() { CloseAsyncInput(input, readsPending); }
  void CloseOutput() {
    if (output == INVALID_HANDLE_VALUE) return;
    CloseHandle(output);
    output = INVALID_HANDLE_VALUE;
  }

  // Opens the input for asynchronous unbuffered reads and notes what it is;
  // reserves the output and opens it for unbuffered writes. Reports at the
  // lines given; false once reported.
  bool OpenFiles(int input_line, int output_line) {
    input = CreateFileW(g_job.inputPath, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                        FILE_FLAG_OVERLAPPED | FILE_FLAG_NO_BUFFERING, nullptr);
    if (input == INVALID_HANDLE_VALUE || !watch.Start(input)) {
      ReportError(u"CreateFile() FAIL", GetLastError(), input_line);
      return false;
    }
    // The output is written under no name and takes its name only once it
    // is complete.
    if (!staged.Reserve(g_job.outputPath) ||
        (output = staged.Open(FILE_FLAG_NO_BUFFERING)) == INVALID_HANDLE_VALUE) {
      ReportError(u"CreateFile() FAIL", GetLastError(), output_line);
      return false;
    }
    return true;
  }
};

}  // namespace vanu::pipeline
