// Files that fit into one I/O buffer are encrypted, decrypted or verified in
// one read, one cipher call and one write. Results: 1 done, 0 failed (already
// reported, or silently for a wrong key or damaged file: integrityOk is then
// 0), 2 too large for one buffer (nothing reported or written).
#pragma once

#include "platform/base/types.h"

namespace vanu {

using namespace win;

inline constexpr DWORD kMaxSinglePassPlain = 0x200000;  // 2097152
inline constexpr DWORD kMaxSinglePassFile = 0x201010;   // 2101264
inline constexpr DWORD kMinEncryptedFile = 0x1010;      // 4112: header and one block

// Encrypt inputPath to outputPath under fileKey; `header` is the FileHeader
// to write, which receives the plaintext digest.
DWORD EncryptSinglePass(BYTE* header);
DWORD EncryptSinglePassPlus(BYTE* header);

// Decrypt inputPath to outputPath, checking the digest in g_job.header.
DWORD DecryptSinglePass();
DWORD DecryptSinglePassPlus();

// Check that the file at `path` decrypts and matches g_job.header's digest.
DWORD VerifySinglePass(LPCWSTR path);
DWORD VerifySinglePassPlus(LPCWSTR path);

}  // namespace vanu
