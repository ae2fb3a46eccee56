// What the program asks about the machine: the processor count and the
// system's default language.
#pragma once

#include "platform/base/types.h"

namespace win {

using LANGID = WORD;

struct SYSTEM_INFO {
  WORD wProcessorArchitecture;
  WORD wReserved;
  DWORD dwPageSize;
  LPVOID lpMinimumApplicationAddress;
  LPVOID lpMaximumApplicationAddress;
  ULONG_PTR dwActiveProcessorMask;
  DWORD dwNumberOfProcessors;  // logical processors this process may run on
  DWORD dwProcessorType;
  DWORD dwAllocationGranularity;
  WORD wProcessorLevel;
  WORD wProcessorRevision;
};

void GetSystemInfo(SYSTEM_INFO* info);

inline constexpr LANGID LANG_ENGLISH = 0x09;
inline constexpr LANGID LANG_JAPANESE = 0x11;
inline constexpr LANGID PRIMARYLANGID(LANGID id) { return id & 0x3FF; }

// Japanese (0x0411) when the locale (LC_ALL, else LC_MESSAGES, else LANG)
// is Japanese, otherwise English (United States, 0x0409).
LANGID GetSystemDefaultLangID();

}  // namespace win
