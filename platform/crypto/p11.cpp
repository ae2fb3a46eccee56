// PKCS#11 underneath the smart-card services. OPENSSL_SUPPRESS_DEPRECATED:
// the padding checks of OpenSSL's RSA code are the constant-time decoders
// used after raw RSA on the token, and they are only offered through the
// deprecated RSA_padding_check_* functions.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "platform/crypto/p11.h"

#include <dlfcn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <p11-kit/p11-kit.h>
#include <p11-kit/pkcs11.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/base/error.h"
#include "platform/base/testhooks.h"
#include "platform/base/wstr.h"
#include "platform/crypto/ncrypt.h"
#include "platform/system/memory.h"
#include "platform/ui/msgbox.h"
#include "platform/ui/pin_dialog.h"

namespace win::p11 {

// One entry exists per module path and is shared by every Module opened from that path. `dl` and
// `f` stay cached across finalise and re-initialise cycles.
struct Library {
  void* dl = nullptr;
  CK_FUNCTION_LIST* f = nullptr;
  int users = 0;  // Modules alive; the module is initialised while it is above 0
};

namespace {

// Guards the library map and every `users` count. It is taken by both Module::Open and ~Module.
std::mutex g_libraries_mutex;
std::map<std::string, Library>& Libraries() {
  // std::map nodes never move, so a Module can keep a pointer to its Library. The map is never
  // destroyed, so Module destructors that run late still find it.
  static auto* libraries = new std::map<std::string, Library>;  // outlives every Module
  return *libraries;
}

// Sessions open right now, reported to the test hooks.
std::atomic<long> g_open_sessions{0};

// Statuses for PKCS#11 return values.
DWORD MapRv(CK_RV rv) {
  // Any lost token or session maps to SCARD_W_REMOVED_CARD. An uninitialised library maps to
  // SCARD_E_NO_SERVICE, the same status the provider uses for a stopped service. Codes not listed
  // become NTE_FAIL.
  switch (rv) {
    case CKR_OK: return 0;
    case CKR_HOST_MEMORY:
    case CKR_DEVICE_MEMORY: return NTE_NO_MEMORY;
    case CKR_TOKEN_NOT_PRESENT:
    case CKR_DEVICE_REMOVED:
    case CKR_SESSION_HANDLE_INVALID:
    case CKR_SESSION_CLOSED:
    case CKR_SLOT_ID_INVALID:
    case CKR_TOKEN_NOT_RECOGNIZED: return SCARD_W_REMOVED_CARD;
    case CKR_PIN_INCORRECT: return SCARD_W_WRONG_CHV;
    case CKR_PIN_LOCKED: return SCARD_W_CHV_BLOCKED;
    case CKR_FUNCTION_CANCELED: return SCARD_W_CANCELLED_BY_USER;
    case CKR_ENCRYPTED_DATA_INVALID:
    case CKR_ENCRYPTED_DATA_LEN_RANGE:
    case CKR_DATA_INVALID:
    case CKR_DATA_LEN_RANGE: return NTE_BAD_DATA;
    case CKR_KEY_FUNCTION_NOT_PERMITTED:
    case CKR_KEY_TYPE_INCONSISTENT:
    case CKR_USER_NOT_LOGGED_IN: return NTE_PERM;
    case CKR_MECHANISM_INVALID:
    case CKR_MECHANISM_PARAM_INVALID: return NTE_NOT_SUPPORTED;
    case CKR_CRYPTOKI_NOT_INITIALIZED: return SCARD_E_NO_SERVICE;
    default: return NTE_FAIL;
  }
}

// Token info fields are fixed-length, space-padded and not null-terminated. For example, "Card"
// padded to 32 bytes becomes "Card". ListKeys and FindSlot both use this function, so their
// strings compare equal.
std::string Trimmed(const unsigned char* text, size_t n) {
  std::string s(reinterpret_cast<const char*>(text), n);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  return s;
}

// One read-only session, closed (and logged out when it logged in) on every exit.
class Session {
 public:
  // Never throws. The open result is kept in rv_, and callers must check rv() before using h().
  // Without CKF_RW_SESSION the session is read-only.
  Session(CK_FUNCTION_LIST* f, CK_SLOT_ID slot) : f_(f) {
    rv_ = f_->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &h_);
    if (rv_ == CKR_OK) g_open_sessions.fetch_add(1);
  }
  // Logs out only if this session logged in. When LogIn finds the user already logged in through
  // another session, it leaves the flag unset, so that login is not undone here.
  ~Session() {
    if (rv_ != CKR_OK) return;
    if (logged_in_) f_->C_Logout(h_);
    f_->C_CloseSession(h_);
    g_open_sessions.fetch_sub(1);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  CK_RV rv() const { return rv_; }
  CK_SESSION_HANDLE h() const { return h_; }
  void set_logged_in() { logged_in_ = true; }

 private:
  CK_FUNCTION_LIST* f_;
  CK_SESSION_HANDLE h_ = 0;
  CK_RV rv_;
  bool logged_in_ = false;
};

// Collects handles in batches of 32 until a batch comes back empty. C_FindObjectsFinal always runs
// once the search has started, so the session can begin another search. `*rv` reports the first
// failure, or otherwise the status of Final, and the objects found up to a failure are still
// returned.
std::vector<CK_OBJECT_HANDLE> FindObjects(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_ATTRIBUTE* templ,
                                          CK_ULONG count, CK_RV* rv) {
  std::vector<CK_OBJECT_HANDLE> found;
  *rv = f->C_FindObjectsInit(s, templ, count);
  if (*rv != CKR_OK) return found;
  for (;;) {
    CK_OBJECT_HANDLE batch[32];
    CK_ULONG n = 0;
    *rv = f->C_FindObjects(s, batch, 32, &n);
    if (*rv != CKR_OK || n == 0) break;
    found.insert(found.end(), batch, batch + n);
  }
  const CK_RV end = f->C_FindObjectsFinal(s);
  if (*rv == CKR_OK) *rv = end;
  return found;
}

// The value of one attribute; empty when the object does not show it.
std::vector<BYTE> Attribute(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type) {
  // Asks for the length first, then fetches the value. Unavailable, zero-length and over-1 MiB
  // values all give an empty vector, so a missing CKA_ID and an empty one look the same.
  CK_ATTRIBUTE a = {type, nullptr, 0};
  if (f->C_GetAttributeValue(s, o, &a, 1) != CKR_OK || a.ulValueLen == CK_UNAVAILABLE_INFORMATION ||
      a.ulValueLen == 0 || a.ulValueLen > (1u << 20)) {
    return {};
  }
  std::vector<BYTE> value(a.ulValueLen);
  a.pValue = value.data();
  if (f->C_GetAttributeValue(s, o, &a, 1) != CKR_OK) return {};
  value.resize(a.ulValueLen);
  return value;
}

// The RSA public key of a DER certificate, or null.
EVP_PKEY* CertificateKey(const std::vector<BYTE>& der) {
  // Returns the key only when it is RSA. The caller owns it and frees it with EVP_PKEY_free.
  if (der.empty()) return nullptr;
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (x == nullptr) return nullptr;
  EVP_PKEY* key = X509_get_pubkey(x);
  X509_free(x);
  if (key != nullptr && EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
    EVP_PKEY_free(key);
    return nullptr;
  }
  return key;
}

EVP_PKEY* PublicKeyFrom(const std::vector<BYTE>& modulus, const std::vector<BYTE>& exponent) {
  if (modulus.empty() || exponent.empty()) return nullptr;
  BIGNUM* n = BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr);
  BIGNUM* e = BN_bin2bn(exponent.data(), static_cast<int>(exponent.size()), nullptr);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  // The conditions are evaluated in order, so EVP_PKEY_fromdata runs only if every earlier step
  // succeeded. Every intermediate object is freed below on all paths, and the result is null on
  // any failure.
  if (n != nullptr && e != nullptr && bld != nullptr && ctx != nullptr &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n) == 1 &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e) == 1 &&
      (params = OSSL_PARAM_BLD_to_param(bld)) != nullptr && EVP_PKEY_fromdata_init(ctx) == 1) {
    if (EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) != 1) key = nullptr;
  }
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(n);
  BN_free(e);
  return key;
}

