// Smart-card key protection: the file key wrapped with the RSA key of the
// card's one key pair (IC card mode), or combined with the password key
// (Dual mode), its unwrapping through the provider path the header names,
// and the certificate summary shown whenever a card key is used.
//
// Every function runs on the dialog's thread before a job starts, works on
// g_job.header and g_job.fileKey(), and returns 1 on success or 0 after the
// failure or cancellation has been shown to the user.
#pragma once

#include "platform/base/types.h"
#include "platform/crypto/cert.h"
#include "platform/crypto/crypt.h"
#include "platform/crypto/ncrypt.h"

namespace vanu {

using namespace win;

// The OAEP label of card keys wrapped by this program (SHA-1, CNG path).
inline constexpr BYTE kCardOaepLabel[8] = {0x74, 0x95, 0x90, 0x77, 0x94, 0x88, 0x83, 0x24};
// The OAEP label of the maker's token provider path.
inline constexpr char kTokenOaepLabel[] = "NdzeWudbPmjh";  // its 12 bytes, no terminator

// CardProvider values of the header.
inline constexpr BYTE kCardProviderToken = 0;
inline constexpr BYTE kCardProviderBaseCard = 1;
inline constexpr BYTE kCardProviderKsp = 2;

// Message ids of this subsystem.
inline constexpr UINT kMsgCancel = 137;
inline constexpr UINT kMsgTokenNotInstalled = 138;
inline constexpr UINT kMsgInsertCard = 139;
inline constexpr UINT kMsgLabelIssuer = 143;
inline constexpr UINT kMsgFormatUnsupported = 150;
inline constexpr UINT kMsgLabelSubject = 151;
inline constexpr UINT kMsgTwoKeys = 157;
inline constexpr UINT kMsgKeySizeUnsupported = 172;
inline constexpr UINT kMsgLabelSerial = 177;
inline constexpr UINT kMsgLabelHash = 178;
inline constexpr UINT kMsgLabelValidFrom = 179;
inline constexpr UINT kMsgLabelValidTo = 180;
inline constexpr UINT kMsgKeySizeMismatch = 181;

// Block lengths of the accepted keys: 64, 128 and 256 bytes.
inline bool IsSupportedBlockLength(DWORD length) { return ((length - 64) & ~0xC0u) == 0 && length != 192; }

// Wrapping (encryption). CardKeyWrap leaves a fresh random card key in
// fileKey and writes the header's card fields (KeyMode 1, RsaBlockLength,
// CertHashPrefix, CardProvider 2, reserved zero, WrappedKey). DualKeyWrap
// asks for the password first, then wraps a card key and leaves their
// exclusive-or in fileKey (KeyMode 2).
int CardKeyWrap();
int DualKeyWrap();

// Unwrapping (decryption and verification). CardKeyUnwrap takes the path
// CardProvider names (message 150 for another value) and leaves the card
// key in fileKey; DualKeyUnwrap does the same, then asks for the password
// and leaves the exclusive-or.
int CardKeyUnwrap();
int DualKeyUnwrap();
int TokenKeyUnwrap();     // CardProvider 0: the maker's token provider, OAEP with its label
int BaseCardKeyUnwrap();  // CardProvider 1: the base smart-card provider, PKCS #1 v1.5
int KspKeyUnwrap();       // CardProvider 2: the key storage provider, OAEP with the card label

// The certificate summary: issuer, subject, serial number, SHA-1
// thumbprint and validity period in one information box.
void ShowCertSummary(PCCERT_CONTEXT context);
// The summary of a CryptoAPI card key's or a key storage key's certificate;
// 1 after showing it, 0 after reporting why it cannot be read.
int ShowCapiKeyCert(HCRYPTKEY key);
int ShowKspKeyCert(NCRYPT_KEY_HANDLE key);

}  // namespace vanu
