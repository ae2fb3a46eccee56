/*
 * Binds the 32-byte file key in g_job.fileKey() to the single RSA key pair on a smart card.
 * Wrapping opens the card's only key through the CNG key storage provider, shows its certificate,
 * fills the header's card fields, generates a random key and stores its OAEP encryption in
 * WrappedKey. Unwrapping dispatches on the header's CardProvider either to two CryptoAPI paths
 * that share CapiKeyUnwrap or to the key storage path. Each path checks the card's block length
 * against the header before decrypting. The Dual functions combine the card key and the password
 * key by exclusive-or, holding one of them in a self-wiping KeptKey while the other is produced.
 */
#include "card/card_key.h"

#include <cstring>
#include <vector>

#include "app/messages.h"
#include "app/password_entry.h"
#include "core/file_header.h"
#include "core/job_state.h"
#include "core/report.h"
#include "platform/base/error.h"
#include "platform/system/memory.h"
#include "platform/ui/msgbox.h"

namespace vanu {
namespace {

// Size in bytes of the file key; every wrap, unwrap, copy and wipe here handles this many bytes.
constexpr DWORD kCardKeySize = 32;
// Capacity of the local buffer NCryptEncrypt writes the wrapped key into; larger output is
// refused.
constexpr DWORD kWrappedAreaSize = 512;
// Fixed buffer for the card certificate that CardKeyWrap reads.
constexpr DWORD kCertificateBufferSize = 8192;

// The job's raw header bytes viewed as a FileHeader, to reach the named card fields.
FileHeader& Header() { return AsFileHeader(g_job.header); }

void WipeCardKey() { SecureZeroMemory(g_job.fileKey(), kCardKeySize); }

// A kept copy of a key, wiped whatever happens.
struct KeptKey {
  BYTE bytes[kCardKeySize];
  // Used as a local variable, so the destructor zeroes the copy on every return path, the early
  // failures included.
  ~KeptKey() { SecureZeroMemory(bytes, sizeof bytes); }
};

// Exclusive-or is its own inverse and does not depend on order, so Dual mode gets password XOR
// card whichever key lands in fileKey first.
void XorIntoFileKey(const BYTE* other) {
  BYTE* key = g_job.fileKey();
  for (DWORD i = 0; i < kCardKeySize; ++i) key[i] ^= other[i];
}

// Opens the key storage provider and the one key on the inserted cards,
// with the reports of the wrap path (lines of `lines`) or the unwrap path.
struct OpenLines {
  // Numbers passed to ReportError when opening the provider, enumerating the keys or opening the
  // key fails; the wrap and unwrap paths pass their own.
  int provider, enumerate, open_key;
};

// On 1 both handles are open and the caller frees them; on 0 the provider has already been freed
// and nothing is left open.
int OpenOnlyKey(const OpenLines& lines, NCRYPT_PROV_HANDLE* provider, NCRYPT_KEY_HANDLE* key) {
  SECURITY_STATUS status = NCryptOpenStorageProvider(provider, MS_SMART_CARD_KEY_STORAGE_PROVIDER, 0);
  if (status != ERROR_SUCCESS_STATUS) {
    return ReportError(u"NCryptOpenStorageProvider() FAIL", static_cast<DWORD>(status), lines.provider);
  }
  NCryptKeyName* name = nullptr;
  void* state = nullptr;
  // The first enumeration must succeed; a missing smart-card service or a cancelled prompt goes to
  // ReportStatus instead of ReportError.
  status = NCryptEnumKeys(*provider, nullptr, &name, &state, 0);
  if (status != ERROR_SUCCESS_STATUS) {
    if (state != nullptr) NCryptFreeBuffer(state);
    NCryptFreeObject(*provider);
    if (status == Status(SCARD_E_NO_SERVICE) || status == Status(SCARD_W_CANCELLED_BY_USER)) {
      return ReportStatus(static_cast<DWORD>(status));
    }
    return ReportError(u"NCryptEnumKeys() FAIL", static_cast<DWORD>(status), lines.enumerate);
  }
  // A second enumeration must report NTE_NO_MORE_ITEMS. A second key, or any other status, is
  // shown as the two-keys message, so exactly one key is accepted.
  NCryptKeyName* second = nullptr;
  status = NCryptEnumKeys(*provider, nullptr, &second, &state, 0);
  if (status != Status(NTE_NO_MORE_ITEMS)) {
    if (second != nullptr) NCryptFreeBuffer(second);
    NCryptFreeBuffer(name);
    NCryptFreeBuffer(state);
    NCryptFreeObject(*provider);
    ShowMessage(kMsgTwoKeys);
    return 0;
  }
  NCryptFreeBuffer(state);
  // Opens the one key found as an exchange key; its name buffer is freed right after, whatever the
  // result.
  status = NCryptOpenKey(*provider, key, name->pszName, AT_KEYEXCHANGE, 0);
  NCryptFreeBuffer(name);
  if (status != ERROR_SUCCESS_STATUS) {
    NCryptFreeObject(*provider);
    return ReportError(u"NCryptOpenKey() FAIL", static_cast<DWORD>(status), lines.open_key);
  }
  return 1;
}

// The key is freed before the provider it came from.
void FreeKeyAndProvider(NCRYPT_KEY_HANDLE key, NCRYPT_PROV_HANDLE provider) {
  NCryptFreeObject(key);
  NCryptFreeObject(provider);
}

// The two CryptoAPI paths differ only in these.
struct CapiPath {
  const char* provider;
  bool token;       // messages 138/139 at acquisition, the key size report, the OAEP label
  int acquire_line, user_key_line, key_param_line, plain_size_line;
};

constexpr CapiPath kTokenPath = {kTokenCryptoProviderA, true, 801, 806, 811, 845};
constexpr CapiPath kBaseCardPath = {MS_SCARD_PROV_A, false, 860, 865, 870, 895};

// The card key's length gives the RSA block length, which must be supported and must equal the
// header's before the WrappedKey is decrypted in place.
int CapiKeyUnwrap(const CapiPath& path) {
  HCRYPTPROV provider = 0;
  if (!CryptAcquireContextA(&provider, nullptr, path.provider, PROV_RSA_FULL, 0)) {
    const DWORD error = GetLastError();
    // The token path shows its own messages for a provider that is not installed and for a missing
    // card.
    if (path.token && error == NTE_KEYSET_NOT_DEF) return ShowMessage(kMsgTokenNotInstalled), 0;
    if (path.token && error == NTE_BAD_KEYSET) return ShowMessage(kMsgInsertCard), 0;
    if (!path.token && (error == SCARD_E_NO_SERVICE || error == SCARD_W_CANCELLED_BY_USER)) {
      return ReportStatus(error);
    }
    return ReportError(u"CryptAcquireContext() FAIL", error, path.acquire_line);
  }
  HCRYPTKEY key = 0;
  // Releases the key and the context on every exit from here on.
  struct Release {
    HCRYPTPROV& provider;
    HCRYPTKEY& key;
    ~Release() {
      if (key != 0) CryptDestroyKey(key);
      if (provider != 0) CryptReleaseContext(provider, 0);
    }
  } release{provider, key};

  if (!CryptGetUserKey(provider, AT_KEYEXCHANGE, &key)) {
    return ReportError(u"CryptGetUserKey() FAIL", GetLastError(), path.user_key_line);
  }
  if (!ShowCapiKeyCert(key)) return 0;
  DWORD bits = 0;
  DWORD size = sizeof bits;
  if (!CryptGetKeyParam(key, KP_KEYLEN, reinterpret_cast<BYTE*>(&bits), &size, 0)) {
    return ReportError(u"CryptGetKeyParam() FAIL", GetLastError(), path.key_param_line);
  }
  // KP_KEYLEN is in bits: a 2048-bit key gives 256 bytes, one of the accepted 64, 128 and 256.
  const DWORD length = bits / 8;
  if (!IsSupportedBlockLength(length)) {
    if (path.token) return ReportError(u"RSA KeySize Error", ERROR_INTERNAL_ERROR, 814);
    ShowMessage(kMsgKeySizeUnsupported);
    return 0;
  }
  // The card key must have the block length recorded when the file key was wrapped.
  if (static_cast<WORD>(length) != RsaBlockLengthOf(g_job.header)) {
    ShowMessage(kMsgKeySizeMismatch);
    return 0;
  }
  if (path.token) {
    // The token label's 12 bytes, without its terminator.
    CRYPT_DATA_BLOB label = {12, reinterpret_cast<BYTE*>(const_cast<char*>(kTokenOaepLabel))};
    if (!CryptSetKeyParam(key, KP_OAEP_PARAMS, reinterpret_cast<const BYTE*>(&label), 0)) {
      return ReportError(u"CryptSetKeyParam() FAIL", GetLastError(), 824);
    }
  }
  BYTE* wrapped = Header().WrappedKey;
  DWORD data_length = length;
  // Decrypts in place inside the header: data_length goes in as the block length and comes out as
  // the plaintext length. Final TRUE removes the padding, and OAEP is used only on the token path.
  if (!CryptDecrypt(key, 0, TRUE, path.token ? CRYPT_OAEP : 0, wrapped, &data_length)) {
    const DWORD error = GetLastError();
    if (error == SCARD_W_CANCELLED_BY_USER) {
      ShowMessage(kMsgCancel);
    } else {
      ShowMessageFormat(kMsgRsaDecryptError, MB_OK | MB_ICONEXCLAMATION, error);
    }
    return 0;
  }
  // The handles are released at once and set to zero, so the Release destructor does not release
  // them a second time.
  CryptDestroyKey(key);
  key = 0;
  CryptReleaseContext(provider, 0);
  provider = 0;
  if (data_length != kCardKeySize) {
    // Whatever was decrypted lies in the header; it goes too.
    SecureZeroMemory(wrapped, data_length < length ? data_length : length);
    return ReportError(u"RSA KeySize Error", ERROR_INTERNAL_ERROR, path.plain_size_line);
  }
  // The card key moves into fileKey, and its plaintext copy in the header is zeroed.
  std::memcpy(g_job.fileKey(), wrapped, kCardKeySize);
  SecureZeroMemory(wrapped, kCardKeySize);
  return 1;
}

int UnwrapByProvider() {
  // Values 0 and 1 take a CryptoAPI path and 2 the key storage provider; any other value is
  // reported as an unsupported format.
  switch (Header().CardProvider) {
    case kCardProviderToken: return TokenKeyUnwrap();
    case kCardProviderBaseCard: return BaseCardKeyUnwrap();
    case kCardProviderKsp: return KspKeyUnwrap();
    default:
      ShowMessage(kMsgFormatUnsupported);
      return 0;
  }
}

}  // namespace

// ---------------------------------------------------------------- wrapping

int CardKeyWrap() {
  NCRYPT_PROV_HANDLE provider = 0;
  NCRYPT_KEY_HANDLE key = 0;
  // Report numbers of the wrap path; only the one key on the card is used.
  if (!OpenOnlyKey({324, 335, 355}, &provider, &key)) return 0;

  std::vector<BYTE> certificate(kCertificateBufferSize);
  DWORD certificate_size = 0;
  // Reads the key's certificate into the fixed buffer; certificate_size receives its length.
  SECURITY_STATUS status = NCryptGetProperty(key, NCRYPT_CERTIFICATE_PROPERTY, certificate.data(),
                                             kCertificateBufferSize, &certificate_size, 0);
  if (status != ERROR_SUCCESS_STATUS) {
    FreeKeyAndProvider(key, provider);
    return ReportError(u"NCryptGetProperty() FAIL", static_cast<DWORD>(status), 366);
  }
  PCCERT_CONTEXT context = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                        certificate.data(), certificate_size);
  if (context == nullptr) {
    const DWORD error = GetLastError();
    FreeKeyAndProvider(key, provider);
    return ReportError(u"CertCreateCertificateContext() FAIL", error, 373);
  }
  // The user sees which certificate wraps the key before the key is made.
  ShowCertSummary(context);
  CertFreeCertificateContext(context);

