/*
 * Decrypts a file too large for one pass on two threads that hand blocks to each other through
 * workEvent and doneEvent. The driver reads each whole block asynchronously, sets the worker on
 * it, then writes the block the worker finished before, so reading, decryption and writing
 * overlap. The worker drops the header from the first block and undoes AesPlus when asked. It
 * decrypts through the parallel decryptor when setKey is bound, otherwise through the CryptoAPI
 * key, and hashes the plaintext. The driver then handles the tail itself and checks the digest
 * before it commits the output.
 */
#include <cstring>

#include "core/aes_plus.h"
#include "core/file_header.h"
#include "core/single_pass.h"
#include "pipeline/parallel_decryptor.h"
#include "pipeline/pipeline.h"
#include "pipeline/pipeline_internal.h"

namespace vanu {
namespace {

using namespace pipeline;

struct WorkerLines {
  int set_key, wait, decrypt_parallel, advance_chain, decrypt, hash, signal;
};
constexpr WorkerLines kDecryptWorkerLines{804, 820, 837, 844, 852, 858, 864};
constexpr WorkerLines kDecryptWorkerPlusLines{890, 906, 930, 937, 946, 952, 958};

void FreeParallelDecryptor() {
  if (ParallelDecryptor.free != nullptr) ParallelDecryptor.free();
}

// A failure of the worker once the decryptor may be keyed: latch, report,
// free the decryptor, wake the driver.
DWORD KeyedWorkerFailure(LPCWSTR text, DWORD code, int line) {
  LatchIoError(code);
  ReportError(text, code, line);
  FreeParallelDecryptor();
  SetEvent(g_job.doneEvent);
  return 0;
}

DWORD ParallelFailure(LPCWSTR box_format, LPCWSTR text, DWORD result, int line) {
  LatchIoError(ERROR_INTERNAL_ERROR);
  ShowParallelDecryptorResult(box_format, result);
  FreeParallelDecryptor();
  ReportError(text, ERROR_INTERNAL_ERROR, line);
  SetEvent(g_job.doneEvent);
  return 0;
}

template <bool kPlus>
DWORD RunDecryptWorker(const WorkerParams& p, const WorkerLines& ln) {
  // These are the whole blocks the worker takes, and at least 16 bytes always stay for the
  // driver's tail: with 2 MiB blocks, a file of 5 MiB + 16 bytes gives n = 2.
  const LONGLONG n = (p.fileSize - 16) / kBlockSize;
  const bool bound = ParallelDecryptor.setKey != nullptr;
  const BYTE k0 = g_job.fileKey()[0];
  const BYTE k1 = g_job.fileKey()[1];
  // This holds the ciphertext block before the current one and is zero before the first. Only the
  // parallel path uses it.
  BYTE chain[16] = {};
  if (bound) {
    const DWORD result = ParallelDecryptor.setKey(g_job.parallelKey);
    // The driver's key copy is wiped once the decryptor has been handed it, whether or not keying
    // succeeded.
    WipeParallelKey();
    if (result != 0) {
      return ParallelFailure(u"Fennick_SetKey() FAIL %d %d %d", u"Fennick_SetKey() FAIL", result, ln.set_key);
    }
  }
  for (LONGLONG k = 1; k <= n; ++k) {
    BYTE* buffer = Buffer(k + 2);
    DWORD length = kBlockSize;
    const DWORD wait = WaitForSingleObject(g_job.workEvent, INFINITE);
    // A stop request is looked at before the wait's result, so a worker woken only to end exits
    // without a report.
    if (g_job.workerStop != 0) {
      FreeParallelDecryptor();
      SetEvent(g_job.doneEvent);
      return 0;
    }
    if (wait != WAIT_OBJECT_0) return KeyedWorkerFailure(u"WaitForSingleObject() FAIL", GetLastError(), ln.wait);
    if (k == 1) {
      // Block 0 starts with the header: drop it.
      std::memmove(buffer, buffer + kHeaderSize, kFirstPlain);
      length = kFirstPlain;
    }
    if constexpr (kPlus) AesPlusUndo(buffer, length, k0, k1);
    if (bound) {
      BYTE next_chain[16];
      // This is saved before the in-place decryption overwrites it: this block's last ciphertext
      // block is the chain for the next one.
      std::memcpy(next_chain, buffer + length - 16, sizeof next_chain);
      const DWORD result = ParallelDecryptor.decrypt(buffer, chain);
      std::memcpy(chain, next_chain, sizeof chain);
      if (result != 0) {
        return ParallelFailure(u"Fennick_Decrypt() FAIL %d %d %d", u"Fennick_Decrypt() FAIL", result,
                               ln.decrypt_parallel);
      }
      if (k == n) {
        // Moves the key's chain to the last ciphertext block, where the
        // driver's decryption of the tail continues.
        DWORD chain_length = sizeof chain;
        if (!CryptDecrypt(p.key, 0, FALSE, 0, chain, &chain_length)) {
          return KeyedWorkerFailure(u"CryptDecrypt() FAIL", GetLastError(), ln.advance_chain);
        }
      }
    } else if (!CryptDecrypt(p.key, 0, FALSE, 0, buffer, &length)) {
      return KeyedWorkerFailure(u"CryptDecrypt() FAIL", GetLastError(), ln.decrypt);
    }
    // The digest of the plaintext, here on the worker: splitting it from
    // the cipher onto a second core measured no faster for decryption,
    // whose cipher is several times faster than the digest.
    if (!CryptHashData(g_job.digestHash, buffer, length, 0)) {
      return KeyedWorkerFailure(u"CryptHashData() FAIL", GetLastError(), ln.hash);
    }
    // The event could not be set, so only the latched ioError tells the driver.
    if (!SetEvent(g_job.doneEvent)) {
      const DWORD err = GetLastError();
      LatchIoError(err);
      ReportError(u"SetEvent() FAIL", err, ln.signal);
      FreeParallelDecryptor();
      return 0;
    }
  }
  // The decryptor is freed on this path and on every early return above.
  FreeParallelDecryptor();
  return 0;
}

DWORD Decrypt() {
  if (!CheckSectorSize(g_job.inputPath)) {
    return ReportError(u"Can't get Read volume sector size.", ERROR_INTERNAL_ERROR, 987);
  }
  if (!CheckSectorSize(g_job.outputPath)) {
    return ReportError(u"Can't get Write volume sector size.", ERROR_INTERNAL_ERROR, 989);
  }
  // Both events are cleared first: a signal left from an earlier job would let a thread run ahead
  // of its block.
  if (!ResetEvent(g_job.workEvent)) return ReportError(u"ResetEvent() FAIL", GetLastError(), 991);
  if (!ResetEvent(g_job.doneEvent)) return ReportError(u"ResetEvent() FAIL", GetLastError(), 992);
  // The handle is cleared before anything can fail, so digestHash holds either this run's hash or
  // 0.
  g_job.digestHash = 0;

  // The worker reads its parameters until the run's clean-up has waited for
  // it, so they must outlive the run.
  WorkerParams params{};
  DriverRun run;
  if (!CryptImportKey(g_job.aesProvider, g_job.keyBlob, kKeyBlobSize, 0, 0, &run.key)) {
    return ReportError(u"CryptImportKey() FAIL", GetLastError(), 997);
  }
  if (ParallelDecryptor.setKey != nullptr) std::memcpy(g_job.parallelKey, g_job.fileKey(), sizeof g_job.parallelKey);
  if (!CryptCreateHash(g_job.baseProvider, CALG_MD5, 0, 0, &g_job.digestHash)) {
    return ReportError(u"CryptCreateHash() FAIL", GetLastError(), 1000);
  }
  if (!run.OpenFiles(1003, 1005)) return 0;

  OVERLAPPED read_at = {};
  OVERLAPPED write_at = {};
  LARGE_INTEGER size;
  if (!GetFileSizeEx(run.input, &size)) return ReportError(u"GetFileSizeEx() FAIL", GetLastError(), 1016);
  const LONGLONG s = size.QuadPart;
  const LONGLONG n = (s - 16) / kBlockSize;

  params = WorkerParams{run.key, s};
  g_job.workerStop = 0;
  run.worker = CreateThread(nullptr, 0, g_job.aesPlus ? DecryptWorkerAesPlus : DecryptWorker, &params, 0, nullptr);
  if (run.worker == nullptr) return ReportError(u"CreateThread() FAIL", GetLastError(), 1026);

  // Each iteration awaits the read started one iteration earlier and starts the next read. It then
  // waits for the worker's previous block, sets the worker on the block just read and writes block
  // i - 1. For n = 2, i runs from 0 to 3: reads start at 0 and 1, the worker is set at 1 and 2,
  // and writes happen at 2 and 3.
  for (LONGLONG i = 0; i <= n + 1; ++i) {
    ShowProgress(i, n + 2);
    if (g_job.cancelRequested != 0) return 0;
    if (i >= 1 && i <= n) {
      if (!AwaitRead(1039, 1041, 1042)) return 0;
    }
    if (i < n) {
      if (!StartRead(run.input, i, read_at, 1048, 1051)) return 0;
    }
    if (i >= 2) {
      // The driver waits for the worker before setting workEvent again, which keeps the worker on
      // one block at a time, so the buffer written next is finished.
      if (!AwaitWorker(run.worker, 1058, 1059, 1061, 1062)) return 0;
    }
    if (i >= 1 && i <= n) {
      if (!SetEvent(g_job.workEvent)) return ReportError(u"SetEvent()", GetLastError(), 1066);
    }
    if (i >= 2) {
      SetLastError(ERROR_SUCCESS);
      DWORD written = 0;
      if (i == 2) {
        if (!WriteFile(run.output, Buffer(0), kFirstPlain, &written, &write_at)) {
          return ReportError(u"WriteFile() FAIL", GetLastError(), 1074);
        }
        Advance(write_at, kFirstPlain);
      } else {
        if (!WriteFile(run.output, Buffer(i + 1), kBlockSize, &written, &write_at)) {
          return ReportError(u"WriteFile() FAIL", GetLastError(), 1078);
        }
        Advance(write_at, kBlockSize);
      }
      // A failure the worker latched in ioError ends the run between writes.
      if (LatchedError(1082, 1083)) return 0;
    }
  }

  run.readsPending = false;
  run.CloseOutput();
  if (LatchedError(1093, 1094)) return 0;

  // The tail is read through the input already open, and the input must
  // still be the file that was opened.
  const DWORD t = static_cast<DWORD>((s - 16) % kBlockSize) + 16;
  // The tail holds t bytes, from 16 to kBlockSize + 15. For a file of 5 MiB + 16 bytes with 2 MiB
  // blocks that is 1 MiB + 16.
  BYTE* const tail = Buffer(n + 2);
  if (!ReadTail(run.input, run.watch, g_job.inputPath, tail, t, read_at, 1101, 1103, 1104)) return 0;
  run.CloseInput();
  // write_at keeps the offset the block writes advanced, so the tail lands right after them
  // through the reopened output.
  run.output = run.staged.Open(0);
  if (run.output == INVALID_HANDLE_VALUE) return ReportError(u"CreateFile() FAIL", GetLastError(), 1107);

  if (g_job.aesPlus) AesPlusUndo(tail, t, g_job.fileKey()[0], g_job.fileKey()[1]);
  DWORD p = t;
  // p comes back as the plaintext length, which may be 0. In that case nothing is written and the
  // digest check reports under its other value.
  if (!DecryptTail(run.key, tail, &p, 1119)) return 0;
  if (!CryptHashData(g_job.digestHash, tail, p, 0)) return ReportError(u"CryptHashData() FAIL", GetLastError(), 1122);
  int digest_line = 1130;
  if (p > 0) {
    DWORD written = 0;
    if (!WriteFile(run.output, tail, p, &written, &write_at)) {
      return ReportError(u"WriteFile() FAIL", GetLastError(), 1137);
    }
    digest_line = 1144;
  }
  ShowProgressDone();
  if (!DigestMatches(digest_line)) return 0;
  run.CloseOutput();
  // The output is committed only after the digest matched, so a wrong key or a damaged file never
  // gets here.
  if (!run.staged.Commit()) return ReportError(u"MoveFileEx() FAIL", GetLastError(), 1137);
  return 1;
}

}  // namespace

DWORD DecryptWorker(LPVOID params) {
  return RunDecryptWorker<false>(*static_cast<const WorkerParams*>(params), kDecryptWorkerLines);
}

DWORD DecryptWorkerAesPlus(LPVOID params) {
  return RunDecryptWorker<true>(*static_cast<const WorkerParams*>(params), kDecryptWorkerPlusLines);
}

DWORD PipelineDecrypt() {
  g_job.integrityOk = 1;
  DWORD result = g_job.aesPlus ? DecryptSinglePassPlus() : DecryptSinglePass();
  if (result == 2) {
    // ioError is cleared so that a latch left by the single pass cannot end the pipelined run at
    // once.
    g_job.ioError = 0;
    result = Decrypt();
  }
  // The I/O buffers are wiped whatever the result, including a result of the single pass.
  WipeIoBuffers();
  return result;
}

}  // namespace vanu
