// Page-aligned committed memory.
#pragma once

#include "platform/base/types.h"

namespace win {

inline constexpr DWORD MEM_COMMIT = 0x1000;
inline constexpr DWORD MEM_RESERVE = 0x2000;
inline constexpr DWORD MEM_RELEASE = 0x8000;
inline constexpr DWORD PAGE_READWRITE = 0x04;

// Returns zeroed memory aligned to 4096 bytes, or null with the last error set.
LPVOID VirtualAlloc(LPVOID address, SIZE_T size, DWORD allocation_type, DWORD protect);
// Only MEM_RELEASE with size 0 of a block from VirtualAlloc.
BOOL VirtualFree(LPVOID address, SIZE_T size, DWORD free_type);

// Overwrites a secret with zeros; the compiler may not drop the stores even
// when the memory is never read again.
void SecureZeroMemory(void* address, SIZE_T size);

}  // namespace win
