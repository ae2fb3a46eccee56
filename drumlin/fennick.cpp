// Decrypts one 2 MiB block of AES-256-CBC ciphertext in place on 2, 4 or 8
// threads. CBC decryption of a 16-byte block needs only the ciphertext block
// before it, so the block is cut into equal slices, each decrypted by its own
// thread from the last ciphertext block of the slice before it.
#include <atomic>
#include <cstring>

#include "drumlin/drumlin_internal.h"
#include "drumlin/fennick.h"
#include "platform/crypto/crypt.h"
#include "platform/base/error.h"
#include "platform/files/file.h"
#include "platform/ui/msgbox.h"
#include "platform/system/sync.h"
#include "platform/system/system.h"

namespace drumlin {
namespace {

using namespace win;

constexpr DWORD kBlock = 0x200000;
constexpr DWORD kMaxThreads = 8;

// Result codes: kind in bits 0-3, detail in bits 4-17, location in bits 18-31.
constexpr DWORD Result(DWORD kind, DWORD detail, DWORD location) { return location << 18 | detail << 4 | kind; }

constexpr DWORD kOneProcessor = Result(1, 0, 64);
constexpr DWORD kAcquireFailed = Result(14, 0, 74);
constexpr DWORD kImportFailed = Result(14, 0, 82);
constexpr DWORD kThreadFailed = Result(14, 0, 129);
constexpr DWORD kWaitFailedBase = Result(13, 0, 132);
constexpr DWORD kSliceFailed = Result(1, 0, 133);
static_assert(kOneProcessor == 0x1000001 && kAcquireFailed == 0x128000E && kImportFailed == 0x148000E &&
              kThreadFailed == 0x204000E && kWaitFailedBase == 0x210000D && kSliceFailed == 0x2140001);

// The library's process-wide state. Calls never overlap (the program makes
// them from one thread of one job at a time); the slice threads only read it,
// except for the thread error.
struct State {
  std::atomic<DWORD> threadError{0};
  DWORD threadCount = 0;
  BYTE* currentBlock = nullptr;
  BYTE seeds[kMaxThreads][16] = {};
  HCRYPTKEY key = 0;
  HCRYPTPROV provider = 0;
};

State g;

constexpr BYTE kBlobHead[12] = {0x08, 0x02, 0x00, 0x00, 0x10, 0x66, 0x00, 0x00, 32, 0, 0, 0};

DWORD SliceThread(LPVOID argument) {
  const auto index = static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(argument));
  const DWORD slice = kBlock / g.threadCount;
  HCRYPTKEY own = 0;
  DWORD length = 16;
  bool ok = CryptDuplicateKey(g.key, nullptr, 0, &own) != 0;
  // Decrypting the seed sets the duplicate's chain to the ciphertext block
  // in front of the slice; the output is not used.
  ok = ok && CryptDecrypt(own, 0, FALSE, 0, g.seeds[index], &length) != 0;
  length = slice;
  ok = ok && CryptDecrypt(own, 0, FALSE, 0, g.currentBlock + static_cast<size_t>(index) * slice, &length) != 0;
  if (!ok) {
    DWORD expected = 0;
    g.threadError.compare_exchange_strong(expected, GetLastError());
  }
  if (own != 0) CryptDestroyKey(own);
  return 0;
}

void ReleaseProvider() {
  if (g.provider != 0) CryptReleaseContext(g.provider, 0);
  g.provider = 0;
}

}  // namespace

DWORD ThreadCountFor(DWORD processors) {
  if (processors == 3) return 2;
  if (processors >= 5 && processors <= 7) return 4;
  return processors < kMaxThreads ? processors : kMaxThreads;
}

DWORD ThreadCount() { return g.threadCount; }

void ProcessAttach() { g.provider = 0; }

void ProcessDetach() { ReleaseProvider(); }

}  // namespace drumlin

using namespace drumlin;

extern "C" uint32_t Fennick_Init(void) {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  g.threadCount = info.dwNumberOfProcessors;
  if (info.dwNumberOfProcessors <= 1) {
    const bool japanese = PRIMARYLANGID(GetSystemDefaultLangID()) == LANG_JAPANESE;
    MessageBoxW(nullptr, japanese ? u"CPU 1個しか認識されていません" : u"Only 1 CPU.", u"VanuVanu Multithread", MB_OK);
    return kOneProcessor;
  }
  g.threadCount = ThreadCountFor(info.dwNumberOfProcessors);
  if (g.provider != 0) return 0;  // already initialised
  if (!CryptAcquireContextW(&g.provider, nullptr, MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES, 0) &&
      !CryptAcquireContextW(&g.provider, nullptr, MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES, CRYPT_NEWKEYSET)) {
    g.provider = 0;
    return kAcquireFailed;
  }
  RegisterProcessDetach();
  return 0;
}

extern "C" uint32_t Fennick_SetKey(const unsigned char* key) {
  if (g.key != 0) {
    // A key still held from an earlier job is replaced.
    CryptDestroyKey(g.key);
    g.key = 0;
  }
  BYTE blob[44];
  std::memcpy(blob, kBlobHead, sizeof kBlobHead);
  if (key != nullptr) std::memcpy(blob + 12, key, 32);
  const BOOL ok = key != nullptr && CryptImportKey(g.provider, blob, sizeof blob, 0, 0, &g.key);
  volatile BYTE* wipe = blob;
  for (size_t i = 0; i < sizeof blob; ++i) wipe[i] = 0;
  if (!ok) {
    g.key = 0;
    return kImportFailed;
  }
  return 0;
}

extern "C" uint32_t Fennick_Decrypt(unsigned char* block, const unsigned char* iv) {
  const DWORD t = g.threadCount;
  if (t == 0) return kSliceFailed;  // never initialised: refused
  const DWORD slice = kBlock / t;
  std::memcpy(g.seeds[0], iv, 16);
  for (DWORD j = 1; j < t; ++j) std::memcpy(g.seeds[j], block + static_cast<size_t>(j) * slice - 16, 16);
  g.currentBlock = block;
  g.threadError = 0;
  HANDLE threads[kMaxThreads] = {};
  for (DWORD i = 0; i < t; ++i) {
    threads[i] = CreateThread(nullptr, 0, SliceThread, reinterpret_cast<LPVOID>(static_cast<ULONG_PTR>(i)), 0, nullptr);
    if (threads[i] == nullptr) {
      if (i > 0) WaitForMultipleObjects(i, threads, TRUE, INFINITE);
      for (DWORD j = 0; j < i; ++j) CloseHandle(threads[j]);
      return kThreadFailed;
    }
  }
  const DWORD wait = WaitForMultipleObjects(t, threads, TRUE, INFINITE);
  if (wait >= t) {
    // The threads may still run: let them finish before the caller takes the
    // block back.
    for (DWORD i = 0; i < t; ++i) WaitForSingleObject(threads[i], INFINITE);
  }
  for (DWORD i = 0; i < t; ++i) CloseHandle(threads[i]);
  if (wait >= t) return kWaitFailedBase | (wait >= 16384 ? 16383 : wait) << 4;
  return g.threadError != 0 ? kSliceFailed : 0;
}

extern "C" int Fennick_Free(void) {
  if (g.key == 0) return FALSE;
  const BOOL ok = CryptDestroyKey(g.key);
  g.key = 0;
  return ok;
}
