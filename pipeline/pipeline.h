// The pipelined engines for files larger than one 2 MiB block: asynchronous
// unbuffered reads, the cipher and the digest on a worker thread, unbuffered
// writes, on the three I/O buffers of the job record. Each engine first hands
// the file to its single-pass counterpart and takes over only when that
// answers 2 (too large). Results: 1 done; 0 failed (already reported),
// cancelled, or (decryption, verification) wrong key or damaged file, with
// integrityOk then 0.
#pragma once

#include "platform/crypto/crypt.h"
#include "platform/base/types.h"

namespace vanu {

using namespace win;

// inputPath to outputPath under keyBlob; writes g_job.header with the digest.
DWORD PipelineEncrypt();
// inputPath to outputPath, checked against the digest in g_job.header.
DWORD PipelineDecrypt();
// Checks that the file at `path` decrypts to g_job.header's digest.
DWORD PipelineVerify(LPCWSTR path);

// 1 when the volume holding `path` (which need not exist) has a sector size
// that unbuffered transfers in 4096-byte units can serve.
DWORD CheckSectorSize(LPCWSTR path);

namespace pipeline {
class HashAhead;
}

// What the driver hands its worker thread.
struct WorkerParams {
  HCRYPTKEY key;
  LONGLONG fileSize;
  // Encryption: the thread hashing the blocks ahead of the worker, null when
  // the worker hashes them itself.
  pipeline::HashAhead* hashAhead = nullptr;
};

// Worker thread routines; the parameter is a WorkerParams. They report their
// own failures and latch the code in ioError for the driver.
DWORD EncryptWorker(LPVOID params);
DWORD EncryptWorkerAesPlus(LPVOID params);
DWORD DecryptWorker(LPVOID params);
DWORD DecryptWorkerAesPlus(LPVOID params);

}  // namespace vanu
