/*
 * Holds the process-wide job record and opens, closes and wipes its resources. OpenJobResources
 * acquires the provider, buffers and events that a job needs. CloseJobResources releases whatever
 * is set and resets each handle, so it can run more than once. The read completion routine and
 * LatchIoError let several asynchronous reads report into one error slot, where only the first
 * error stays.
 */
#include "core/job_state.h"

#include <cstring>

#include "core/report.h"
#include "platform/base/error.h"
#include "platform/files/file.h"
#include "platform/system/memory.h"
#include "platform/system/sync.h"

namespace vanu {

JobState g_job;

int OpenJobResources() {
  g_job.cancelRequested = 0;
  // Opens the default key container, and creates it when that first attempt fails.
  if (!CryptAcquireContextW(&g_job.aesProvider, nullptr, MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES, 0) &&
      !CryptAcquireContextW(&g_job.aesProvider, nullptr, MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES, CRYPT_NEWKEYSET)) {
    return ReportError(u"CryptAcquireContext() FAIL", GetLastError(), 136);
  }
  for (BYTE*& buffer : g_job.ioBuffers) {
    buffer = static_cast<BYTE*>(VirtualAlloc(nullptr, kIoBufferSize, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    if (buffer == nullptr) {
      const DWORD err = GetLastError();
      CryptReleaseContext(g_job.aesProvider, 0);
      g_job.aesProvider = 0;
      return ReportError(u"VirtualAlloc() FAIL", err, 143);
    }
  }
  // Both events are auto-reset and start unsignalled.
  g_job.workEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (g_job.workEvent == nullptr) {
    const DWORD err = GetLastError();
    CryptReleaseContext(g_job.aesProvider, 0);
    g_job.aesProvider = 0;
    return ReportError(u"CreateEvent() FAIL", err, 150);
  }
  g_job.doneEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (g_job.doneEvent == nullptr) {
    const DWORD err = GetLastError();
    CryptReleaseContext(g_job.aesProvider, 0);
    g_job.aesProvider = 0;
    return ReportError(u"CreateEvent() FAIL", err, 153);
  }
  return 1;
}

void CloseJobResources() {
  for (BYTE*& buffer : g_job.ioBuffers) {
    if (buffer != nullptr) VirtualFree(buffer, 0, MEM_RELEASE);
    buffer = nullptr;
  }
  if (g_job.aesProvider != 0) CryptReleaseContext(g_job.aesProvider, 0);
  g_job.aesProvider = 0;
  if (g_job.workEvent != nullptr) CloseHandle(g_job.workEvent);
  if (g_job.doneEvent != nullptr) CloseHandle(g_job.doneEvent);
  g_job.workEvent = nullptr;
  g_job.doneEvent = nullptr;
}

void LatchIoError(DWORD code) {
  DWORD expected = 0;
  // With expected 0, compare_exchange stores only while ioError is still 0. A zero code is
  // ignored, so a success never clears a latched error.
  if (code != 0) g_job.ioError.compare_exchange_strong(expected, code);
}

void ReadCompletion(DWORD error_code, DWORD bytes_transferred, OVERLAPPED* /*overlapped*/) {
  // Every asynchronous read asks for one whole block; fewer bytes mean the
  // file ended early (it was cut while the job read it).
  if (error_code == ERROR_SUCCESS && bytes_transferred != kBlockSize) error_code = ERROR_HANDLE_EOF;
  LatchIoError(error_code);
}

void WipeIoBuffers() {
  for (BYTE* buffer : g_job.ioBuffers) {
    if (buffer != nullptr) SecureZeroMemory(buffer, kIoBufferSize);
  }
}

void WipeFileKey() {
  // The 32 key bytes sit at offset 12 of the 44-byte blob and fill it to its end; the constant
  // head of the blob is left alone.
  SecureZeroMemory(g_job.fileKey(), 32);
}

}  // namespace vanu