EVP_PKEY* PublicKeyOf(const KeyRef& key) {
  // A key from the certificate is preferred over the token's modulus and exponent.
  if (EVP_PKEY* k = CertificateKey(key.certificate)) return k;
  return PublicKeyFrom(key.modulus, key.exponent);
}

std::string EnvOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

// Finds the present slot whose token has this label and serial number.
CK_RV FindSlot(CK_FUNCTION_LIST* f, const KeyRef& key, CK_SLOT_ID* slot) {
  CK_ULONG count = 0;
  // Lists only slots with a token present, first for the count and then for the IDs. The count may
  // shrink between the two calls, hence the resize.
  CK_RV rv = f->C_GetSlotList(CK_TRUE, nullptr, &count);
  if (rv != CKR_OK) return rv;
  std::vector<CK_SLOT_ID> slots(count);
  rv = f->C_GetSlotList(CK_TRUE, slots.data(), &count);
  if (rv != CKR_OK) return rv;
  slots.resize(count);
  for (CK_SLOT_ID s : slots) {
    CK_TOKEN_INFO info;
    if (f->C_GetTokenInfo(s, &info) != CKR_OK) continue;
    // Matching on label and serial instead of slot ID finds the token even if it moved to another
    // reader. The first match wins.
    if (Trimmed(info.label, sizeof info.label) == key.tokenLabel &&
        Trimmed(info.serialNumber, sizeof info.serialNumber) == key.tokenSerial) {
      *slot = s;
      return CKR_OK;
    }
  }
  return CKR_TOKEN_NOT_PRESENT;
}

