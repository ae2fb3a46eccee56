// The one job record of the program and the job resources it owns for the
// life of the process.
#pragma once

#include <atomic>

#include "platform/crypto/crypt.h"
#include "platform/base/types.h"
#include "platform/ui/window.h"

namespace vanu {

using namespace win;

inline constexpr DWORD kBlockSize = 0x200000;     // 2 MiB: one unit of reading and encryption
inline constexpr DWORD kHeaderSize = 0x1000;      // the FileHeader in front of the body
inline constexpr DWORD kIoBufferSize = 0x201010;  // block + header + one padding block
inline constexpr DWORD kKeyBlobSize = 44;
inline constexpr DWORD kFileKeyOffset = 12;       // fileKey within keyBlob

// Fields shared between the dialog's thread, the job thread and the pipeline
// worker without locks are atomics with relaxed ordering unless the code
// using them says otherwise; the events and the thread start order the rest.
struct JobState {
  BYTE keyBlob[kKeyBlobSize] = {0x08, 0x02, 0x00, 0x00, 0x10, 0x66, 0x00, 0x00, 32, 0, 0, 0};
  BYTE parallelKey[32] = {};
  std::atomic<LONG> workerStop{0};
  std::atomic<DWORD> ioError{0};
  HANDLE doneEvent = nullptr;
  HANDLE workEvent = nullptr;
  BYTE* ioBuffers[3] = {};
  HCRYPTPROV aesProvider = 0;
  HCRYPTHASH digestHash = 0;
  HCRYPTPROV baseProvider = 0;
  HWND progressSmall = nullptr;
  std::atomic<LONG> integrityOk{0};
  LONG aesPlus = 0;
  HWND progressMain = nullptr;
  BYTE header[kHeaderSize] = {};
  std::atomic<LONG> cancelRequested{0};
  std::atomic<LONG> busy{0};
  LONG noMakeDirectory = 0;
  LONG verify = 0;
  WCHAR workDirectory[MAX_PATH] = {};
  HWND ownerWindow = nullptr;
  WCHAR extractFolder[MAX_PATH] = {};
  LONG isFolder = 0;
  WCHAR outputPath[MAX_PATH] = {};
  WCHAR inputPath[MAX_PATH] = {};

  BYTE* fileKey() { return keyBlob + kFileKeyOffset; }
  const BYTE* fileKey() const { return keyBlob + kFileKeyOffset; }
};

// Zero-initialised except for the constant head of the key blob.
extern JobState g_job;

// Acquires the AES provider, the three I/O buffers and the two events.
// Returns 1, or 0 after reporting the failure.
int OpenJobResources();
void CloseJobResources();

// Latches the first nonzero error code in ioError; later ones are dropped.
void LatchIoError(DWORD code);

// Completion routine of every asynchronous read (each asks for one whole
// block): latches the first error; a read that brought fewer bytes than a
// block latches ERROR_HANDLE_EOF.
void ReadCompletion(DWORD error_code, DWORD bytes_transferred, OVERLAPPED* overlapped);

// Overwrites the three I/O buffers with zeros, so that no plaintext stays in
// memory once a job is over.
void WipeIoBuffers();

// Overwrites fileKey with zeros.
void WipeFileKey();

}  // namespace vanu