  DWORD block_length = 0;
  DWORD size = 0;
  // NCRYPT_BLOCK_LENGTH_PROPERTY is given in bytes, so unlike the CryptoAPI path no division is
  // needed.
  status = NCryptGetProperty(key, NCRYPT_BLOCK_LENGTH_PROPERTY, reinterpret_cast<BYTE*>(&block_length),
                             sizeof block_length, &size, 0);
  if (status != ERROR_SUCCESS_STATUS) {
    FreeKeyAndProvider(key, provider);
    return ReportError(u"NCryptGetProperty() FAIL", static_cast<DWORD>(status), 384);
  }
  if (!IsSupportedBlockLength(block_length)) {
    FreeKeyAndProvider(key, provider);
    ShowMessage(kMsgKeySizeUnsupported);
    return 0;
  }
  BYTE digest[20];
  DWORD digest_size = sizeof digest;
  // SHA-1 of the encoded certificate; only its first two bytes are kept, as CertHashPrefix.
  if (!CryptHashCertificate(0, CALG_SHA1, 0, certificate.data(), certificate_size, digest, &digest_size)) {
    const DWORD error = GetLastError();
    FreeKeyAndProvider(key, provider);
    return ReportError(u"CryptHashCertificate() FAIL", error, 399);
  }

  FileHeader& h = Header();
  // Stored low byte first: 256 is stored as 0x00, 0x01.
  h.RsaBlockLength[0] = static_cast<BYTE>(block_length);
  h.RsaBlockLength[1] = static_cast<BYTE>(block_length >> 8);
  h.CertHashPrefix[0] = digest[0];
  h.CertHashPrefix[1] = digest[1];
  std::memset(h.Reserved, 0, sizeof h.Reserved);
  // Card mode 1; DualKeyWrap later changes it to 2.
  SetKeyMode(g_job.header, kKeyModeCard);
  h.CardProvider = kCardProviderKsp;

