#include <cstring>

#include "core/aes_plus.h"
#include "core/file_header.h"
#include "core/single_pass.h"
#include "pipeline/hash_thread.h"
#include "pipeline/pipeline.h"
#include "pipeline/pipeline_internal.h"

namespace vanu {
namespace {

using namespace pipeline;

struct WorkerLines {
  int wait, hash, encrypt, signal;
};
constexpr WorkerLines kEncryptWorkerLines{334, 339, 346, 351};
constexpr WorkerLines kEncryptWorkerPlusLines{374, 379, 386, 396};

// Hashes and encrypts one block on this thread alone.
template <bool kPlus>
bool HashThenEncrypt(const WorkerParams& p, const WorkerLines& ln, BYTE* buffer, BOOL final, BYTE k0, BYTE k1) {
  if (!CryptHashData(g_job.digestHash, buffer, kBlockSize, 0)) {
    WorkerFailure(u"CryptHashData() FAIL", GetLastError(), ln.hash);
    return false;
  }
  DWORD length = kBlockSize;
  if (!CryptEncrypt(p.key, 0, final, 0, buffer, &length, kIoBufferSize)) {
    WorkerFailure(u"CryptEncrypt() FAIL", GetLastError(), ln.encrypt);
    return false;
  }
  if constexpr (kPlus) AesPlusApply(buffer, length, k0, k1);
  return true;
}

// Encrypts one block on this thread while the hash thread runs the digest
// over it on another core: in place, chunk by chunk, never past what has
// been hashed (the driver queued the block for the digest when it had read
// it). The chunks continue one CBC chain, and only the last chunk of a final
// block is encrypted as final, so the output is that of one call over the
// block.
template <bool kPlus>
bool EncryptBehindHash(HashAhead& hasher, DWORD first_chunk, const WorkerParams& p, const WorkerLines& ln,
                       BYTE* buffer, BOOL final, BYTE k0, BYTE k1) {
  DWORD hashed = 0;
  for (DWORD offset = 0; offset < kBlockSize; offset += kHashChunk) {
    const DWORD end = offset + kHashChunk;
    const DWORD need = first_chunk + end / kHashChunk;
    DWORD error = 0;
    if (hashed < need && !hasher.AwaitHashed(need, &hashed, &error)) {
      WorkerFailure(u"CryptHashData() FAIL", error, ln.hash);
      return false;
    }
    DWORD length = kHashChunk;
    if (!CryptEncrypt(p.key, 0, final && end == kBlockSize, 0, buffer + offset, &length, kIoBufferSize - offset)) {
      const DWORD err = GetLastError();
      // The digest may still be reading the block, or the next: it lets go
      // of them first.
      hasher.Abandon();
      WorkerFailure(u"CryptEncrypt() FAIL", err, ln.encrypt);
      return false;
    }
    if constexpr (kPlus) AesPlusApply(buffer + offset, length, k0, k1);
  }
  return true;
}

template <bool kPlus>
DWORD RunEncryptWorker(const WorkerParams& p, const WorkerLines& ln) {
  const LONGLONG n = p.fileSize / kBlockSize;
  const bool whole_blocks = p.fileSize % kBlockSize == 0;
  const BYTE k0 = g_job.fileKey()[0];
  const BYTE k1 = g_job.fileKey()[1];
  constexpr DWORD kChunksPerBlock = kBlockSize / kHashChunk;
  for (LONGLONG k = 1; k <= n; ++k) {
    BYTE* const buffer = Buffer(k + 2);
    const DWORD wait = WaitForSingleObject(g_job.workEvent, INFINITE);
    if (g_job.workerStop != 0) {
      SetEvent(g_job.doneEvent);
      return 0;
    }
    if (wait != WAIT_OBJECT_0) return WorkerFailure(u"WaitForSingleObject() FAIL", GetLastError(), ln.wait);
    // Without a hash thread this thread hashes and encrypts each block in
    // turn, as fast as one core allows.
    HashAhead* const hasher = p.hashAhead;
    const BOOL final = k == n && whole_blocks;
    const DWORD first_chunk = static_cast<DWORD>(k - 1) * kChunksPerBlock;
    if (!(hasher != nullptr ? EncryptBehindHash<kPlus>(*hasher, first_chunk, p, ln, buffer, final, k0, k1)
                            : HashThenEncrypt<kPlus>(p, ln, buffer, final, k0, k1))) {
      return 0;
    }
    if (!SetEvent(g_job.doneEvent)) {
      const DWORD err = GetLastError();
      LatchIoError(err);
      ReportError(u"SetEvent() FAIL", err, ln.signal);
      return 0;
    }
  }
  return 0;
}

static_assert(kBlockSize % kHashChunk == 0, "a block is whole chunks");

DWORD Encrypt() {
  if (!CheckSectorSize(g_job.inputPath)) {
    return ReportError(u"Can't get Read volume sector size.", ERROR_INTERNAL_ERROR, 448);
  }
  if (!CheckSectorSize(g_job.outputPath)) {
    return ReportError(u"Can't get Write volume sector size.", ERROR_INTERNAL_ERROR, 450);
  }
  g_job.digestHash = 0;
  if (!ResetEvent(g_job.workEvent)) return ReportError(u"ResetEvent() FAIL", GetLastError(), 453);
  if (!ResetEvent(g_job.doneEvent)) return ReportError(u"ResetEvent() FAIL", GetLastError(), 454);

  // The worker reads its parameters until the run's clean-up has waited for
  // it, so they must outlive the run.
  WorkerParams params{};
  DriverRun run;
  if (!CryptImportKey(g_job.aesProvider, g_job.keyBlob, kKeyBlobSize, 0, 0, &run.key)) {
    return ReportError(u"CryptImportKey() FAIL", GetLastError(), 458);
  }
  if (!CryptCreateHash(g_job.baseProvider, CALG_MD5, 0, 0, &g_job.digestHash)) {
    return ReportError(u"CryptCreateHash() FAIL", GetLastError(), 460);
  }
  if (!run.OpenFiles(463, 465)) return 0;

  OVERLAPPED read_at = {};
  OVERLAPPED write_at = {};
  LARGE_INTEGER size;
  if (!GetFileSizeEx(run.input, &size)) return ReportError(u"GetFileSizeEx() FAIL", GetLastError(), 476);
  const LONGLONG s = size.QuadPart;
  const LONGLONG n = s / kBlockSize;
  const DWORD r = static_cast<DWORD>(s % kBlockSize);
  BYTE padding[16];

  params = WorkerParams{run.key, s};
  g_job.workerStop = 0;
  run.worker = CreateThread(nullptr, 0, g_job.aesPlus ? EncryptWorkerAesPlus : EncryptWorker, &params, 0, nullptr);
  if (run.worker == nullptr) return ReportError(u"CreateThread() FAIL", GetLastError(), 492);
  // The digest runs on a thread of its own when one can be had. The worker
  // looks for it once it is given its first block.
  if (n <= kMaxHashAheadBlocks && run.hashAhead.Start(g_job.digestHash)) params.hashAhead = &run.hashAhead;

  for (LONGLONG i = 0; i <= n + 1; ++i) {
    ShowProgress(i, n + 2);
    if (g_job.cancelRequested != 0) return 0;
    if (i >= 1 && i <= n) {
      if (!AwaitRead(505, 507, 508)) return 0;
      // The block just read goes to the digest at once: the hash thread
      // takes it as soon as it is through with the one before.
      if (params.hashAhead != nullptr) params.hashAhead->Queue(Buffer(i + 2), kBlockSize);
    }
    if (i < n) {
      if (!StartRead(run.input, i, read_at, 514, 517)) return 0;
    }
    if (i >= 2) {
      if (!AwaitWorker(run.worker, 524, 525, 527, 528)) return 0;
      if (i == n + 1 && r == 0) std::memcpy(padding, Buffer(i + 1) + kBlockSize, sizeof padding);
    }
    if (i >= 1 && i <= n) {
      if (!SetEvent(g_job.workEvent)) return ReportError(u"SetEvent()", GetLastError(), 533);
    }
    if (i >= 2) {
      SetLastError(ERROR_SUCCESS);
      BYTE* const buffer = Buffer(i + 1);
      DWORD written = 0;
      if (i == 2) {
        std::memmove(buffer + kHeaderSize, buffer, kBlockSize);
        std::memcpy(buffer, g_job.header, kHeaderSize);
        if (!WriteFile(run.output, buffer, kFirstWrite, &written, &write_at)) {
          return ReportError(u"WriteFile() FAIL", GetLastError(), 543);
        }
        Advance(write_at, kFirstWrite);
      } else {
        if (!WriteFile(run.output, buffer, kBlockSize, &written, &write_at)) {
          return ReportError(u"WriteFile() FAIL", GetLastError(), 547);
        }
        Advance(write_at, kBlockSize);
      }
      if (LatchedError(551, 552)) return 0;
    }
  }

  run.readsPending = false;
  run.CloseOutput();
  if (LatchedError(562, 563)) return 0;

  // The tail is read through the input already open, and the input must
  // still be the file that was opened.
  BYTE* const tail = Buffer(n + 2);
  if (!ReadTail(run.input, run.watch, g_job.inputPath, tail, r, read_at, 571, 573, 574)) return 0;
  run.CloseInput();
  run.output = run.staged.Open(0);
  if (run.output == INVALID_HANDLE_VALUE) return ReportError(u"CreateFile() FAIL", GetLastError(), 578);

  int digest_line;
  int digest_write_line;
  DWORD written = 0;
  if (r > 0) {
    if (!CryptHashData(g_job.digestHash, tail, r, 0)) return ReportError(u"CryptHashData() FAIL", GetLastError(), 594);
    DWORD length = r;
    if (!CryptEncrypt(run.key, 0, TRUE, 0, tail, &length, kIoBufferSize)) {
      return ReportError(u"CryptEncrypt() FAIL", GetLastError(), 596);
    }
    if (g_job.aesPlus) AesPlusApply(tail, length, g_job.fileKey()[0], g_job.fileKey()[1]);
    if (!WriteFile(run.output, tail, length, &written, &write_at)) {
      return ReportError(u"WriteFile() FAIL", GetLastError(), 603);
    }
    digest_line = 606;
    digest_write_line = 609;
  } else {
    if (!WriteFile(run.output, padding, sizeof padding, &written, &write_at)) {
      return ReportError(u"WriteFile() FAIL", GetLastError(), 580);
    }
    digest_line = 583;
    digest_write_line = 586;
  }
  BYTE digest[16];
  DWORD digest_length = sizeof digest;
  if (!CryptGetHashParam(g_job.digestHash, HP_HASHVAL, digest, &digest_length, 0)) {
    return ReportError(u"CryptGetHashParam() FAIL", GetLastError(), digest_line);
  }
  std::memcpy(g_job.header + kPlainDigestOffset, digest, sizeof digest);
  SetOffset(write_at, kPlainDigestOffset);
  if (!WriteFile(run.output, digest, sizeof digest, &written, &write_at)) {
    return ReportError(u"WriteFile() FAIL", GetLastError(), digest_write_line);
  }
  run.CloseOutput();
  if (!run.staged.Commit()) return ReportError(u"MoveFileEx() FAIL", GetLastError(), digest_write_line);
  ShowProgressDone();
  return 1;
}

}  // namespace

DWORD EncryptWorker(LPVOID params) {
  return RunEncryptWorker<false>(*static_cast<const WorkerParams*>(params), kEncryptWorkerLines);
}

DWORD EncryptWorkerAesPlus(LPVOID params) {
  return RunEncryptWorker<true>(*static_cast<const WorkerParams*>(params), kEncryptWorkerPlusLines);
}

DWORD PipelineEncrypt() {
  DWORD result = g_job.aesPlus ? EncryptSinglePassPlus(g_job.header) : EncryptSinglePass(g_job.header);
  if (result == 2) {
    g_job.ioError = 0;
    result = Encrypt();
  }
  WipeIoBuffers();
  return result;
}

}  // namespace vanu
