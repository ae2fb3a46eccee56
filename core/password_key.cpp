/*
 * Derives the 32-byte password key by PBKDF2 with HMAC-SHA1, each HMAC built from two SHA-1 hash
 * objects of g_job.baseProvider. DerivePasswordKey calls HmacSha1 30000 times per output block,
 * feeding each result back as the next message. Scratch structs wipe key material on every exit,
 * and any failing hash call is reported with its fixed site number and ends the derivation with 0.
 */
#include "core/password_key.h"

#include <cstring>

#include "core/job_state.h"
#include "core/report.h"
#include "platform/crypto/crypt.h"
#include "platform/base/error.h"
#include "platform/system/memory.h"

namespace vanu {
namespace {

constexpr DWORD kHmacKeySize = 64;
constexpr DWORD kSha1Size = 20;
constexpr DWORD kMaxPasswordBytes = 32;
constexpr DWORD kIterations = 30000;
constexpr DWORD kDerivedSize = 32;
constexpr BYTE kSalt[] = {'G', 'r', 'a', 'y', ' ', 'o', 'w', 'l', 's', ' ', 'n',
                          'a', 'p', ' ', 'a', 't', ' ', 'n', 'o', 'o', 'n'};
constexpr DWORD kSaltSize = sizeof kSalt;  // 21 bytes, no terminator
// The salt plus the 4-byte big-endian block index: 21 + 4 = 25 bytes, the length of the first HMAC
// message of each block.
constexpr DWORD kMessageSize = kSaltSize + 4;

// One SHA-1 hash object; destroyed on every exit of HmacSha1.
class Sha1 {
 public:
  Sha1() = default;
  Sha1(const Sha1&) = delete;
  Sha1& operator=(const Sha1&) = delete;
  ~Sha1() { Destroy(); }

  bool Create() { return CryptCreateHash(g_job.baseProvider, CALG_SHA1, 0, 0, &hash_) != FALSE; }
  bool Hash(const BYTE* data, DWORD length) { return CryptHashData(hash_, data, length, 0) != FALSE; }
  bool Digest(BYTE* out) {
    DWORD size = kSha1Size;
    return CryptGetHashParam(hash_, HP_HASHVAL, out, &size, 0) != FALSE;
  }
  void Destroy() {
    if (hash_ != 0) CryptDestroyHash(hash_);
    hash_ = 0;
  }

 private:
  HCRYPTHASH hash_ = 0;
};

// The key-derived pad and the inner digest, wiped on every exit.
struct HmacScratch {
  BYTE pad[kHmacKeySize];
  BYTE inner[kSha1Size];
  ~HmacScratch() { SecureZeroMemory(this, sizeof *this); }
};

int Fail(LPCWSTR text, int line) { return ReportError(text, GetLastError(), line); }

// K, T and U of one derivation, wiped on every exit.
struct DeriveScratch {
  BYTE k[kHmacKeySize];
  BYTE t[kSha1Size];
  BYTE u[kMessageSize];
  ~DeriveScratch() { SecureZeroMemory(this, sizeof *this); }
};

}  // namespace

int HmacSha1(const BYTE* k, BYTE* message, DWORD length) {
  HmacScratch s;
  {
    Sha1 inner;
    if (!inner.Create()) return Fail(u"CryptCreateHash() FAIL", 455);
    // The inner pad is each of the 64 key bytes XOR 0x36. The caller has already zero-padded the
    // key to 64 bytes.
    for (DWORD i = 0; i < kHmacKeySize; ++i) s.pad[i] = k[i] ^ 0x36;
    if (!inner.Hash(s.pad, kHmacKeySize)) return Fail(u"CryptHashData() FAIL", 460);
    if (!inner.Hash(message, length)) return Fail(u"CryptHashData() FAIL", 462);
    if (!inner.Digest(s.inner)) return Fail(u"CryptGetHashParam() FAIL", 465);
  }
  Sha1 outer;
  if (!outer.Create()) return Fail(u"CryptCreateHash() FAIL", 469);
  for (DWORD i = 0; i < kHmacKeySize; ++i) s.pad[i] = k[i] ^ 0x5C;
  if (!outer.Hash(s.pad, kHmacKeySize)) return Fail(u"CryptHashData() FAIL", 472);
  if (!outer.Hash(s.inner, kSha1Size)) return Fail(u"CryptHashData() FAIL", 474);
  // Writing the digest over the message lets DerivePasswordKey chain rounds in one buffer: its
  // first 20 bytes now hold the next U.
  if (!outer.Digest(message)) return Fail(u"CryptGetHashParam() FAIL", 477);
  return 1;
}

int DerivePasswordKey(const WCHAR* password, BYTE* out) {
  DeriveScratch s;
  std::memset(s.k, 0, sizeof s.k);
  // Only the low byte of each unit is kept, and at most 32 of them. The rest of k stays zero, as
  // HMAC pads a short key.
  for (DWORD i = 0; i < kMaxPasswordBytes && password[i] != 0; ++i) {
    s.k[i] = static_cast<BYTE>(password[i] & 0xFF);
  }
  for (DWORD block = 1; block <= 2; ++block) {
    std::memset(s.t, 0, sizeof s.t);
    std::memcpy(s.u, kSalt, kSaltSize);
    s.u[kSaltSize + 0] = 0;
    s.u[kSaltSize + 1] = 0;
    s.u[kSaltSize + 2] = 0;
    s.u[kSaltSize + 3] = static_cast<BYTE>(block);
    DWORD length = kMessageSize;
    // Round 0 hashes the 25-byte salt message and every later round hashes the previous 20-byte
    // result. T collects the XOR of all 30000 results.
    for (DWORD round = 0; round < kIterations; ++round) {
      if (!HmacSha1(s.k, s.u, length)) return 0;
      length = kSha1Size;
      for (DWORD j = 0; j < kSha1Size; ++j) s.t[j] ^= s.u[j];
    }
    if (block == 1) {
      std::memcpy(out, s.t, kSha1Size);
    } else {
      // Block 2 supplies only 32 - 20 = 12 bytes, ending the key at byte 31.
      std::memcpy(out + kSha1Size, s.t, kDerivedSize - kSha1Size);
    }
  }
  return 1;
}

}  // namespace vanu