  BCRYPT_ALG_HANDLE random = nullptr;
  if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&random, BCRYPT_RNG_ALGORITHM, MS_PRIMITIVE_PROVIDER, 0))) {
    FreeKeyAndProvider(key, provider);
    AfxMessageBox(u"BCryptOpenAlgorithmProvider() FAIL");
    return 0;
  }
  // The random card key is written straight into fileKey, where it stays on success.
  const NTSTATUS generated = BCryptGenRandom(random, g_job.fileKey(), kCardKeySize, 0);
  BCryptCloseAlgorithmProvider(random, 0);
  if (!BCRYPT_SUCCESS(generated)) {
    WipeCardKey();
    FreeKeyAndProvider(key, provider);
    AfxMessageBox(u"BCryptGenRandom() FAIL");
    return 0;
  }

  // OAEP with SHA-1 and the 8-byte card label; KspKeyUnwrap uses the same padding to decrypt.
  BCRYPT_OAEP_PADDING_INFO oaep = {BCRYPT_SHA1_ALGORITHM, const_cast<PUCHAR>(kCardOaepLabel), sizeof kCardOaepLabel};
  BYTE wrapped[kWrappedAreaSize];
  DWORD wrapped_size = 0;
  status = NCryptEncrypt(key, g_job.fileKey(), kCardKeySize, &oaep, wrapped, sizeof wrapped, &wrapped_size,
                         NCRYPT_PAD_OAEP_FLAG);
  // The key and the provider are freed before the result is checked, so no later exit has anything
  // left to free.
  FreeKeyAndProvider(key, provider);
  if (status != ERROR_SUCCESS_STATUS) {
    // fileKey is wiped on each failure after generation, so a key that was never wrapped does not
    // stay there.
    WipeCardKey();
    if (status == Status(SCARD_W_CANCELLED_BY_USER)) {
      ShowMessage(kMsgCancel);
      return 0;
    }
    return ReportError(u"NCryptEncrypt() FAIL", static_cast<DWORD>(status), 442);
  }
  if (wrapped_size > kWrappedAreaSize) {
    WipeCardKey();
    return ReportError(u"NCryptEncrypt() Key Length ERROR", ERROR_INTERNAL_ERROR, 444);
  }
  std::memcpy(h.WrappedKey, wrapped, wrapped_size);
  return 1;
}

