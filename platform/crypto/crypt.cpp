/*
 * Implements the CryptoAPI provider, key and hash calls over OpenSSL, handing out raw
 * ProviderHandle, Key and Hash addresses cast to the handle types. Each handle shares one Provider
 * that owns the fetched algorithms, so keys and hashes keep working after their provider handle is
 * released. Each key carries its own CBC chain between calls, and SyncChain loads it into
 * whichever of the key's two cipher contexts runs next. Handles that card_capi owns are passed on
 * to it. Every object handed out is tallied in g_live_objects for the test hook.
 */
#include "platform/crypto/crypt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/testhooks.h"
#include "platform/base/wstr.h"
#include "platform/crypto/crypt_card.h"

namespace win {
namespace {

// AES block size in bytes; CBC lengths and padding are counted in these units.
constexpr unsigned kBlock = 16;

// One provider name the acquire call recognises, with the provider type it must be asked for.
struct ProviderKind {
  const char16_t* name;
  DWORD type;
  bool aes;  // imports AES key blobs
};

// Searched in order. With no name, the first entry of the requested type wins: PROV_RSA_AES gets
// the first entry and PROV_RSA_FULL the base provider.
constexpr ProviderKind kProviders[] = {
    {MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES, true},
    {u"Microsoft Enhanced RSA and AES Cryptographic Provider (Prototype)", PROV_RSA_AES, true},
    {u"Microsoft Base Cryptographic Provider v1.0", PROV_RSA_FULL, false},
    {u"Microsoft Enhanced Cryptographic Provider v1.0", PROV_RSA_FULL, false},
    {u"Microsoft Strong Cryptographic Provider", PROV_RSA_FULL, false},
};

struct Hash;

// Providers, keys and hashes handed out and not yet released.
std::atomic<long> g_live_objects{0};
// A member of this type adds one to g_live_objects for as long as its owner exists; copying is
// deleted so that one object never changes the count twice.
struct Live {
  Live() { g_live_objects.fetch_add(1, std::memory_order_relaxed); }
  ~Live() { g_live_objects.fetch_sub(1, std::memory_order_relaxed); }
  Live(const Live&) = delete;
  Live& operator=(const Live&) = delete;
};

// What a provider handle stands for. Keys and hashes keep it alive, so a
// released provider never leaves them dangling. Hash objects and their
// digest contexts are pooled and reused (OpenSSL 3.0 still allocates its
// small per-initialisation state inside EVP_DigestInit_ex2).
struct Provider {
  // Copied from the matched table entry; CryptImportKey rejects AES keys when it is false, and
  // aes256cbc is fetched only when it is true.
  bool aes = false;
  EVP_CIPHER* aes256cbc = nullptr;
  EVP_MD* md5 = nullptr;
  EVP_MD* sha1 = nullptr;
  std::mutex pool_mutex;
  // Idle Hash objects, each with a reset digest context and no provider reference; ReturnHash caps
  // the pool at 16.
  std::vector<Hash*> pool;

  ~Provider();
  Hash* TakeHash();
  void ReturnHash(Hash* h);
};

// What an HCRYPTPROV points to; deleting it drops only this one reference to the Provider.
struct ProviderHandle {
  std::shared_ptr<Provider> p;
  Live live;
};

enum class Direction { kNone, kEncrypt, kDecrypt };

// What an HCRYPTKEY points to: the 32 raw key bytes and one context per direction, both with
// padding off so that only whole blocks pass through.
struct Key {
  Live live;
  std::shared_ptr<Provider> provider;
  BYTE key[32];
  EVP_CIPHER_CTX* enc = nullptr;
  EVP_CIPHER_CTX* dec = nullptr;
  BYTE chain[kBlock] = {};  // the CBC input of the next block
  Direction last = Direction::kNone;  // the context whose internal IV equals `chain`

  ~Key() {
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(chain, sizeof chain);
  }
};

// What an HCRYPTHASH points to. It has no Live member; CryptCreateHash and CryptDestroyHash adjust
// the count themselves, so pooled hashes are not counted.
struct Hash {
  std::shared_ptr<Provider> provider;  // empty while pooled
  ALG_ID alg = 0;
  EVP_MD_CTX* ctx = nullptr;
  // Set once HP_HASHVAL has written the digest to value; after that CryptHashData refuses more
  // data and HP_HASHVAL returns the stored value.
  bool finished = false;
  unsigned size = 0;
  BYTE value[EVP_MAX_MD_SIZE] = {};

