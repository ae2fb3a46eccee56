/*
 * Verifies an encrypted file without writing anything. PipelineVerify first runs the single-pass
 * verifier and falls back to the pipelined Verify only when that returns 2. Verify reads the body
 * block by block with asynchronous unbuffered reads into three rotating buffers. It decrypts each
 * block in one of three ways: through the parallel decryptor when one is bound, on this thread
 * with the digest trailing on a hash thread, or on this thread alone. It feeds the plaintext to
 * the digest, then decrypts the tail as the final piece and compares the digest with the one in
 * the header. VerifyRun's destructor does the clean-up on every return.
 */
#include <algorithm>
#include <cstring>

#include "core/aes_plus.h"
#include "core/file_header.h"
#include "core/single_pass.h"
#include "pipeline/hash_thread.h"
#include "pipeline/parallel_decryptor.h"
#include "pipeline/pipeline.h"
#include "pipeline/pipeline_internal.h"

namespace vanu {
namespace {

using namespace pipeline;

// What one verification holds; the destructor is its clean-up: free the
// parallel decryptor, destroy the key, cancel the pending read and close the
// file, destroy the hash.
struct VerifyRun {
  // Decided once, when the run is built: the parallel decryptor is used only if its key setter is
  // present, and only then is it freed.
  bool bound = ParallelDecryptor.setKey != nullptr;
  HCRYPTKEY key = 0;
  HANDLE input = INVALID_HANDLE_VALUE;
  bool readsPending = true;
  InputWatch watch;
  // Without the parallel decryptor the digest trails the cipher on a thread
  // of its own, when one can be had.
  HashThread hasher;
  bool beside = false;

  VerifyRun() = default;
  VerifyRun(const VerifyRun&) = delete;
  VerifyRun& operator=(const VerifyRun&) = delete;

  // The hash thread is stopped first, so nothing still reads the digest when it is destroyed
  // below.
  ~VerifyRun() {
    hasher.Stop();
    if (bound && ParallelDecryptor.free != nullptr) ParallelDecryptor.free();
    if (key != 0) CryptDestroyKey(key);
    CloseInput();
    if (g_job.digestHash != 0) CryptDestroyHash(g_job.digestHash);
    g_job.digestHash = 0;
  }

  void CloseInput() { CloseAsyncInput(input, readsPending); }
};

DWORD Verify(LPCWSTR path) {
  // Read completions latch their errors here, so a code left by an earlier job must not be seen as
  // this run's.
  g_job.ioError = 0;
  if (!CheckSectorSize(path)) return ReportError(u"Can't get Read volume sector size.", ERROR_INTERNAL_ERROR, 1330);
  g_job.digestHash = 0;

  VerifyRun run;
  if (run.bound) {
    const DWORD result = ParallelDecryptor.setKey(g_job.fileKey());
    if (result != 0) {
      ShowParallelDecryptorResult(u"Fennick_SetKey() FAIL %d %d %d", result);
      return ReportError(u"Fennick_SetKey() FAIL", ERROR_INTERNAL_ERROR, 1340);
    }
  }
  if (!CryptImportKey(g_job.aesProvider, g_job.keyBlob, kKeyBlobSize, 0, 0, &run.key)) {
    return ReportError(u"CryptImportKey() FAIL", GetLastError(), 1344);
  }
  if (!CryptCreateHash(g_job.baseProvider, CALG_MD5, 0, 0, &g_job.digestHash)) {
    return ReportError(u"CryptCreateHash() FAIL", GetLastError(), 1346);
  }
  run.input = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                          FILE_FLAG_OVERLAPPED | FILE_FLAG_NO_BUFFERING, nullptr);
  if (run.input == INVALID_HANDLE_VALUE || !run.watch.Start(run.input)) {
    return ReportError(u"CreateFile() FAIL", GetLastError(), 1349);
  }
  OVERLAPPED read_at = {};
  LARGE_INTEGER size;
  if (!GetFileSizeEx(run.input, &size)) return ReportError(u"GetFileSizeEx() FAIL", GetLastError(), 1356);
  // The hash thread runs only without the parallel decryptor, only when g_verifyHashBeside is set,
  // and only if it starts.
  run.beside = !run.bound && g_verifyHashBeside && run.hasher.Start(g_job.digestHash);
  const LONGLONG s = size.QuadPart;
  // The body is n whole blocks; the rest, plus 16 bytes, is the tail. For s = 3·kBlockSize + 16, n
  // = 3 and the tail is 16 bytes.
  const LONGLONG n = (s - 16) / kBlockSize;
  const BYTE k0 = g_job.fileKey()[0];
  const BYTE k1 = g_job.fileKey()[1];
  BYTE chain[16] = {};

