// The key storage services for smart-card keys (NCrypt*) and the system
// random generator (BCrypt*). Smart cards and USB tokens are reached through
// PKCS#11: the module is the p11-kit proxy, which reaches every token
// registered on the system, unless VANUVANU_PKCS11_MODULE names another
// module file.
//
// A key is an RSA key on a present token: its public key object, its
// certificate object or its visible private key object, grouped by CKA_ID.
// Enumeration, the certificate, the block length and encryption use public
// objects only and never ask for the PIN; decryption logs in (asking for the
// PIN through the dialog layer) and uses the private key with the same
// CKA_ID on the token.
#pragma once

#include "platform/base/types.h"

namespace win {

using SECURITY_STATUS = LONG;
using NTSTATUS = LONG;
using UCHAR = unsigned char;
using PUCHAR = UCHAR*;
using NCRYPT_HANDLE = ULONG_PTR;
using NCRYPT_PROV_HANDLE = ULONG_PTR;
using NCRYPT_KEY_HANDLE = ULONG_PTR;
using BCRYPT_ALG_HANDLE = void*;

inline constexpr SECURITY_STATUS ERROR_SUCCESS_STATUS = 0;

constexpr SECURITY_STATUS Status(DWORD code) { return static_cast<SECURITY_STATUS>(code); }

// Statuses of the key storage services (besides the NTE_* of error.h).
inline constexpr DWORD NTE_PERM = 0x80090010;
inline constexpr DWORD NTE_NOT_FOUND = 0x80090011;
inline constexpr DWORD NTE_INVALID_HANDLE = 0x80090026;
inline constexpr DWORD NTE_INVALID_PARAMETER = 0x80090027;
inline constexpr DWORD NTE_BUFFER_TOO_SMALL = 0x80090028;
inline constexpr DWORD NTE_NOT_SUPPORTED = 0x80090029;
inline constexpr DWORD NTE_NO_MORE_ITEMS = 0x8009002A;
inline constexpr DWORD NTE_PROV_DLL_NOT_FOUND = 0x8009001E;
// Smart-card statuses.
inline constexpr DWORD SCARD_E_NO_SMARTCARD = 0x8010000C;
inline constexpr DWORD SCARD_E_NO_SERVICE = 0x8010001D;
inline constexpr DWORD SCARD_E_NO_SUCH_CERTIFICATE = 0x8010002C;
inline constexpr DWORD SCARD_W_REMOVED_CARD = 0x80100069;
inline constexpr DWORD SCARD_W_WRONG_CHV = 0x8010006B;
inline constexpr DWORD SCARD_W_CHV_BLOCKED = 0x8010006C;
inline constexpr DWORD SCARD_W_CANCELLED_BY_USER = 0x8010006E;
// Certificate decoding.
inline constexpr DWORD CRYPT_E_ASN1_BADTAG = 0x8009310B;

inline constexpr char16_t MS_SMART_CARD_KEY_STORAGE_PROVIDER[] = u"Microsoft Smart Card Key Storage Provider";
inline constexpr char16_t NCRYPT_CERTIFICATE_PROPERTY[] = u"SmartCardKeyCertificate";
inline constexpr char16_t NCRYPT_BLOCK_LENGTH_PROPERTY[] = u"Block Length";
inline constexpr char16_t NCRYPT_LENGTH_PROPERTY[] = u"Length";
inline constexpr char16_t NCRYPT_RSA_ALGORITHM[] = u"RSA";
inline constexpr char16_t BCRYPT_SHA1_ALGORITHM[] = u"SHA1";
inline constexpr char16_t BCRYPT_RNG_ALGORITHM[] = u"RNG";
inline constexpr char16_t MS_PRIMITIVE_PROVIDER[] = u"Microsoft Primitive Provider";

inline constexpr DWORD AT_KEYEXCHANGE = 1;
inline constexpr DWORD AT_SIGNATURE = 2;
inline constexpr DWORD NCRYPT_PAD_PKCS1_FLAG = 0x2;
inline constexpr DWORD NCRYPT_PAD_OAEP_FLAG = 0x4;
inline constexpr DWORD NCRYPT_SILENT_FLAG = 0x40;

struct NCryptKeyName {
  LPWSTR pszName;
  LPWSTR pszAlgid;
  DWORD dwLegacyKeySpec;
  DWORD dwFlags;
};

struct BCRYPT_OAEP_PADDING_INFO {
  LPCWSTR pszAlgId;
  PUCHAR pbLabel;
  ULONG cbLabel;
};

// Loads and initialises the module. Statuses: NTE_KEYSET_NOT_DEF for
// another provider name, NTE_PROV_DLL_NOT_FOUND when the module cannot be
// loaded. A module that does not initialise (the smart-card service is not
// running) still gives a provider, whose enumeration and key opening fail
// with SCARD_E_NO_SERVICE.
SECURITY_STATUS NCryptOpenStorageProvider(NCRYPT_PROV_HANDLE* provider, LPCWSTR provider_name, DWORD flags);
// The first call (with *enum_state null) lists the keys of every present
// token: SCARD_E_NO_SMARTCARD when no token is present, NTE_NO_MORE_ITEMS
// when the tokens hold no key. Each call returns the next key's name, to be
// freed with NCryptFreeBuffer, as is the enumeration state.
SECURITY_STATUS NCryptEnumKeys(NCRYPT_PROV_HANDLE provider, LPCWSTR scope, NCryptKeyName** key_name,
                               void** enum_state, DWORD flags);
SECURITY_STATUS NCryptOpenKey(NCRYPT_PROV_HANDLE provider, NCRYPT_KEY_HANDLE* key, LPCWSTR key_name,
                              DWORD legacy_key_spec, DWORD flags);
// Properties of a key: "SmartCardKeyCertificate" (the DER certificate;
// NTE_NOT_FOUND without one), "Block Length" and "Length" (4 bytes each).
// A buffer too small gives NTE_BUFFER_TOO_SMALL with the size in *result.
SECURITY_STATUS NCryptGetProperty(NCRYPT_HANDLE object, LPCWSTR property, PBYTE output, DWORD output_size,
                                  DWORD* result, DWORD flags);
// RSA-OAEP (NCRYPT_PAD_OAEP_FLAG with a BCRYPT_OAEP_PADDING_INFO) or PKCS #1
// v1.5 encryption with the key's public half, on the host. The ciphertext is
// big-endian, one block long.
SECURITY_STATUS NCryptEncrypt(NCRYPT_KEY_HANDLE key, PBYTE input, DWORD input_size, void* padding_info,
                              PBYTE output, DWORD output_size, DWORD* result, DWORD flags);
// Decryption on the token (logging in first). The input is one big-endian
// block. A refused decoding gives NTE_BAD_DATA; a cancelled PIN prompt
// SCARD_W_CANCELLED_BY_USER; a locked PIN SCARD_W_CHV_BLOCKED; a token that
// has gone SCARD_W_REMOVED_CARD.
SECURITY_STATUS NCryptDecrypt(NCRYPT_KEY_HANDLE key, PBYTE input, DWORD input_size, void* padding_info,
                              PBYTE output, DWORD output_size, DWORD* result, DWORD flags);
SECURITY_STATUS NCryptFreeObject(NCRYPT_HANDLE object);
SECURITY_STATUS NCryptFreeBuffer(void* buffer);

inline constexpr NTSTATUS STATUS_SUCCESS = 0;
inline constexpr NTSTATUS STATUS_UNSUCCESSFUL = static_cast<NTSTATUS>(0xC0000001);
inline constexpr NTSTATUS STATUS_INVALID_HANDLE = static_cast<NTSTATUS>(0xC0000008);
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER = static_cast<NTSTATUS>(0xC000000D);
inline constexpr NTSTATUS STATUS_NOT_FOUND = static_cast<NTSTATUS>(0xC0000225);
constexpr bool BCRYPT_SUCCESS(NTSTATUS status) { return status >= 0; }

// Only the random generator: algorithm "RNG" of the primitive provider.
NTSTATUS BCryptOpenAlgorithmProvider(BCRYPT_ALG_HANDLE* algorithm, LPCWSTR algorithm_id, LPCWSTR implementation,
                                     ULONG flags);
NTSTATUS BCryptGenRandom(BCRYPT_ALG_HANDLE algorithm, PUCHAR buffer, ULONG size, ULONG flags);
NTSTATUS BCryptCloseAlgorithmProvider(BCRYPT_ALG_HANDLE algorithm, ULONG flags);

namespace testhooks {
// Key storage handles, buffers and random-generator handles alive now, and
// PKCS#11 sessions left open, to see that nothing is left behind.
long LiveCardObjects();
}  // namespace testhooks

}  // namespace win