int DualKeyWrap() {
  // The password key comes first, into fileKey, and is kept in a self-wiping copy because
  // CardKeyWrap overwrites fileKey with the card key.
  if (!PasswordKeyForEncrypt()) return 0;
  KeptKey password;
  std::memcpy(password.bytes, g_job.fileKey(), kCardKeySize);
  if (!CardKeyWrap()) {
    WipeCardKey();
    return 0;
  }
  // fileKey becomes card XOR password, and the mode, which CardKeyWrap set to 1, becomes 2.
  XorIntoFileKey(password.bytes);
  SetKeyMode(g_job.header, kKeyModeDual);
  return 1;
}

// ---------------------------------------------------------------- unwrapping

int CardKeyUnwrap() { return UnwrapByProvider(); }

int DualKeyUnwrap() {
  if (!UnwrapByProvider()) return 0;
  KeptKey card;
  std::memcpy(card.bytes, g_job.fileKey(), kCardKeySize);
  // The password dialog must not find the card key in fileKey.
  WipeCardKey();
  // PasswordKeyForDecrypt leaves the password key in fileKey; on failure fileKey is wiped again so
  // that neither key stays there.
  if (!PasswordKeyForDecrypt()) {
    WipeCardKey();
    return 0;
  }
  XorIntoFileKey(card.bytes);
  return 1;
}

