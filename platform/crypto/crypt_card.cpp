/*
 * Implements the smart-card provider and key handles on top of the p11 module layer.
 * AcquireContext opens the PKCS#11 module, lists its keys and picks the default container's key;
 * GetUserKey then issues a CardKey carrying that key reference. Handles are raw CardProvider and
 * CardKey addresses recorded in two registries under one mutex, and the Owns checks let the
 * generic Crypt calls route a handle here only when it was issued here. Modules are shared, so a
 * key keeps its module open after its provider is released.
 */
#include "platform/crypto/crypt_card.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/testhooks.h"
#include "platform/base/wstr.h"
#include "platform/crypto/ncrypt.h"
#include "platform/crypto/p11.h"
#include "platform/system/memory.h"

namespace win::card_capi {
namespace {

struct CardProvider {
  std::shared_ptr<p11::Module> module;
  p11::KeyRef key;  // the default container's key
  // False when the module listed no keys, which only the base smart-card provider accepts;
  // GetUserKey then fails with NTE_NO_KEY.
  bool has_key = false;
};

struct CardKey {
  std::shared_ptr<p11::Module> module;
  p11::KeyRef key;
  // Set by SetKeyParam and empty until then; Decrypt passes it to the token.
  std::vector<BYTE> label;  // KP_OAEP_PARAMS
};

// Guards both registries.
std::mutex g_mutex;
// Allocated once and never destroyed.
std::unordered_set<ULONG_PTR>& Providers() {
  static auto* set = new std::unordered_set<ULONG_PTR>;
  return *set;
}
std::unordered_set<ULONG_PTR>& Keys() {
  static auto* set = new std::unordered_set<ULONG_PTR>;
  return *set;
}

bool Contains(std::unordered_set<ULONG_PTR>& set, ULONG_PTR h) {
  std::lock_guard lock(g_mutex);
  // Zero is never treated as registered.
  return h != 0 && set.count(h) != 0;
}

// Null for any handle that is not registered, including one already released, so such handles are
// refused before being dereferenced.
CardProvider* AsProvider(HCRYPTPROV h) { return Contains(Providers(), h) ? reinterpret_cast<CardProvider*>(h) : nullptr; }
CardKey* AsKey(HCRYPTKEY h) { return Contains(Keys(), h) ? reinterpret_cast<CardKey*>(h) : nullptr; }

bool IsTokenProvider(std::u16string_view name) { return name == Utf8ToUtf16(kTokenCryptoProviderA); }

}  // namespace

bool IsCardProvider(std::u16string_view name) {
  return name == Utf8ToUtf16(MS_SCARD_PROV_A) || IsTokenProvider(name);
}

BOOL AcquireContext(HCRYPTPROV* prov, std::u16string_view name, DWORD prov_type, DWORD /*flags*/) {
  *prov = 0;
  // Both card providers need PROV_RSA_FULL.
  if (prov_type != PROV_RSA_FULL) return FailWith(0x8009001B);  // NTE_PROV_TYPE_NO_MATCH
  const bool token = IsTokenProvider(name);
  std::string path;
  if (token) {
    // The token provider reports a missing module as NTE_KEYSET_NOT_DEF, both when no path is
    // found and when opening fails with NTE_PROV_DLL_NOT_FOUND.
    if (!p11::TokenModulePath(&path)) return FailWith(NTE_KEYSET_NOT_DEF);
  } else {
    path = p11::CardModulePath();
  }
  DWORD status = 0;
  std::shared_ptr<p11::Module> module = p11::Module::Open(path, &status);
  if (module == nullptr) return FailWith(token && status == NTE_PROV_DLL_NOT_FOUND ? NTE_KEYSET_NOT_DEF : status);
  std::vector<p11::KeyRef> keys;
  status = p11::ListKeys(*module, &keys);
  // With no card, the token provider reports NTE_BAD_KEYSET and the base provider
  // SCARD_E_NO_SMARTCARD.
  if (status == SCARD_E_NO_SMARTCARD) return FailWith(token ? NTE_BAD_KEYSET : SCARD_E_NO_SMARTCARD);
  if (status != 0) return FailWith(status);
  auto* p = new CardProvider{std::move(module), {}, false};
  // The default container: the first present token, and its first key.
  if (!keys.empty()) {
    const unsigned long first_slot = keys.front().slot;
    auto it = std::find_if(keys.begin(), keys.end(), [&](const p11::KeyRef& k) { return k.slot == first_slot; });
    p->key = *it;
    p->has_key = true;
  } else if (token) {
    delete p;
    return FailWith(NTE_BAD_KEYSET);
  }
  // Registered only once fully built, so the Owns checks never see a half-made provider.
  std::lock_guard lock(g_mutex);
  Providers().insert(reinterpret_cast<ULONG_PTR>(p));
  *prov = reinterpret_cast<HCRYPTPROV>(p);
  return TRUE;
}

bool OwnsProvider(HCRYPTPROV prov) { return Contains(Providers(), prov); }
bool OwnsKey(HCRYPTKEY key) { return Contains(Keys(), key); }

BOOL ReleaseContext(HCRYPTPROV prov) {
  {
    std::lock_guard lock(g_mutex);
    // Erased under the lock before deletion, so a second release of the same handle fails with
    // ERROR_INVALID_PARAMETER.
    if (Providers().erase(prov) == 0) return FailWith(ERROR_INVALID_PARAMETER);
  }
  delete reinterpret_cast<CardProvider*>(prov);
  return TRUE;
}

BOOL GetUserKey(HCRYPTPROV prov, DWORD key_spec, HCRYPTKEY* key) {
  if (key == nullptr) return FailWith(ERROR_INVALID_PARAMETER);
  *key = 0;
  CardProvider* p = AsProvider(prov);
  if (p == nullptr) return FailWith(ERROR_INVALID_PARAMETER);
  if (testhooks::ShouldFail("CryptGetUserKey")) return FALSE;
  if (key_spec != AT_KEYEXCHANGE || !p->has_key) return FailWith(NTE_NO_KEY);
  // Each call makes a new CardKey with an empty label, sharing the provider's module.
  auto* k = new CardKey{p->module, p->key, {}};
  std::lock_guard lock(g_mutex);
  Keys().insert(reinterpret_cast<ULONG_PTR>(k));
  *key = reinterpret_cast<HCRYPTKEY>(k);
  return TRUE;
}

BOOL GetKeyParam(HCRYPTKEY key, DWORD param, BYTE* data, DWORD* data_len) {
  CardKey* k = AsKey(key);
  if (k == nullptr) return FailWith(NTE_BAD_KEY);
  if (data_len == nullptr) return FailWith(ERROR_INVALID_PARAMETER);
  if (testhooks::ShouldFail("CryptGetKeyParam")) return FALSE;
  auto give = [&](const void* value, DWORD size) -> BOOL {
    if (data == nullptr) {
      *data_len = size;
      return TRUE;
    }
    if (*data_len < size) {
      *data_len = size;
      return FailWith(ERROR_MORE_DATA);
    }
    std::copy_n(static_cast<const BYTE*>(value), size, data);
    *data_len = size;
    return TRUE;
  };
  switch (param) {
    case KP_CERTIFICATE:
      // An empty certificate means the key came with none.
      if (k->key.certificate.empty()) return FailWith(SCARD_E_NO_SUCH_CERTIFICATE);
      return give(k->key.certificate.data(), static_cast<DWORD>(k->key.certificate.size()));
    case KP_KEYLEN: {
      const DWORD bits = p11::KeyBits(k->key);
      // Zero bits means the key size is unknown, which is reported as a bad key.
      if (bits == 0) return FailWith(NTE_BAD_KEY);
      return give(&bits, sizeof bits);
    }
    default:
      return FailWith(NTE_BAD_TYPE);
  }
}

BOOL SetKeyParam(HCRYPTKEY key, DWORD param, const BYTE* data) {
  CardKey* k = AsKey(key);
  if (k == nullptr) return FailWith(NTE_BAD_KEY);
  if (testhooks::ShouldFail("CryptSetKeyParam")) return FALSE;
  if (param != KP_OAEP_PARAMS) return FailWith(NTE_BAD_TYPE);
  const auto* blob = reinterpret_cast<const CRYPT_DATA_BLOB*>(data);
  // A cbData of zero clears the label, and pbData may then be null.
  if (blob == nullptr || (blob->cbData > 0 && blob->pbData == nullptr)) return FailWith(ERROR_INVALID_PARAMETER);
  k->label.assign(blob->pbData, blob->pbData + blob->cbData);
  return TRUE;
}

BOOL Decrypt(HCRYPTKEY key, BOOL final, DWORD flags, BYTE* data, DWORD* data_len) {
  CardKey* k = AsKey(key);
  if (k == nullptr) return FailWith(NTE_BAD_KEY);
  // Only single final calls are accepted; nothing chains across calls.
  if (data == nullptr || data_len == nullptr || !final) return FailWith(ERROR_INVALID_PARAMETER);
  if (testhooks::ShouldFail("CryptDecrypt")) return FALSE;
  // The input must be exactly one modulus-sized block: 2048 bits gives (2048 + 7) / 8 = 256 bytes.
  const DWORD block = (p11::KeyBits(k->key) + 7) / 8;
  if (block == 0 || *data_len != block) return FailWith(NTE_BAD_LEN);
  // The CryptoAPI gives RSA data least significant byte first; the token
  // takes it the other way round.
  std::vector<BYTE> big(data, data + block);
  std::reverse(big.begin(), big.end());
  std::vector<BYTE> plain(block);
  size_t plain_len = 0;
  const p11::Padding padding = (flags & CRYPT_OAEP) ? p11::Padding::kOaepSha1 : p11::Padding::kPkcs1;
  const DWORD status = p11::Decrypt(*k->module, k->key, padding, k->label.data(), k->label.size(), big.data(),
                                    big.size(), plain.data(), plain.size(), &plain_len);
  // Both working copies are wiped on every path; on success only plain_len bytes are copied back
  // over the input.
  SecureZeroMemory(big.data(), big.size());
  if (status != 0) {
    SecureZeroMemory(plain.data(), plain.size());
    return FailWith(status);
  }
  std::copy_n(plain.data(), plain_len, data);
  SecureZeroMemory(plain.data(), plain.size());
  *data_len = static_cast<DWORD>(plain_len);
  return TRUE;
}

BOOL DestroyKey(HCRYPTKEY key) {
  {
    std::lock_guard lock(g_mutex);
    // Erased before deletion, as in ReleaseContext, so a second destroy fails with NTE_BAD_KEY.
    if (Keys().erase(key) == 0) return FailWith(NTE_BAD_KEY);
  }
  delete reinterpret_cast<CardKey*>(key);
  return TRUE;
}

// Registered providers and keys not yet released.
long LiveObjects() {
  std::lock_guard lock(g_mutex);
  return static_cast<long>(Providers().size() + Keys().size());
}

}  // namespace win::card_capi