// Logs the session's user in, asking for the PIN until the token takes one,
// the prompt is cancelled or the PIN is locked. Status 0 or the failure.
DWORD LogIn(CK_FUNCTION_LIST* f, CK_SLOT_ID slot, Session& session, const std::string& label) {
  CK_TOKEN_INFO info;
  CK_RV rv = f->C_GetTokenInfo(slot, &info);
  if (rv != CKR_OK) return MapRv(rv);
  // A token that needs no login is ready as it is.
  if ((info.flags & CKF_LOGIN_REQUIRED) == 0) return 0;
  CK_SESSION_INFO state;
  if (f->C_GetSessionInfo(session.h(), &state) == CKR_OK &&
      (state.state == CKS_RO_USER_FUNCTIONS || state.state == CKS_RW_USER_FUNCTIONS)) {
    return 0;  // another session of this process has logged in
  }
  // A locked PIN is reported before any prompt is shown.
  if (info.flags & CKF_USER_PIN_LOCKED) return SCARD_W_CHV_BLOCKED;
  if (info.flags & CKF_PROTECTED_AUTHENTICATION_PATH) {
    // With a protected authentication path, the PIN is entered on the reader and no PIN is passed.
    rv = f->C_Login(session.h(), CKU_USER, nullptr, 0);  // the reader's own PIN pad
    if (rv == CKR_OK) session.set_logged_in();
    return rv == CKR_USER_ALREADY_LOGGED_IN ? 0 : MapRv(rv);
  }
  const std::u16string label16 = Utf8ToUtf16(label);
  bool wrong = false;
  for (;;) {
    const bool final_try = (info.flags & CKF_USER_PIN_FINAL_TRY) != 0;
    // The notice reflects the previous attempt and the token's final-try flag. For example, a
    // wrong PIN with the final-try flag set gives kWrongFinalTry.
    const PinNotice notice = wrong ? (final_try ? PinNotice::kWrongFinalTry : PinNotice::kWrong)
                                   : (final_try ? PinNotice::kFinalTry : PinNotice::kNone);
    WCHAR pin[kPinBufferUnits] = {};
    if (AskCardPin(label16.c_str(), notice, pin) != IDOK) return SCARD_W_CANCELLED_BY_USER;
    std::string utf8 = Utf16ToUtf8(pin);
    // The UTF-16 PIN is wiped right after conversion, and the UTF-8 copy right after C_Login,
    // whatever the result.
    SecureZeroMemory(pin, sizeof pin);
    rv = f->C_Login(session.h(), CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(utf8.data()), utf8.size());
    SecureZeroMemory(utf8.data(), utf8.size());
    if (rv == CKR_OK) {
      session.set_logged_in();
      return 0;
    }
    if (rv == CKR_USER_ALREADY_LOGGED_IN) return 0;
    // Only PIN-format and wrong-PIN errors lead to another prompt. The loop ends on success,
    // cancellation, a locked PIN or any other error.
    if (rv != CKR_PIN_INCORRECT && rv != CKR_PIN_INVALID && rv != CKR_PIN_LEN_RANGE) return MapRv(rv);
    wrong = true;
    // Token info is read again so the next prompt shows an updated final-try state and a newly
    // locked PIN stops the loop.
    rv = f->C_GetTokenInfo(slot, &info);
    if (rv != CKR_OK) return MapRv(rv);
    if (info.flags & CKF_USER_PIN_LOCKED) return SCARD_W_CHV_BLOCKED;
  }
}