  ~Hash() { EVP_MD_CTX_free(ctx); }
};

// Runs when the last handle, key or hash sharing this provider lets go. The EVP free functions
// accept null for algorithms that were never fetched.
Provider::~Provider() {
  for (Hash* h : pool) delete h;
  EVP_CIPHER_free(aes256cbc);
  EVP_MD_free(md5);
  EVP_MD_free(sha1);
}

// Reuses the most recently returned hash if there is one. Only the pool lookup holds the mutex; a
// new Hash is allocated outside it, and null is returned when OpenSSL cannot make a context.
Hash* Provider::TakeHash() {
  {
    std::lock_guard lock(pool_mutex);
    if (!pool.empty()) {
      Hash* h = pool.back();
      pool.pop_back();
      return h;
    }
  }
  auto* h = new Hash{};
  h->ctx = EVP_MD_CTX_new();
  if (h->ctx == nullptr) {
    delete h;
    return nullptr;
  }
  return h;
}

void Provider::ReturnHash(Hash* h) {
  // The pool must not keep its own provider alive; the last reference may be
  // this hash's, so it is dropped only after the hash is back in the pool.
  std::shared_ptr<Provider> keep = std::move(h->provider);
  // The reset lets the next CryptCreateHash reinitialise the context, and the stored value is
  // wiped so that no digest carries over into reuse.
  EVP_MD_CTX_reset(h->ctx);
  h->finished = false;
  OPENSSL_cleanse(h->value, sizeof h->value);
  std::lock_guard lock(pool_mutex);
  // Idle hashes beyond 16 are freed instead of kept.
  if (pool.size() < 16) {
    pool.push_back(h);
  } else {
    delete h;
  }
}

// A handle is the object's address itself; these casts do not check that the handle was issued.
ProviderHandle* AsProvider(HCRYPTPROV h) { return reinterpret_cast<ProviderHandle*>(h); }
Key* AsKey(HCRYPTKEY h) { return reinterpret_cast<Key*>(h); }
Hash* AsHash(HCRYPTHASH h) { return reinterpret_cast<Hash*>(h); }

// Both contexts start with the key and a zero IV, and SyncChain later reloads the IV from chain.
// On failure the caller deletes the Key, whose destructor frees whichever contexts were created.
bool NewCipherContexts(Key& k) {
  k.enc = EVP_CIPHER_CTX_new();
  k.dec = EVP_CIPHER_CTX_new();
  static const BYTE zero[kBlock] = {};
  if (k.enc == nullptr || k.dec == nullptr ||
      EVP_EncryptInit_ex2(k.enc, k.provider->aes256cbc, k.key, zero, nullptr) != 1 ||
      EVP_DecryptInit_ex2(k.dec, k.provider->aes256cbc, k.key, zero, nullptr) != 1) {
    return false;
  }
  EVP_CIPHER_CTX_set_padding(k.enc, 0);
  EVP_CIPHER_CTX_set_padding(k.dec, 0);
  return true;
}

// Makes the context of `dir` continue the key's chain.
bool SyncChain(Key& k, Direction dir) {
  // A context that ran last already holds chain as its internal IV, because CBC leaves the last
  // ciphertext block there; only a change of direction or a reset forces a reload.
  if (k.last == dir) return true;
  EVP_CIPHER_CTX* ctx = dir == Direction::kEncrypt ? k.enc : k.dec;
  // Null cipher and key keep the context's own, and -1 keeps its direction, so only the IV is
  // replaced.
  if (EVP_CipherInit_ex2(ctx, nullptr, nullptr, k.chain, -1, nullptr) != 1) return false;
  k.last = dir;
  return true;
}

// Runs the cipher over whole blocks in place (OpenSSL takes int lengths).
bool RunCipher(EVP_CIPHER_CTX* ctx, bool encrypt, BYTE* data, size_t len) {
  while (len > 0) {
    // Pieces of 2^30 bytes keep each length within int and are a multiple of 16, so no block is
    // split between calls.
    const int piece = static_cast<int>(len > (1u << 30) ? (1u << 30) : len);
    int out = 0;
    const int ok = encrypt ? EVP_EncryptUpdate(ctx, data, &out, data, piece)
                           : EVP_DecryptUpdate(ctx, data, &out, data, piece);
    // With padding off, each update must emit exactly as many bytes as it took in.
    if (ok != 1 || out != piece) return false;
    data += piece;
    len -= static_cast<size_t>(piece);
  }
  return true;
}

// Returns the key to the zero IV of a fresh key; kNone makes the next call reload the IV in
// whichever context it uses.
void ResetChain(Key& k) {
  std::memset(k.chain, 0, sizeof k.chain);
  k.last = Direction::kNone;
}

const ProviderKind* FindProvider(std::u16string_view name, DWORD type) {
  for (const ProviderKind& kind : kProviders) {
    // An empty name matches on type alone; a given name must match exactly whatever type was asked
    // for, and the caller then checks the type.
    if (name.empty() ? kind.type == type : name == kind.name) return &kind;
  }
  return nullptr;
}

}  // namespace

BOOL CryptAcquireContextW(HCRYPTPROV* prov, LPCWSTR /*container*/, LPCWSTR provider, DWORD prov_type,
                          DWORD flags) {
  testhooks::NoteFlags("CryptAcquireContext", flags);
  if (prov == nullptr) return FailWith(ERROR_INVALID_PARAMETER);
  *prov = 0;
  if (testhooks::ShouldFail("CryptAcquireContext")) return FALSE;
  // Card provider names go to card_capi before the table is searched, so they never become a
  // Provider.
  if (provider != nullptr && card_capi::IsCardProvider(provider)) {
    return card_capi::AcquireContext(prov, provider, prov_type, flags);
  }
  const ProviderKind* kind = FindProvider(provider ? std::u16string_view(provider) : std::u16string_view(), prov_type);
  // An unknown name gives NTE_KEYSET_NOT_DEF; no name with an unknown type gives
  // NTE_PROV_TYPE_NOT_DEF.
  if (kind == nullptr) return FailWith(provider ? NTE_KEYSET_NOT_DEF : NTE_PROV_TYPE_NOT_DEF);
  // Reached only when a name was given, e.g. the base provider asked for as PROV_RSA_AES.
  if (kind->type != prov_type) return FailWith(0x8009001B);  // NTE_PROV_TYPE_NO_MATCH
  auto p = std::make_shared<Provider>();
  p->aes = kind->aes;
  p->md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  p->sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  if (p->aes) p->aes256cbc = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
  // On this failure p is released, and the Provider destructor frees whatever was fetched.
  if (p->md5 == nullptr || p->sha1 == nullptr || (p->aes && p->aes256cbc == nullptr)) return FailWith(NTE_FAIL);
  *prov = reinterpret_cast<HCRYPTPROV>(new ProviderHandle{std::move(p), {}});
  return TRUE;
}

BOOL CryptAcquireContextA(HCRYPTPROV* prov, LPCSTR container, LPCSTR provider, DWORD prov_type, DWORD flags) {
  // Both strings are converted to UTF-16 and kept alive for the call; where the caller passed
  // null, null is passed on.
  const std::u16string name = provider ? Utf8ToUtf16(provider) : std::u16string();
  const std::u16string cont = container ? Utf8ToUtf16(container) : std::u16string();
  return CryptAcquireContextW(prov, container ? cont.c_str() : nullptr, provider ? name.c_str() : nullptr,
                              prov_type, flags);
}

BOOL CryptReleaseContext(HCRYPTPROV prov, DWORD /*flags*/) {
  if (prov == 0) return FailWith(ERROR_INVALID_PARAMETER);
  if (card_capi::OwnsProvider(prov)) return card_capi::ReleaseContext(prov);
  // Frees only the handle; keys and hashes made from it hold their own Provider references.
  delete AsProvider(prov);
  return TRUE;
}

BOOL CryptGenRandom(HCRYPTPROV prov, DWORD length, BYTE* buffer) {
  if (prov == 0 || (buffer == nullptr && length > 0)) return FailWith(ERROR_INVALID_PARAMETER);
  if (testhooks::ShouldFail("CryptGenRandom")) return FALSE;
  // A zero length succeeds without touching the buffer.
  if (length > 0 && RAND_bytes(buffer, static_cast<int>(length)) != 1) return FailWith(NTE_FAIL);
  return TRUE;
}

BOOL CryptImportKey(HCRYPTPROV prov, const BYTE* blob, DWORD blob_len, HCRYPTKEY /*pub_key*/, DWORD flags,
                    HCRYPTKEY* key) {
  if (key == nullptr) return FailWith(ERROR_INVALID_PARAMETER);
  *key = 0;
  if (prov == 0 || blob == nullptr) return FailWith(ERROR_INVALID_PARAMETER);
  if (testhooks::ShouldFail("CryptImportKey")) return FALSE;
  if (flags != 0) return FailWith(NTE_BAD_FLAGS);
  // Layout read here: byte 0 is the blob type, byte 1 the version, bytes 4 to 7 the algorithm and
  // 8 to 11 the key length (both in host byte order), then the key bytes. A 32-byte key needs 44
  // bytes in all.
  if (blob_len < 12) return FailWith(NTE_BAD_DATA);
  if (blob[0] != PLAINTEXTKEYBLOB) return FailWith(NTE_BAD_TYPE);
  if (blob[1] != CUR_BLOB_VERSION) return FailWith(NTE_BAD_VER);
  DWORD alg;
  DWORD key_len;
  std::memcpy(&alg, blob + 4, 4);
  std::memcpy(&key_len, blob + 8, 4);
  const std::shared_ptr<Provider>& p = AsProvider(prov)->p;
  if (alg != CALG_AES_256 || !p->aes) return FailWith(NTE_BAD_ALGID);
  if (key_len != 32 || blob_len < 12 + key_len) return FailWith(NTE_BAD_DATA);
  auto* k = new Key{};
  k->provider = p;
  std::memcpy(k->key, blob + 12, 32);
  if (!NewCipherContexts(*k)) {
    delete k;
    return FailWith(NTE_FAIL);
  }
  *key = reinterpret_cast<HCRYPTKEY>(k);
  return TRUE;
}

BOOL CryptDuplicateKey(HCRYPTKEY key, DWORD* /*reserved*/, DWORD /*flags*/, HCRYPTKEY* dup) {
  if (dup == nullptr) return FailWith(ERROR_INVALID_PARAMETER);
  *dup = 0;
  if (key == 0) return FailWith(NTE_BAD_KEY);
  if (testhooks::ShouldFail("CryptDuplicateKey")) return FALSE;
  const Key* src = AsKey(key);
  auto* k = new Key{};
  k->provider = src->provider;
  std::memcpy(k->key, src->key, sizeof k->key);
  // The copy continues from the source's chain. Its last stays kNone, so its first call loads that
  // chain into its freshly set-up context.
  std::memcpy(k->chain, src->chain, sizeof k->chain);
  if (!NewCipherContexts(*k)) {
    delete k;
    return FailWith(NTE_FAIL);
  }
  *dup = reinterpret_cast<HCRYPTKEY>(k);
  return TRUE;
}

BOOL CryptDestroyKey(HCRYPTKEY key) {
  if (key == 0) return FailWith(NTE_BAD_KEY);
  if (card_capi::OwnsKey(key)) return card_capi::DestroyKey(key);
  delete AsKey(key);
  return TRUE;
}

BOOL CryptEncrypt(HCRYPTKEY key, HCRYPTHASH hash, BOOL final, DWORD /*flags*/, BYTE* data, DWORD* data_len,
                  DWORD buffer_len) {
  if (key == 0) return FailWith(NTE_BAD_KEY);
  if (hash != 0 || data_len == nullptr) return FailWith(ERROR_INVALID_PARAMETER);
  if (testhooks::ShouldFail("CryptEncrypt")) return FALSE;
  Key& k = *AsKey(key);
  const DWORD len = *data_len;
  if (!final) {
    // Non-final calls stay on block boundaries, so chain can be taken from the last ciphertext
    // block.
    if (len % kBlock != 0) return FailWith(NTE_BAD_LEN);
    if (len == 0) return TRUE;
    if (data == nullptr) return FailWith(ERROR_INVALID_PARAMETER);
    if (!SyncChain(k, Direction::kEncrypt) || !RunCipher(k.enc, true, data, len)) return FailWith(NTE_FAIL);
    // In CBC the last ciphertext block is the IV of the next block.
    std::memcpy(k.chain, data + len - kBlock, kBlock);
    return TRUE;
  }
  // Padding is always 1 to 16 bytes: 20 bytes get 12 bytes of value 12, for 32 in all, and 32
  // bytes get a full block of 16s, for 48.
  const DWORD pad = kBlock - len % kBlock;
  // Refuses lengths whose padded total would not fit in a DWORD.
  if (len > 0xFFFFFFFFu - pad) return FailWith(NTE_BAD_LEN);
  const DWORD total = len + pad;
  // With no buffer, only the padded size is reported and the key's state is unchanged.
  if (data == nullptr) {
    *data_len = total;
    return TRUE;
  }
  // The padded total must fit in buffer_len; data_len reports the size needed.
  if (total > buffer_len) {
    *data_len = total;
    return FailWith(ERROR_MORE_DATA);
  }
  std::memset(data + len, static_cast<int>(pad), pad);
  if (!SyncChain(k, Direction::kEncrypt) || !RunCipher(k.enc, true, data, total)) return FailWith(NTE_FAIL);
  *data_len = total;
  // After the final block the key starts over at the zero IV, so the next message does not depend
  // on this one.
  ResetChain(k);
  return TRUE;
}

BOOL CryptDecrypt(HCRYPTKEY key, HCRYPTHASH hash, BOOL final, DWORD flags, BYTE* data, DWORD* data_len) {
  if (key == 0) return FailWith(NTE_BAD_KEY);
  if (hash != 0 || data_len == nullptr) return FailWith(ERROR_INVALID_PARAMETER);
  if (card_capi::OwnsKey(key)) return card_capi::Decrypt(key, final, flags, data, data_len);
  if (testhooks::ShouldFail("CryptDecrypt")) return FALSE;
  Key& k = *AsKey(key);
  const DWORD len = *data_len;
  // Ciphertext comes in whole blocks; any other length fails before the chain is touched.
  if (len % kBlock != 0) return FailWith(NTE_BAD_DATA);
  if (len == 0) {
    if (final) {
      // A final call with no data ends the message: the chain is reset even though the call fails.
      ResetChain(k);
      return FailWith(NTE_BAD_DATA);
    }
    return TRUE;
  }
  if (data == nullptr) return FailWith(ERROR_INVALID_PARAMETER);
  BYTE next_chain[kBlock];
  // Saved first, because decrypting in place overwrites this last ciphertext block, which is the
  // IV for the next call.
  std::memcpy(next_chain, data + len - kBlock, kBlock);
  if (!SyncChain(k, Direction::kDecrypt) || !RunCipher(k.dec, false, data, len)) return FailWith(NTE_FAIL);
  if (!final) {
    std::memcpy(k.chain, next_chain, kBlock);
    return TRUE;
  }
  // The reset comes before the padding check, so bad padding still ends the message.
  ResetChain(k);
  const BYTE pad = data[len - 1];
  // The last byte gives the padding length, 1 to 16, and each padding byte must equal it; a final
  // byte of 3 requires the last three bytes to be 3 and strips them.
  bool good = pad >= 1 && pad <= kBlock;
  for (DWORD i = 0; good && i < pad; ++i) good = data[len - 1 - i] == pad;
  if (!good) return FailWith(NTE_BAD_DATA);
  *data_len = len - pad;
  return TRUE;
}

BOOL CryptCreateHash(HCRYPTPROV prov, ALG_ID alg, HCRYPTKEY key, DWORD flags, HCRYPTHASH* hash) {
  if (hash == nullptr) return FailWith(ERROR_INVALID_PARAMETER);
  *hash = 0;
  if (prov == 0 || key != 0) return FailWith(ERROR_INVALID_PARAMETER);
  if (testhooks::ShouldFail("CryptCreateHash")) return FALSE;
  if (flags != 0) return FailWith(NTE_BAD_FLAGS);
  const std::shared_ptr<Provider>& p = AsProvider(prov)->p;
  // Only MD5 and SHA-1 are offered; any other ALG_ID fails before a pooled hash is taken.
  const EVP_MD* md = alg == CALG_MD5 ? p->md5 : alg == CALG_SHA1 ? p->sha1 : nullptr;
  if (md == nullptr) return FailWith(NTE_BAD_ALGID);
  Hash* h = p->TakeHash();
  if (h == nullptr) return FailWith(NTE_NO_MEMORY);
  h->provider = p;
  if (EVP_DigestInit_ex2(h->ctx, md, nullptr) != 1) {
    p->ReturnHash(h);
    return FailWith(NTE_FAIL);
  }
  h->alg = alg;
  h->size = static_cast<unsigned>(EVP_MD_get_size(md));
  // Counted by hand because Hash has no Live member.
  g_live_objects.fetch_add(1, std::memory_order_relaxed);
  *hash = reinterpret_cast<HCRYPTHASH>(h);
  return TRUE;
}

BOOL CryptHashData(HCRYPTHASH hash, const BYTE* data, DWORD data_len, DWORD /*flags*/) {
  if (hash == 0) return FailWith(NTE_BAD_HASH);
  if (testhooks::ShouldFail("CryptHashData")) return FALSE;
  Hash& h = *AsHash(hash);
  if (h.finished) return FailWith(NTE_BAD_HASH_STATE);
  // Zero bytes is a no-op, even with a null pointer.
  if (data_len > 0 && (data == nullptr || EVP_DigestUpdate(h.ctx, data, data_len) != 1)) {
    return FailWith(data == nullptr ? ERROR_INVALID_PARAMETER : NTE_FAIL);
  }
  return TRUE;
}

BOOL CryptGetHashParam(HCRYPTHASH hash, DWORD param, BYTE* data, DWORD* data_len, DWORD /*flags*/) {
  if (hash == 0) return FailWith(NTE_BAD_HASH);
  if (data_len == nullptr) return FailWith(ERROR_INVALID_PARAMETER);
  if (testhooks::ShouldFail("CryptGetHashParam")) return FALSE;
  Hash& h = *AsHash(hash);
  // One size protocol for every parameter: null data reports the size, a short buffer fails with
  // ERROR_MORE_DATA and the size, and otherwise the value is copied.
  auto give = [&](const void* value, DWORD size) -> BOOL {
    if (data == nullptr) {
      *data_len = size;
      return TRUE;
    }
    if (*data_len < size) {
      *data_len = size;
      return FailWith(ERROR_MORE_DATA);
    }
    std::memcpy(data, value, size);
    *data_len = size;
    return TRUE;
  };
  switch (param) {
    case HP_ALGID: {
      const DWORD alg = h.alg;
      return give(&alg, 4);
    }
    case HP_HASHSIZE: {
      const DWORD size = h.size;
      return give(&size, 4);
    }
    case HP_HASHVAL:
      // The digest is finalised only when a buffer is given, so a size query with null data leaves
      // the hash open for more data.
      if (!h.finished) {
        // Checked before finalising, so a short buffer leaves the hash unfinished and still
        // usable.
        if (data != nullptr && *data_len < h.size) {
          *data_len = h.size;
          return FailWith(ERROR_MORE_DATA);
        }
        if (data != nullptr) {
          unsigned out = 0;
          if (EVP_DigestFinal_ex(h.ctx, h.value, &out) != 1) return FailWith(NTE_FAIL);
          h.finished = true;
        }
      }
      // Once finished, later calls return the stored value.
      return give(h.value, h.size);
    default:
      return FailWith(NTE_BAD_TYPE);
  }
}

BOOL CryptDestroyHash(HCRYPTHASH hash) {
  if (hash == 0) return FailWith(NTE_BAD_HASH);
  Hash* h = AsHash(hash);
  // Neither h nor p is used after ReturnHash, because when this hash held the last reference,
  // ReturnHash ends by destroying the Provider and its pool.
  Provider* p = h->provider.get();
  p->ReturnHash(h);
  g_live_objects.fetch_sub(1, std::memory_order_relaxed);
  return TRUE;
}

BOOL CryptGetUserKey(HCRYPTPROV prov, DWORD key_spec, HCRYPTKEY* key) {
  // Only card providers have user keys; any other non-zero provider fails with NTE_NO_KEY.
  if (!card_capi::OwnsProvider(prov)) {
    if (key != nullptr) *key = 0;
    return FailWith(prov == 0 ? ERROR_INVALID_PARAMETER : NTE_NO_KEY);
  }
  return card_capi::GetUserKey(prov, key_spec, key);
}

BOOL CryptGetKeyParam(HCRYPTKEY key, DWORD param, BYTE* data, DWORD* data_len, DWORD /*flags*/) {
  // Key parameters exist only for card keys; any other non-zero key gives NTE_BAD_TYPE.
  if (!card_capi::OwnsKey(key)) return FailWith(key == 0 ? NTE_BAD_KEY : NTE_BAD_TYPE);
  return card_capi::GetKeyParam(key, param, data, data_len);
}

BOOL CryptSetKeyParam(HCRYPTKEY key, DWORD param, const BYTE* data, DWORD /*flags*/) {
  if (!card_capi::OwnsKey(key)) return FailWith(key == 0 ? NTE_BAD_KEY : NTE_BAD_TYPE);
  return card_capi::SetKeyParam(key, param, data);
}

namespace testhooks {
// Counts providers, keys and outstanding hashes from this file; pooled hashes are not counted.
long LiveCryptObjects() { return g_live_objects.load(std::memory_order_relaxed); }
}  // namespace testhooks

}  // namespace win
