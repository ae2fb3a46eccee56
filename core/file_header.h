// The 4096-byte header in front of every encrypted file, how the encrypt
// operation builds it and how the decrypt operation checks it.
#pragma once

#include <cstddef>

#include "platform/crypto/crypt.h"
#include "platform/base/types.h"

namespace vanu {

using namespace win;

inline constexpr BYTE kFileMagic[6] = {0xAF, 0x0A, 0xC1, 0x65, 0xBB, 0xBA};

enum KeyMode : BYTE { kKeyModePassword = 0, kKeyModeCard = 1, kKeyModeDual = 2 };
inline constexpr BYTE kAesPlusBit = 0x10;

// Multi-byte numbers are little-endian; every field is made of bytes, so the
// layout has no padding.
struct FileHeader {
  BYTE FileMagic[6];
  BYTE FolderFlag;       // 1: the plaintext is a 7z archive of a folder
  BYTE ModeByte;         // low nibble KeyMode, high nibble 1 for AES+
  BYTE RsaBlockLength[2];
  BYTE CertHashPrefix[2];
  BYTE CardProvider;
  BYTE Reserved[11];
  BYTE WrappedKey[512];
  BYTE PlainDigest[16];  // MD5 of the whole plaintext
  BYTE Filler[3544];
};
static_assert(sizeof(FileHeader) == 4096);
static_assert(offsetof(FileHeader, FolderFlag) == 6);
static_assert(offsetof(FileHeader, ModeByte) == 7);
static_assert(offsetof(FileHeader, RsaBlockLength) == 8);
static_assert(offsetof(FileHeader, CertHashPrefix) == 10);
static_assert(offsetof(FileHeader, CardProvider) == 12);
static_assert(offsetof(FileHeader, WrappedKey) == 24);
static_assert(offsetof(FileHeader, PlainDigest) == 536);
static_assert(offsetof(FileHeader, Filler) == 552);

inline constexpr DWORD kPlainDigestOffset = offsetof(FileHeader, PlainDigest);

inline FileHeader& AsFileHeader(BYTE* header) { return *reinterpret_cast<FileHeader*>(header); }
inline const FileHeader& AsFileHeader(const BYTE* header) { return *reinterpret_cast<const FileHeader*>(header); }

// Message ids of the header checks.
inline constexpr int kMsgNotVanuFile = 149;
inline constexpr int kMsgFormatNotSupported = 150;

// Writes the magic and 4089 random bytes from `base_provider` over offsets
// 7..4095 (everything but FolderFlag). Reports "CryptGenRandom() FAIL" and
// returns 0 when the generator fails.
int StartHeader(BYTE* header, HCRYPTPROV base_provider);
// The whole ModeByte becomes the key mode (the AES+ bit is added later).
void SetKeyMode(BYTE* header, KeyMode mode);
void SetFolderFlag(BYTE* header, bool folder);
void SetAesPlus(BYTE* header);

// The first checks on a header read from a file, in their order: the magic
// (149), FolderFlag 0 or 1 (150), KeyMode 0..2 (149). Returns 0 when the
// header passes, else the message id.
int CheckHeaderFormat(const BYTE* header);

inline BYTE KeyModeOf(const BYTE* header) { return AsFileHeader(header).ModeByte & 0x0F; }
// AES+ is in force exactly when the high nibble is 1.
inline bool IsAesPlus(const BYTE* header) { return (AsFileHeader(header).ModeByte >> 4) == 1; }
inline bool IsFolderArchive(const BYTE* header) { return AsFileHeader(header).FolderFlag == 1; }
inline WORD RsaBlockLengthOf(const BYTE* header) {
  const FileHeader& h = AsFileHeader(header);
  return static_cast<WORD>(h.RsaBlockLength[0] | (h.RsaBlockLength[1] << 8));
}

}  // namespace vanu