bool HasMechanism(CK_FUNCTION_LIST* f, CK_SLOT_ID slot, CK_MECHANISM_TYPE type) {
  DWORD forced = 0;
  // The test hook can hide raw RSA so that the token-decoding branch of Decrypt gets exercised.
  if (type == CKM_RSA_X_509 && testhooks::ForcedValue("CardNoRawRsa", &forced) && forced != 0) return false;
  CK_MECHANISM_INFO info;
  // The mechanism counts only if the token allows it for decryption.
  return f->C_GetMechanismInfo(slot, type, &info) == CKR_OK && (info.flags & CKF_DECRYPT) != 0;
}

// Wipes and frees a scratch buffer on every exit.
struct Scratch {
  std::vector<BYTE> bytes;
  explicit Scratch(size_t n) : bytes(n) {}
  ~Scratch() { SecureZeroMemory(bytes.data(), bytes.size()); }
};

}  // namespace

// ---------------------------------------------------------------- modules

std::shared_ptr<Module> Module::Open(const std::string& path, DWORD* status) {
  std::lock_guard lock(g_libraries_mutex);
  // The lock is held for the whole call, so loading, initialising and counting users cannot
  // interleave with another Open or ~Module.
  Library& lib = Libraries()[path];
  // dlopen runs once per path. If the function list cannot be obtained, `dl` stays loaded and `f`
  // is reset, so the next Open retries without loading again.
  if (lib.f == nullptr) {
    if (lib.dl == nullptr) lib.dl = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib.dl == nullptr) {
      *status = NTE_PROV_DLL_NOT_FOUND;
      return nullptr;
    }
    auto get = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(lib.dl, "C_GetFunctionList"));
    if (get == nullptr || get(&lib.f) != CKR_OK || lib.f == nullptr) {
      lib.f = nullptr;
      *status = NTE_PROV_DLL_NOT_FOUND;
      return nullptr;
    }
  }
  if (lib.users == 0) {
    CK_C_INITIALIZE_ARGS args{};
    args.flags = CKF_OS_LOCKING_OK;
    // The library is initialised only for its first user. CKF_OS_LOCKING_OK lets the module use OS
    // locks across this process's threads. CKR_CRYPTOKI_ALREADY_INITIALIZED is accepted as well.
    const CK_RV rv = lib.f->C_Initialize(&args);
    if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
      *status = SCARD_E_NO_SERVICE;
      // `users` stays 0, so the next Open tries to initialise again. The provider treats this
      // status as a smart-card service that is not running.
      return nullptr;
    }
  }
  ++lib.users;
  *status = 0;
  return std::shared_ptr<Module>(new Module(&lib));
}

Module::~Module() {
  std::lock_guard lock(g_libraries_mutex);
  // The last Module finalises the library. `dl` and `f` are kept for the next Open to
  // re-initialise.
  if (--library_->users == 0) library_->f->C_Finalize(nullptr);
}

std::string CardModulePath() {
  std::string path = EnvOrEmpty("VANUVANU_PKCS11_MODULE");
  // Without the environment variable, the name is resolved by the dynamic loader's search path.
  return path.empty() ? std::string("p11-kit-proxy.so") : path;
}

bool TokenModulePath(std::string* path) {
  *path = EnvOrEmpty("VANUVANU_TOKEN_PKCS11_MODULE");
  if (!path->empty()) return true;
  // Without the environment variable, the path comes from p11-kit's configured modules, using the
  // module registered under the name in the code. The result is false when neither source gives a
  // path.
  CK_FUNCTION_LIST** modules = p11_kit_modules_load(nullptr, P11_KIT_MODULE_UNMANAGED);
  if (modules == nullptr) return false;
  if (CK_FUNCTION_LIST* zorbit = p11_kit_module_for_name(modules, "zorbit")) {
    if (char* file = p11_kit_module_get_filename(zorbit)) {
      *path = file;
      std::free(file);
    }
  }
  p11_kit_modules_release(modules);
  return !path->empty();
}

// ---------------------------------------------------------------- keys

