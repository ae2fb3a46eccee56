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

}  // namespace win