int TokenKeyUnwrap() { return CapiKeyUnwrap(kTokenPath); }

int BaseCardKeyUnwrap() { return CapiKeyUnwrap(kBaseCardPath); }

int KspKeyUnwrap() {
  NCRYPT_PROV_HANDLE provider = 0;
  NCRYPT_KEY_HANDLE key = 0;
  // Report numbers of the unwrap path.
  if (!OpenOnlyKey({906, 917, 937}, &provider, &key)) return 0;
  // Shows the key's certificate; a 0 here means the reason has already been reported.
  if (!ShowKspKeyCert(key)) {
    FreeKeyAndProvider(key, provider);
    return 0;
  }
  DWORD block_length = 0;
  DWORD size = 0;
  SECURITY_STATUS status = NCryptGetProperty(key, NCRYPT_BLOCK_LENGTH_PROPERTY,
                                             reinterpret_cast<BYTE*>(&block_length), sizeof block_length, &size, 0);
  if (status != ERROR_SUCCESS_STATUS) {
    FreeKeyAndProvider(key, provider);
    return ReportError(u"NCryptGetProperty() FAIL", static_cast<DWORD>(status), 953);
  }
  if (!IsSupportedBlockLength(block_length)) {
    FreeKeyAndProvider(key, provider);
    ShowMessage(kMsgKeySizeUnsupported);
    return 0;
  }
  // Compared with the length recorded at wrapping.
  if (static_cast<WORD>(block_length) != RsaBlockLengthOf(g_job.header)) {
    FreeKeyAndProvider(key, provider);
    ShowMessage(kMsgKeySizeMismatch);
    return 0;
  }
  BCRYPT_OAEP_PADDING_INFO oaep = {BCRYPT_SHA1_ALGORITHM, const_cast<PUCHAR>(kCardOaepLabel), sizeof kCardOaepLabel};
  KeptKey plain;
  DWORD plain_size = 0;
  // Reads block_length bytes of the header's WrappedKey. The plaintext goes into a 32-byte local
  // rather than back into the header, so this path leaves the header unchanged.
  status = NCryptDecrypt(key, Header().WrappedKey, block_length, &oaep, plain.bytes, sizeof plain.bytes,
                         &plain_size, NCRYPT_PAD_OAEP_FLAG);
  FreeKeyAndProvider(key, provider);
  if (status != ERROR_SUCCESS_STATUS) {
    if (status == Status(SCARD_W_CANCELLED_BY_USER)) {
      ShowMessage(kMsgCancel);
    } else {
      ShowMessageFormat(kMsgRsaDecryptError, MB_OK | MB_ICONEXCLAMATION, static_cast<DWORD>(status));
    }
    return 0;
  }
  // Any plaintext length other than 32 is reported as a key size error.
  if (plain_size != kCardKeySize) return ReportError(u"RSA KeySize Error", ERROR_INTERNAL_ERROR, 992);
  std::memcpy(g_job.fileKey(), plain.bytes, kCardKeySize);
  return 1;  // `plain`, the local output buffer, is wiped on the way out
}

}  // namespace vanu