DWORD ListKeys(const Module& module, std::vector<KeyRef>* keys) {
  keys->clear();
  CK_FUNCTION_LIST* f = module.library().f;
  CK_ULONG count = 0;
  CK_RV rv = f->C_GetSlotList(CK_TRUE, nullptr, &count);
  if (rv != CKR_OK) return MapRv(rv);
  std::vector<CK_SLOT_ID> slots(count);
  rv = f->C_GetSlotList(CK_TRUE, slots.data(), &count);
  if (rv != CKR_OK) return MapRv(rv);
  slots.resize(count);
  bool any_token = false;
  for (CK_SLOT_ID slot : slots) {
    CK_TOKEN_INFO info;
    // A token never initialised holds nothing: it counts as no token.
    if (f->C_GetTokenInfo(slot, &info) != CKR_OK || (info.flags & CKF_TOKEN_INITIALIZED) == 0) continue;
    any_token = true;
    Session session(f, slot);
    if (session.rv() != CKR_OK) continue;
    const std::string label = Trimmed(info.label, sizeof info.label);
    const std::string serial = Trimmed(info.serialNumber, sizeof info.serialNumber);
    std::vector<KeyRef> found;
    // Finds or adds the KeyRef for an ID with a linear search. The returned reference stays valid
    // only until the next push_back. Each use here is done with it before calling `entry` again.
    auto entry = [&](const std::vector<BYTE>& id) -> KeyRef& {
      for (KeyRef& k : found) {
        if (k.id == id) return k;
      }
      KeyRef k;
      k.slot = slot;
      k.tokenLabel = label;
      k.tokenSerial = serial;
      k.id = id;
      found.push_back(std::move(k));
      return found.back();
    };
    CK_KEY_TYPE rsa = CKK_RSA;
    CK_OBJECT_CLASS cls;
    CK_ATTRIBUTE by_class[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_KEY_TYPE, &rsa, sizeof rsa}};
    // Private keys the token shows without a login, then public keys.
    for (CK_OBJECT_CLASS c : {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY}) {
      cls = c;
      for (CK_OBJECT_HANDLE o : FindObjects(f, session.h(), by_class, 2, &rv)) {
        KeyRef& k = entry(Attribute(f, session.h(), o, CKA_ID));
        if (k.modulus.empty()) {
          k.modulus = Attribute(f, session.h(), o, CKA_MODULUS);
          k.exponent = Attribute(f, session.h(), o, CKA_PUBLIC_EXPONENT);
        }
      }
    }
    // Certificates: of a key found above, or of a key the token hides until
    // login (an RSA certificate with an id of its own).
    cls = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE x509 = CKC_X_509;
    CK_ATTRIBUTE certs[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_CERTIFICATE_TYPE, &x509, sizeof x509}};
    for (CK_OBJECT_HANDLE o : FindObjects(f, session.h(), certs, 2, &rv)) {
      const std::vector<BYTE> id = Attribute(f, session.h(), o, CKA_ID);
      std::vector<BYTE> der = Attribute(f, session.h(), o, CKA_VALUE);
      const bool known = std::any_of(found.begin(), found.end(), [&](const KeyRef& k) { return k.id == id; });
      // A certificate with an unknown ID starts a key only if its ID is non-empty and it holds an
      // RSA key. Only the first certificate per ID is kept.
      if (!known) {
        if (id.empty()) continue;
        EVP_PKEY* pub = CertificateKey(der);
        if (pub == nullptr) continue;
        EVP_PKEY_free(pub);
      }
      KeyRef& k = entry(id);
      if (k.certificate.empty()) k.certificate = std::move(der);
    }
    // The order objects come in is the token's own (SoftHSM2's follows
    // memory addresses); by id, the first key of a token stays the same.
    std::stable_sort(found.begin(), found.end(), [](const KeyRef& a, const KeyRef& b) {
      // IDs compare byte by byte as unsigned values, so 01 02 sorts before 02, and a prefix sorts
      // before longer IDs. The sort applies within each token; tokens follow slot-list order.
      return std::lexicographical_compare(a.id.begin(), a.id.end(), b.id.begin(), b.id.end(),
                                          [](BYTE x, BYTE y) { return x < y; });
    });
    keys->insert(keys->end(), found.begin(), found.end());
  }
  // Returns 0 as soon as any initialised token was seen, even if it held no keys.
  return any_token ? 0 : SCARD_E_NO_SMARTCARD;
}

