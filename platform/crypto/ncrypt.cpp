/*
 * Implements the smart-card key storage calls and the random-generator calls on top of the PKCS#11
 * layer and OpenSSL. Every provider, key, enumeration state, key-name buffer and random handle is
 * a heap pointer recorded in one process-wide registry together with its kind. Each entry point
 * checks the handle against that registry before using it, so a freed or mismatched handle gets a
 * status instead of being followed. Providers, keys and enumeration states each hold a shared
 * reference to the module, so the module stays initialised until the last of them is freed.
 * Enumeration lists the keys once and hands out one name per call; opening a key lists the tokens
 * again and matches the name that enumeration built.
 */
#include "platform/crypto/ncrypt.h"

#include <openssl/rand.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/base/error.h"
#include "platform/base/testhooks.h"
#include "platform/base/wstr.h"
#include "platform/crypto/crypt_card.h"
#include "platform/crypto/p11.h"

namespace win {
namespace {

// Every handle and buffer handed out is registered with what it is, so that
// a stale or foreign handle is refused instead of followed.
enum class Kind { kProvider, kKey, kEnumState, kKeyName, kRandom };

// One struct serves providers, keys and enumeration states. Which fields are meaningful depends on
// `kind`. The shared `module` keeps the PKCS#11 library initialised for as long as the object
// lives.
struct Object {
  Kind kind;
  // Null for a provider opened while the smart-card service was not running; every call that needs
  // the token checks for this.
  std::shared_ptr<p11::Module> module;
  p11::KeyRef key;                  // kKey
  // Snapshot of the keys taken on the first enumeration call. Later calls hand out entries from it
  // without listing the tokens again.
  std::vector<p11::KeyRef> listed;  // kEnumState
  size_t next = 0;                  // kEnumState
};

// Guards only the registry map. It does not guard the objects the map points to.
std::mutex g_objects_mutex;
// Allocated once and never deleted, so lookups made during static destruction still find a live
// map.
std::unordered_map<const void*, Kind>& Registry() {
  static auto* registry = new std::unordered_map<const void*, Kind>;
  return *registry;
}

// Overwrites any earlier kind for the same address, so an address the allocator reuses gets its
// new kind.
void Register(const void* p, Kind kind) {
  std::lock_guard lock(g_objects_mutex);
  Registry()[p] = kind;
}

// Checks the kind as well as presence, so a key handle passed where a provider is expected is
// refused.
bool Registered(const void* p, Kind kind) {
  std::lock_guard lock(g_objects_mutex);
  auto it = Registry().find(p);
  return it != Registry().end() && it->second == kind;
}

// Removes the entry; false when `p` was not handed out.
bool Unregister(const void* p, Kind* kind) {
  std::lock_guard lock(g_objects_mutex);
  auto it = Registry().find(p);
  if (it == Registry().end()) return false;
  *kind = it->second;
  Registry().erase(it);
  return true;
}

// The cast does not dereference anything. The pointer is only returned, and so only used, once the
// registry confirms its kind; a zero handle gives null.
Object* AsObject(ULONG_PTR h, Kind kind) {
  auto* o = reinterpret_cast<Object*>(h);
  return h != 0 && Registered(o, kind) ? o : nullptr;
}

// Sets the thread's last error and returns the same code as the call's status.
SECURITY_STATUS Fail(DWORD status) {
  SetLastError(status);
  return Status(status);
}

// A key name: the token's serial number and label, then the key's id in hex.
std::u16string KeyNameOf(const p11::KeyRef& key) {
  static const char kHex[] = "0123456789abcdef";
  std::string name = key.tokenSerial + "/" + key.tokenLabel + "/";
  for (BYTE b : key.id) {
    name += kHex[b >> 4];
    name += kHex[b & 15];
  }
  return Utf8ToUtf16(name);
}

NCryptKeyName* NewKeyName(const p11::KeyRef& key) {
  const std::u16string name = KeyNameOf(key);
  const std::u16string alg = NCRYPT_RSA_ALGORITHM;
  // A single allocation holds the struct followed by both null-terminated strings. For a 14-unit
  // name this is sizeof(NCryptKeyName) + (15 + 4) * 2 bytes. It comes from calloc, so dwFlags
  // starts at zero and NCryptFreeBuffer must release it with std::free.
  const size_t bytes = sizeof(NCryptKeyName) + (name.size() + 1 + alg.size() + 1) * sizeof(WCHAR);
  auto* out = static_cast<NCryptKeyName*>(std::calloc(1, bytes));
  if (out == nullptr) return nullptr;
  // `out + 1` is the first byte past the struct, where the string area begins.
  auto* text = reinterpret_cast<WCHAR*>(out + 1);
  std::memcpy(text, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
  out->pszName = text;
  text += name.size() + 1;
  std::memcpy(text, alg.c_str(), (alg.size() + 1) * sizeof(WCHAR));
  out->pszAlgid = text;
  // Every listed key is reported with the key-exchange spec.
  out->dwLegacyKeySpec = AT_KEYEXCHANGE;
  // Registered so that NCryptFreeBuffer accepts it.
  Register(out, Kind::kKeyName);
  return out;
}

// Follows the size-query convention: `*result` always receives the needed size. A null `output`
// only asks for that size. A buffer that is too small fails with the size still in `*result`.
SECURITY_STATUS PutBytes(const void* value, DWORD size, PBYTE output, DWORD output_size, DWORD* result) {
  if (result == nullptr) return Fail(NTE_INVALID_PARAMETER);
  *result = size;
  if (output == nullptr) return ERROR_SUCCESS_STATUS;
  if (output_size < size) return Fail(NTE_BUFFER_TOO_SMALL);
  std::memcpy(output, value, size);
  return ERROR_SUCCESS_STATUS;
}

// Checks the padding arguments: OAEP with SHA-1, or PKCS #1 v1.5.
SECURITY_STATUS PaddingOf(void* padding_info, DWORD flags, p11::Padding* padding, const BYTE** label,
                          size_t* label_len) {
  *label = nullptr;
  *label_len = 0;
  // OAEP is tested first, so when both padding flags are set, OAEP wins. The label pointer may be
  // null only when its length is zero. The function returns 0 on success, which lets callers test
  // the result directly.
  if (flags & NCRYPT_PAD_OAEP_FLAG) {
    const auto* oaep = static_cast<const BCRYPT_OAEP_PADDING_INFO*>(padding_info);
    if (oaep == nullptr || oaep->pszAlgId == nullptr) return Fail(NTE_INVALID_PARAMETER);
    if (std::u16string_view(oaep->pszAlgId) != BCRYPT_SHA1_ALGORITHM) return Fail(NTE_NOT_SUPPORTED);
    if (oaep->cbLabel > 0 && oaep->pbLabel == nullptr) return Fail(NTE_INVALID_PARAMETER);
    *padding = p11::Padding::kOaepSha1;
    *label = oaep->pbLabel;
    *label_len = oaep->cbLabel;
    return ERROR_SUCCESS_STATUS;
  }
  if (flags & NCRYPT_PAD_PKCS1_FLAG) {
    *padding = p11::Padding::kPkcs1;
    return ERROR_SUCCESS_STATUS;
  }
  return Fail(NTE_NOT_SUPPORTED);
}

// Counts random-generator handles that have been opened and not yet closed.
std::atomic<long> g_random_handles{0};
struct RandomAlgorithm {
  int tag = 0x524E47;  // "RNG"
};

}  // namespace

// The provider name must match the smart-card provider name exactly. `*provider` is zeroed first,
// so every failure leaves it at 0.
SECURITY_STATUS NCryptOpenStorageProvider(NCRYPT_PROV_HANDLE* provider, LPCWSTR provider_name, DWORD /*flags*/) {
  if (provider == nullptr) return Fail(NTE_INVALID_PARAMETER);
  *provider = 0;
  if (testhooks::ShouldFail("NCryptOpenStorageProvider")) return Status(GetLastError());
  if (provider_name == nullptr || std::u16string_view(provider_name) != MS_SMART_CARD_KEY_STORAGE_PROVIDER) {
    return Fail(NTE_KEYSET_NOT_DEF);
  }
  DWORD status = 0;
  std::shared_ptr<p11::Module> module = p11::Module::Open(p11::CardModulePath(), &status);
  // A module that loads but does not initialise is a smart-card service
  // that is not running: the provider opens, its enumeration says so.
  if (module == nullptr && status != SCARD_E_NO_SERVICE) return Fail(status);
  // The provider takes the module reference. Freeing the provider drops it, and the module is
  // finalised when no other object holds it.
  auto* o = new Object{Kind::kProvider, std::move(module), {}, {}, 0};
  Register(o, Kind::kProvider);
  *provider = reinterpret_cast<NCRYPT_PROV_HANDLE>(o);
  return ERROR_SUCCESS_STATUS;
}

SECURITY_STATUS NCryptEnumKeys(NCRYPT_PROV_HANDLE provider, LPCWSTR /*scope*/, NCryptKeyName** key_name,
                               void** enum_state, DWORD /*flags*/) {
  Object* prov = AsObject(provider, Kind::kProvider);
  if (prov == nullptr) return Fail(NTE_INVALID_HANDLE);
  if (key_name == nullptr || enum_state == nullptr) return Fail(NTE_INVALID_PARAMETER);
  *key_name = nullptr;
  if (testhooks::ShouldFail("NCryptEnumKeys")) return Status(GetLastError());
  if (prov->module == nullptr) return Fail(SCARD_E_NO_SERVICE);
  Object* state = nullptr;
  // On the first call the keys are listed into a new state. If listing fails, for instance with no
  // token present, the state is deleted unregistered and `*enum_state` stays null.
  if (*enum_state == nullptr) {
    state = new Object{Kind::kEnumState, prov->module, {}, {}, 0};
    const DWORD status = p11::ListKeys(*prov->module, &state->listed);
    if (status != 0) {
      delete state;
      return Fail(status);
    }
    // The state is stored before the end-of-list check. A first call that finds no keys therefore
    // returns NTE_NO_MORE_ITEMS with a state the caller must still free.
    Register(state, Kind::kEnumState);
    *enum_state = state;
  } else {
    // An unknown state pointer counts as a bad parameter, not a bad handle.
    if (!Registered(*enum_state, Kind::kEnumState)) return Fail(NTE_INVALID_PARAMETER);
    state = static_cast<Object*>(*enum_state);
  }
  if (state->next >= state->listed.size()) return Fail(NTE_NO_MORE_ITEMS);
  NCryptKeyName* name = NewKeyName(state->listed[state->next]);
  // `next` is not advanced on allocation failure, so a retry returns the same key.
  if (name == nullptr) return Fail(NTE_NO_MEMORY);
  ++state->next;
  *key_name = name;
  return ERROR_SUCCESS_STATUS;
}

SECURITY_STATUS NCryptOpenKey(NCRYPT_PROV_HANDLE provider, NCRYPT_KEY_HANDLE* key, LPCWSTR key_name,
                              DWORD /*legacy_key_spec*/, DWORD /*flags*/) {
  if (key == nullptr) return Fail(NTE_INVALID_PARAMETER);
  *key = 0;
  Object* prov = AsObject(provider, Kind::kProvider);
  if (prov == nullptr) return Fail(NTE_INVALID_HANDLE);
  if (key_name == nullptr) return Fail(NTE_INVALID_PARAMETER);
  if (testhooks::ShouldFail("NCryptOpenKey")) return Status(GetLastError());
  if (prov->module == nullptr) return Fail(SCARD_E_NO_SERVICE);
  // The tokens are looked at again: the key must still be there.
  std::vector<p11::KeyRef> keys;
  const DWORD status = p11::ListKeys(*prov->module, &keys);
  // With no token present, `keys` is empty and the call ends in NTE_BAD_KEYSET instead of a
  // smart-card status.
  if (status != 0 && status != SCARD_E_NO_SMARTCARD) return Fail(status);
  for (p11::KeyRef& k : keys) {
    // The comparison is exact and case-sensitive, and the first matching key wins.
    if (KeyNameOf(k) == key_name) {
      // The key object takes the KeyRef and shares the provider's module, so it stays usable after
      // the provider handle is freed.
      auto* o = new Object{Kind::kKey, prov->module, std::move(k), {}, 0};
      Register(o, Kind::kKey);
      *key = reinterpret_cast<NCRYPT_KEY_HANDLE>(o);
      return ERROR_SUCCESS_STATUS;
    }
  }
  return Fail(NTE_BAD_KEYSET);
}

SECURITY_STATUS NCryptGetProperty(NCRYPT_HANDLE object, LPCWSTR property, PBYTE output, DWORD output_size,
                                  DWORD* result, DWORD /*flags*/) {
  // Only key handles carry properties; a provider handle fails with an invalid-handle status.
  Object* key = AsObject(object, Kind::kKey);
  if (key == nullptr) return Fail(NTE_INVALID_HANDLE);
  if (property == nullptr) return Fail(NTE_INVALID_PARAMETER);
  if (testhooks::ShouldFail("NCryptGetProperty")) return Status(GetLastError());
  const std::u16string_view name(property);
  if (name == NCRYPT_CERTIFICATE_PROPERTY) {
    if (key->key.certificate.empty()) return Fail(NTE_NOT_FOUND);
    return PutBytes(key->key.certificate.data(), static_cast<DWORD>(key->key.certificate.size()), output,
                    output_size, result);
  }
  if (name == NCRYPT_BLOCK_LENGTH_PROPERTY || name == NCRYPT_LENGTH_PROPERTY) {
    const DWORD bits = p11::KeyBits(key->key);
    if (bits == 0) return Fail(NTE_NOT_FOUND);
    // "Length" is in bits, "Block Length" in bytes rounded up. Example: 2048 bits gives a block of
    // 256 bytes, and 1023 bits gives (1023 + 7) / 8 = 128.
    const DWORD value = name == NCRYPT_LENGTH_PROPERTY ? bits : (bits + 7) / 8;
    return PutBytes(&value, sizeof value, output, output_size, result);
  }
  return Fail(NTE_NOT_SUPPORTED);
}

SECURITY_STATUS NCryptEncrypt(NCRYPT_KEY_HANDLE key, PBYTE input, DWORD input_size, void* padding_info,
                              PBYTE output, DWORD output_size, DWORD* result, DWORD flags) {
  Object* k = AsObject(key, Kind::kKey);
  if (k == nullptr) return Fail(NTE_INVALID_HANDLE);
  // A null input is accepted only together with a zero size.
  if (result == nullptr || (input == nullptr && input_size > 0)) return Fail(NTE_INVALID_PARAMETER);
  if (testhooks::ShouldFail("NCryptEncrypt")) return Status(GetLastError());
  p11::Padding padding;
  const BYTE* label;
  size_t label_len;
  if (const SECURITY_STATUS s = PaddingOf(padding_info, flags, &padding, &label, &label_len)) return s;
  // The block size is known from the key alone, so a size query returns it before padding or input
  // are used. On success `*result` is replaced with the bytes actually written.
  const DWORD block = (p11::KeyBits(k->key) + 7) / 8;
  if (block == 0) return Fail(NTE_BAD_KEY);
  *result = block;
  if (output == nullptr) return ERROR_SUCCESS_STATUS;
  if (output_size < block) return Fail(NTE_BUFFER_TOO_SMALL);
  size_t written = 0;
  const DWORD status =
      p11::Encrypt(k->key, padding, label, label_len, input, input_size, output, output_size, &written);
  if (status != 0) return Fail(status);
  *result = static_cast<DWORD>(written);
  return ERROR_SUCCESS_STATUS;
}

SECURITY_STATUS NCryptDecrypt(NCRYPT_KEY_HANDLE key, PBYTE input, DWORD input_size, void* padding_info,
                              PBYTE output, DWORD output_size, DWORD* result, DWORD flags) {
  Object* k = AsObject(key, Kind::kKey);
  if (k == nullptr) return Fail(NTE_INVALID_HANDLE);
  // A null output is allowed only with a zero size. Unlike encryption there is no size query: any
  // non-empty plaintext then fails with NTE_BUFFER_TOO_SMALL, and `*result` is left untouched on
  // every failure.
  if (result == nullptr || input == nullptr || (output == nullptr && output_size > 0)) {
    return Fail(NTE_INVALID_PARAMETER);
  }
  if (testhooks::ShouldFail("NCryptDecrypt")) return Status(GetLastError());
  p11::Padding padding;
  const BYTE* label;
  size_t label_len;
  if (const SECURITY_STATUS s = PaddingOf(padding_info, flags, &padding, &label, &label_len)) return s;
  size_t written = 0;
  // Decryption needs the module, to reach the token. Encryption needs only the key, because it
  // runs on the host.
  const DWORD status = p11::Decrypt(*k->module, k->key, padding, label, label_len, input, input_size, output,
                                    output_size, &written);
  if (status != 0) return Fail(status);
  *result = static_cast<DWORD>(written);
  return ERROR_SUCCESS_STATUS;
}

SECURITY_STATUS NCryptFreeObject(NCRYPT_HANDLE object) {
  Kind kind;
  auto* o = reinterpret_cast<Object*>(object);
  if (object == 0 || !Unregister(o, &kind)) return Fail(NTE_INVALID_HANDLE);
  // Buffers, enumeration states and random handles are put back in the registry and refused. They
  // have their own free calls.
  if (kind != Kind::kProvider && kind != Kind::kKey) {
    Register(o, kind);  // a buffer, not an object
    return Fail(NTE_INVALID_HANDLE);
  }
  // Deleting the object drops its module reference. The last reference finalises the module.
  delete o;
  return ERROR_SUCCESS_STATUS;
}

SECURITY_STATUS NCryptFreeBuffer(void* buffer) {
  Kind kind;
  if (buffer == nullptr || !Unregister(buffer, &kind)) return Fail(NTE_INVALID_PARAMETER);
  // Key names came from calloc and are freed with std::free. Enumeration states came from new, and
  // deleting them drops their module reference. Any other kind is put back and refused.
  switch (kind) {
    case Kind::kKeyName:
      std::free(buffer);
      return ERROR_SUCCESS_STATUS;
    case Kind::kEnumState:
      delete static_cast<Object*>(buffer);
      return ERROR_SUCCESS_STATUS;
    default:
      Register(buffer, kind);
      return Fail(NTE_INVALID_PARAMETER);
  }
}

NTSTATUS BCryptOpenAlgorithmProvider(BCRYPT_ALG_HANDLE* algorithm, LPCWSTR algorithm_id, LPCWSTR implementation,
                                     ULONG flags) {
  if (algorithm == nullptr || algorithm_id == nullptr) return STATUS_INVALID_PARAMETER;
  *algorithm = nullptr;
  if (testhooks::ShouldFail("BCryptOpenAlgorithmProvider")) return STATUS_UNSUCCESSFUL;
  // Only the RNG algorithm is offered, with a null implementation or the primitive provider. An
  // unknown algorithm returns STATUS_NOT_FOUND before the flags are checked.
  if (std::u16string_view(algorithm_id) != BCRYPT_RNG_ALGORITHM ||
      (implementation != nullptr && std::u16string_view(implementation) != MS_PRIMITIVE_PROVIDER)) {
    return STATUS_NOT_FOUND;
  }
  if (flags != 0) return STATUS_INVALID_PARAMETER;
  auto* rng = new RandomAlgorithm;
  Register(rng, Kind::kRandom);
  g_random_handles.fetch_add(1);
  *algorithm = rng;
  return STATUS_SUCCESS;
}

NTSTATUS BCryptGenRandom(BCRYPT_ALG_HANDLE algorithm, PUCHAR buffer, ULONG size, ULONG /*flags*/) {
  if (algorithm == nullptr || !Registered(algorithm, Kind::kRandom)) return STATUS_INVALID_HANDLE;
  if (buffer == nullptr && size > 0) return STATUS_INVALID_PARAMETER;
  if (testhooks::ShouldFail("BCryptGenRandom")) return STATUS_UNSUCCESSFUL;
  // A zero size skips the OpenSSL call entirely. The size is passed to OpenSSL as an int.
  if (size > 0 && RAND_priv_bytes(buffer, static_cast<int>(size)) != 1) return STATUS_UNSUCCESSFUL;
  return STATUS_SUCCESS;
}

NTSTATUS BCryptCloseAlgorithmProvider(BCRYPT_ALG_HANDLE algorithm, ULONG /*flags*/) {
  Kind kind;
  if (algorithm == nullptr || !Unregister(algorithm, &kind)) return STATUS_INVALID_HANDLE;
  if (kind != Kind::kRandom) {
    Register(algorithm, kind);
    return STATUS_INVALID_HANDLE;
  }
  // The handle is deleted as the type it was created with.
  delete static_cast<RandomAlgorithm*>(algorithm);
  g_random_handles.fetch_sub(1);
  return STATUS_SUCCESS;
}

namespace testhooks {
// Adds up registry entries of every kind, open PKCS#11 sessions and the card_capi objects. The
// total is zero only when everything has been released.
long LiveCardObjects() {
  std::lock_guard lock(g_objects_mutex);
  return static_cast<long>(Registry().size()) + p11::OpenSessions() + card_capi::LiveObjects();
}
}  // namespace testhooks

}  // namespace win