  for (LONGLONG i = 0; i <= n + 1; ++i) {
    ShowProgress(i, n + 2);
    if (g_job.cancelRequested != 0) return 0;
    if (i >= 1 && i <= n) {
      if (!AwaitRead(1371, 1373, 1374)) return 0;
    }
    if (i < n) {
      if (!StartRead(run.input, i, read_at, 1380, 1383)) return 0;
    }
    if (i >= 1 && i <= n) {
      // Cycle i handles the block read in cycle i-1: Buffer(i+2) is the same buffer as
      // Buffer(i-1). For i = 1 that is ioBuffers[0], filled by StartRead(0).
      BYTE* const buffer = Buffer(i + 2);
      DWORD length = kBlockSize;
      bool hashed = false;
      // Block 0 begins with the header: its ciphertext is moved to the front and only kFirstPlain
      // bytes count.
      if (i == 1) {
        std::memmove(buffer, buffer + kHeaderSize, kFirstPlain);
        length = kFirstPlain;
        std::memset(chain, 0, sizeof chain);
      }
      if (g_job.aesPlus) AesPlusUndo(buffer, length, k0, k1);
      if (run.bound) {
        BYTE next_chain[16];
        // The last ciphertext block is saved before the in-place decryption overwrites it, because
        // it chains into the next block.
        std::memcpy(next_chain, buffer + length - 16, sizeof next_chain);
        const DWORD result = ParallelDecryptor.decrypt(buffer, chain);
        std::memcpy(chain, next_chain, sizeof chain);
        if (result != 0) {
          ShowParallelDecryptorResult(u"Fennick_Decrypt() FAIL %d %d %d", result);
          return ReportError(u"Fennick_Decrypt() FAIL", ERROR_INTERNAL_ERROR, 1408);
        }
        // Decrypting the saved last ciphertext block, and discarding the result, moves the key's
        // chain onto it, so the tail's decryption below continues the chain.
        if (i == n) {
          DWORD chain_length = sizeof chain;
          if (!CryptDecrypt(run.key, 0, FALSE, 0, chain, &chain_length)) {
            return ReportError(u"CryptDecrypt() FAIL", GetLastError(), 1413);
          }
        }
      } else if (run.beside) {
        // The hash thread follows the cipher through the block. Ready publishes how far the
        // plaintext is done, and Abandon makes it let go before returning on failure.
        run.hasher.Trail(buffer, length);
        for (DWORD offset = 0; offset < length; offset += kHashChunk) {
          DWORD piece = std::min(kHashChunk, length - offset);
          if (!CryptDecrypt(run.key, 0, FALSE, 0, buffer + offset, &piece)) {
            const DWORD err = GetLastError();
            run.hasher.Abandon();
            return ReportError(u"CryptDecrypt() FAIL", err, 1417);
          }
          run.hasher.Ready(offset + piece);
        }
        DWORD error = 0;
        DWORD hashed_bytes = 0;
        // Waiting for the whole block keeps the digest in order and keeps the buffer from being
        // read into again while it is still being hashed.
        if (!run.hasher.AwaitHashed(length, &hashed_bytes, &error)) return ReportError(u"CryptHashData() FAIL", error, 1420);
        hashed = true;
      } else if (!CryptDecrypt(run.key, 0, FALSE, 0, buffer, &length)) {
        return ReportError(u"CryptDecrypt() FAIL", GetLastError(), 1417);
      }
      if (!hashed && !CryptHashData(g_job.digestHash, buffer, length, 0)) {
        return ReportError(u"CryptHashData() FAIL", GetLastError(), 1420);
      }
      if (LatchedError(1422, 1423)) return 0;
    }
  }

  // Every read that was started has been waited for by now, so closing the input cancels none.
  run.readsPending = false;
  if (LatchedError(1431, 1432)) return 0;

  // The tail is read through the file already open, and the file must still
  // be the one that was opened.
  const DWORD t = static_cast<DWORD>((s - 16) % kBlockSize) + 16;
  BYTE* const tail = Buffer(n + 2);
  if (!ReadTail(run.input, run.watch, path, tail, t, read_at, 1439, 1441, 1442)) return 0;
  run.CloseInput();
  const DWORD latched = g_job.ioError.load();
  if (latched != 0) return ReportError(u"LAST BLOCK Error\n", latched, 1444);

  // The tail is undone and decrypted as final; p becomes the plaintext length. A bad padding
  // clears integrityOk and returns 0 with no message.
  if (g_job.aesPlus) AesPlusUndo(tail, t, k0, k1);
  DWORD p = t;
  if (!DecryptTail(run.key, tail, &p, 1456)) return 0;
  if (!CryptHashData(g_job.digestHash, tail, p, 0)) return ReportError(u"CryptHashData() FAIL", GetLastError(), 1459);
  ShowProgressDone();
  return DigestMatches(p == 0 ? 1467 : 1480) ? 1 : 0;
}

}  // namespace

DWORD PipelineVerify(LPCWSTR path) {
  // Cleared only by a failed padding or digest check, so it starts each verification set.
  g_job.integrityOk = 1;
  DWORD result = g_job.aesPlus ? VerifySinglePassPlus(path) : VerifySinglePass(path);
  if (result == 2) result = Verify(path);
  // The I/O buffers are wiped whatever the result.
  WipeIoBuffers();
  return result;
}

}  // namespace vanu