DWORD KeyBits(const KeyRef& key) {
  if (!key.modulus.empty()) {
    size_t i = 0;
    while (i < key.modulus.size() && key.modulus[i] == 0) ++i;
    if (i == key.modulus.size()) return 0;
    DWORD bits = static_cast<DWORD>((key.modulus.size() - i) * 8);
    for (BYTE top = key.modulus[i]; (top & 0x80) == 0; top = static_cast<BYTE>(top << 1)) --bits;
    return bits;
  }
  // Without a modulus, the size comes from the certificate's public key.
  EVP_PKEY* pub = CertificateKey(key.certificate);
  if (pub == nullptr) return 0;
  const int bits = EVP_PKEY_get_bits(pub);
  EVP_PKEY_free(pub);
  return bits > 0 ? static_cast<DWORD>(bits) : 0;
}

// ---------------------------------------------------------------- RSA

DWORD Encrypt(const KeyRef& key, Padding padding, const BYTE* label, size_t label_len, const BYTE* in,
              size_t in_len, BYTE* out, size_t out_size, size_t* out_len) {
  EVP_PKEY* pub = PublicKeyOf(key);
  if (pub == nullptr) return NTE_BAD_KEY;
  DWORD status = 0;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, pub, nullptr);
  // The output must hold the full block, for example 256 bytes for a 2048-bit key, whatever the
  // plaintext length.
  size_t len = static_cast<size_t>(EVP_PKEY_get_size(pub));
  if (ctx == nullptr || EVP_PKEY_encrypt_init(ctx) != 1) {
    status = NTE_FAIL;
  } else if (out_size < len) {
    status = NTE_BUFFER_TOO_SMALL;
  } else if (padding == Padding::kPkcs1) {
    if (EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) != 1) status = NTE_FAIL;
  } else {
    unsigned char* copy = nullptr;
    if (label_len > 0) {
      // The label is duplicated because OpenSSL takes ownership of it only when set0 succeeds. On
      // failure this copy is freed here.
      copy = static_cast<unsigned char*>(OPENSSL_memdup(label, label_len));
      if (copy == nullptr) status = NTE_NO_MEMORY;
    }
    if (status == 0 && (EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) != 1 ||
                        EVP_PKEY_CTX_set_rsa_oaep_md_name(ctx, "SHA1", nullptr) != 1 ||
                        EVP_PKEY_CTX_set_rsa_mgf1_md_name(ctx, "SHA1", nullptr) != 1 ||
                        EVP_PKEY_CTX_set0_rsa_oaep_label(ctx, copy, static_cast<int>(label_len)) != 1)) {
      OPENSSL_free(copy);  // not taken
      status = NTE_FAIL;
    }
  }
  // A message too long for the key and its padding is refused here.
  if (status == 0 && EVP_PKEY_encrypt(ctx, out, &len, in, in_len) != 1) status = NTE_BAD_LEN;
  if (status == 0) *out_len = len;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(pub);
  return status;
}

