// Password key derivation: PBKDF2-HMAC-SHA1 over the low bytes of the
// password's UTF-16 units, salt "Gray owls nap at noon", 30000 iterations,
// 32 bytes, computed with SHA-1 hash objects of the base provider.
#pragma once

#include "platform/base/types.h"

namespace vanu {

using namespace win;

// HMAC-SHA1 of the first `length` bytes of `message` under the 64-byte key
// `k`; the 20-byte result overwrites the start of `message`. 1, or 0 after
// reporting the failing hash call.
int HmacSha1(const BYTE* k, BYTE* message, DWORD length);

// Derives the 32-byte key from a NUL-terminated password of at most 32 units
// (only the low byte of each unit counts). 1, or 0 as soon as an HMAC fails
// (the output is then incomplete). The working key is wiped either way.
int DerivePasswordKey(const WCHAR* password, BYTE* out);

}  // namespace vanu
