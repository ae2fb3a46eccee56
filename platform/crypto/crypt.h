// The cryptographic provider services the program calls: providers by name,
// AES-256 plain-text key blobs, CBC encryption and decryption with the chain
// kept across calls and PKCS #7 padding on the final call, MD5 and SHA-1
// hashes, and strong random bytes. Built on OpenSSL's EVP interface.
#pragma once

#include "platform/base/types.h"

namespace win {

using HCRYPTPROV = ULONG_PTR;
using HCRYPTKEY = ULONG_PTR;
using HCRYPTHASH = ULONG_PTR;
using ALG_ID = unsigned int;

inline constexpr DWORD PROV_RSA_FULL = 1;
inline constexpr DWORD PROV_RSA_AES = 24;
inline constexpr DWORD CRYPT_NEWKEYSET = 0x8;
inline constexpr DWORD CRYPT_VERIFYCONTEXT = 0xF0000000;

inline constexpr char16_t MS_ENH_RSA_AES_PROV_W[] = u"Microsoft Enhanced RSA and AES Cryptographic Provider";
inline constexpr char MS_DEF_PROV_A[] = "Microsoft Base Cryptographic Provider v1.0";

inline constexpr ALG_ID CALG_MD5 = 0x8003;
inline constexpr ALG_ID CALG_SHA1 = 0x8004;
inline constexpr ALG_ID CALG_AES_256 = 0x6610;

inline constexpr BYTE PLAINTEXTKEYBLOB = 0x8;
inline constexpr BYTE CUR_BLOB_VERSION = 2;

inline constexpr DWORD HP_ALGID = 1;
inline constexpr DWORD HP_HASHVAL = 2;
inline constexpr DWORD HP_HASHSIZE = 4;

// The smart-card providers: keys on a token reached through PKCS#11 (see
// ncrypt.h). "Tamsel Zorbit Crypto Provider" is the maker's token module
// (VANUVANU_TOKEN_PKCS11_MODULE, else the p11-kit module named "zorbit"):
// acquiring it fails with NTE_KEYSET_NOT_DEF when there is no such module
// and with NTE_BAD_KEYSET when it has no token. The base smart-card provider
// uses the module of the key storage provider; without a token it fails with
// SCARD_E_NO_SMARTCARD. The default container is the first present token,
// its key-exchange key the key on it with the lowest CKA_ID.
inline constexpr char MS_SCARD_PROV_A[] = "Microsoft Base Smart Card Crypto Provider";
inline constexpr char kTokenCryptoProviderA[] = "Tamsel Zorbit Crypto Provider";

inline constexpr DWORD KP_KEYLEN = 8;
inline constexpr DWORD KP_CERTIFICATE = 26;
inline constexpr DWORD KP_OAEP_PARAMS = 36;
inline constexpr DWORD CRYPT_OAEP = 0x40;

struct CRYPT_DATA_BLOB {
  DWORD cbData;
  BYTE* pbData;
};

BOOL CryptAcquireContextW(HCRYPTPROV* prov, LPCWSTR container, LPCWSTR provider, DWORD prov_type, DWORD flags);
BOOL CryptAcquireContextA(HCRYPTPROV* prov, LPCSTR container, LPCSTR provider, DWORD prov_type, DWORD flags);
BOOL CryptReleaseContext(HCRYPTPROV prov, DWORD flags);
BOOL CryptGenRandom(HCRYPTPROV prov, DWORD length, BYTE* buffer);

// Imports a PLAINTEXTKEYBLOB holding an AES-256 key: AES-256-CBC, all-zero
// IV, PKCS #7 padding.
BOOL CryptImportKey(HCRYPTPROV prov, const BYTE* blob, DWORD blob_len, HCRYPTKEY pub_key, DWORD flags,
                    HCRYPTKEY* key);
// A new key with the same key bytes and the same chain state.
BOOL CryptDuplicateKey(HCRYPTKEY key, DWORD* reserved, DWORD flags, HCRYPTKEY* dup);
BOOL CryptDestroyKey(HCRYPTKEY key);

// In place. Non-final calls take whole 16-byte blocks and continue the chain;
// the final call appends 1 to 16 bytes of padding (needing room up to
// `buffer_len`) and resets the chain to the zero IV. `hash` must be 0.
BOOL CryptEncrypt(HCRYPTKEY key, HCRYPTHASH hash, BOOL final, DWORD flags, BYTE* data, DWORD* data_len,
                  DWORD buffer_len);
// In place. The final call checks and strips the padding; bad padding fails
// with NTE_BAD_DATA.
BOOL CryptDecrypt(HCRYPTKEY key, HCRYPTHASH hash, BOOL final, DWORD flags, BYTE* data, DWORD* data_len);

BOOL CryptCreateHash(HCRYPTPROV prov, ALG_ID alg, HCRYPTKEY key, DWORD flags, HCRYPTHASH* hash);
BOOL CryptHashData(HCRYPTHASH hash, const BYTE* data, DWORD data_len, DWORD flags);
BOOL CryptGetHashParam(HCRYPTHASH hash, DWORD param, BYTE* data, DWORD* data_len, DWORD flags);
BOOL CryptDestroyHash(HCRYPTHASH hash);

// Smart-card keys (card providers only). CryptGetUserKey: AT_KEYEXCHANGE,
// NTE_NO_KEY when the token holds none. CryptGetKeyParam: KP_CERTIFICATE
// (DER; SCARD_E_NO_SUCH_CERTIFICATE without one, ERROR_MORE_DATA with the
// size when the buffer is too small) and KP_KEYLEN (bits, 4 bytes).
// CryptSetKeyParam: KP_OAEP_PARAMS, a CRYPT_DATA_BLOB with the OAEP label.
// CryptDecrypt on such a key decrypts one block (little-endian, as the
// CryptoAPI orders RSA data) on the token in place: CRYPT_OAEP for OAEP
// with SHA-1 and the label set, flags 0 for PKCS #1 v1.5.
BOOL CryptGetUserKey(HCRYPTPROV prov, DWORD key_spec, HCRYPTKEY* key);
BOOL CryptGetKeyParam(HCRYPTKEY key, DWORD param, BYTE* data, DWORD* data_len, DWORD flags);
BOOL CryptSetKeyParam(HCRYPTKEY key, DWORD param, const BYTE* data, DWORD flags);

}  // namespace win