DWORD Decrypt(const Module& module, const KeyRef& key, Padding padding, const BYTE* label, size_t label_len,
              const BYTE* in, size_t in_len, BYTE* out, size_t out_size, size_t* out_len) {
  CK_FUNCTION_LIST* f = module.library().f;
  CK_SLOT_ID slot = 0;
  // The slot is looked up again by label and serial, so a token that was removed fails here with
  // SCARD_W_REMOVED_CARD.
  CK_RV rv = FindSlot(f, key, &slot);
  if (rv != CKR_OK) return MapRv(rv);
  Session session(f, slot);
  if (session.rv() != CKR_OK) return MapRv(session.rv());
  // Login happens before the search, because the private key may stay hidden until then.
  if (const DWORD status = LogIn(f, slot, session, key.tokenLabel)) return status;

  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  CK_KEY_TYPE rsa = CKK_RSA;
  std::vector<BYTE> id = key.id;
  CK_ATTRIBUTE templ[] = {{CKA_CLASS, &cls, sizeof cls},
                          {CKA_KEY_TYPE, &rsa, sizeof rsa},
                          {CKA_ID, id.empty() ? nullptr : id.data(), id.size()}};
  const std::vector<CK_OBJECT_HANDLE> found = FindObjects(f, session.h(), templ, 3, &rv);
  if (rv != CKR_OK) return MapRv(rv);
  if (found.empty()) return NTE_NO_KEY;
  // When several private keys match, the first one is used.
  const CK_OBJECT_HANDLE priv = found.front();

  std::vector<BYTE> modulus = Attribute(f, session.h(), priv, CKA_MODULUS);
  if (modulus.empty()) modulus = key.modulus;
  size_t k = modulus.size();
  // The key size comes from the private object's modulus, then the KeyRef's modulus, then the
  // certificate's bit length. The input must be exactly that many bytes, for example 256 for a
  // 2048-bit key.
  if (k == 0) k = (KeyBits(key) + 7) / 8;
  if (k == 0 || in_len != k) return NTE_BAD_LEN;
  // A block not below the modulus is no ciphertext of this key (tokens
  // answer it with differing errors).
  if (modulus.size() == k && std::memcmp(in, modulus.data(), k) >= 0) return NTE_BAD_DATA;

  Scratch block(k);
  CK_ULONG block_len = k;
  int plain_len = -1;
  if (HasMechanism(f, slot, CKM_RSA_X_509)) {
    // Raw RSA on the token; the padding is checked here, in constant time.
    CK_MECHANISM raw = {CKM_RSA_X_509, nullptr, 0};
    rv = f->C_DecryptInit(session.h(), &raw, priv);
    // The token writes into a k-byte buffer, and `block_len` gives it that capacity.
    if (rv == CKR_OK) rv = f->C_Decrypt(session.h(), const_cast<BYTE*>(in), in_len, block.bytes.data(), &block_len);
    if (rv != CKR_OK) return MapRv(rv);
    if (block_len < k) {  // a token may drop leading zeros
      // Example: 255 bytes returned for k = 256 are shifted right by one and the first byte is set
      // to zero, which restores the full block the padding check expects.
      std::memmove(block.bytes.data() + (k - block_len), block.bytes.data(), block_len);
      std::memset(block.bytes.data(), 0, k - block_len);
    }
    Scratch plain(k);
    if (padding == Padding::kOaepSha1) {
      // The source length, block length and key length are all k. The check returns the plaintext
      // length, or a negative value when the padding is bad.
      plain_len = RSA_padding_check_PKCS1_OAEP_mgf1(plain.bytes.data(), static_cast<int>(k), block.bytes.data(),
                                                    static_cast<int>(k), static_cast<int>(k), label,
                                                    static_cast<int>(label_len), EVP_sha1(), EVP_sha1());
    } else {
      plain_len = RSA_padding_check_PKCS1_type_2(plain.bytes.data(), static_cast<int>(k), block.bytes.data(),
                                                 static_cast<int>(k), static_cast<int>(k));
    }
    // Clears the OpenSSL error queue that a failed padding check leaves behind, so later OpenSSL
    // calls do not see it.
    ERR_clear_error();
    if (plain_len < 0) return NTE_BAD_DATA;
    if (static_cast<size_t>(plain_len) > out_size) return NTE_BUFFER_TOO_SMALL;
    std::memcpy(out, plain.bytes.data(), static_cast<size_t>(plain_len));
  } else {
    // The token's own decoding.
    CK_RSA_PKCS_OAEP_PARAMS oaep = {CKM_SHA_1, CKG_MGF1_SHA1, CKZ_DATA_SPECIFIED,
                                    const_cast<BYTE*>(label), static_cast<CK_ULONG>(label_len)};
    // The token chooses the padding itself: OAEP with SHA-1 and MGF1-SHA1 plus the caller's label,
    // or PKCS #1 v1.5.
    CK_MECHANISM mech = padding == Padding::kOaepSha1 ? CK_MECHANISM{CKM_RSA_PKCS_OAEP, &oaep, sizeof oaep}
                                                      : CK_MECHANISM{CKM_RSA_PKCS, nullptr, 0};
    rv = f->C_DecryptInit(session.h(), &mech, priv);
    if (rv == CKR_OK) rv = f->C_Decrypt(session.h(), const_cast<BYTE*>(in), in_len, block.bytes.data(), &block_len);
    if (rv != CKR_OK) return MapRv(rv);
    // Example: a 20-byte plaintext with an 8-byte output buffer fails with NTE_BUFFER_TOO_SMALL,
    // and no bytes are copied.
    if (block_len > out_size) return NTE_BUFFER_TOO_SMALL;
    std::memcpy(out, block.bytes.data(), block_len);
    plain_len = static_cast<int>(block_len);
  }
  *out_len = static_cast<size_t>(plain_len);
  return 0;
}

// Read without a lock. The value reflects Session objects that are alive at this moment.
long OpenSessions() { return g_open_sessions.load(); }

}  // namespace win::p11
