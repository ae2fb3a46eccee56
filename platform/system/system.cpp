/*
 * Answers the program's questions about the machine from this process's own view. The processor
 * count comes from the CPU affinity mask, then from the online processor count, then 1. The
 * default language comes from the first non-empty of LC_ALL, LC_MESSAGES and LANG.
 */
#include "platform/system/system.h"

#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "platform/base/testhooks.h"

namespace win {
namespace {

DWORD ProcessorCount() {
  DWORD forced = 0;
  // A forced test value is returned without the checks below.
  if (testhooks::ForcedValue("ProcessorCount", &forced)) return forced;
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<DWORD>(n);
  }
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<DWORD>(n) : 1;
}

}  // namespace

void GetSystemInfo(SYSTEM_INFO* info) {
  if (info == nullptr) return;
  std::memset(info, 0, sizeof *info);
  info->wProcessorArchitecture = 9;  // x64
  info->dwPageSize = static_cast<DWORD>(::sysconf(_SC_PAGESIZE));
  info->dwAllocationGranularity = 65536;
  info->dwNumberOfProcessors = ProcessorCount();
  // Capping the mask at 64 bits avoids a shift by the full width: 4 processors give 0xF, and 64 or
  // more give every bit set.
  const DWORD bits = info->dwNumberOfProcessors < 64 ? info->dwNumberOfProcessors : 64;
  info->dwActiveProcessorMask = bits >= 64 ? ~ULONG_PTR{0} : ((ULONG_PTR{1} << bits) - 1);
}

LANGID GetSystemDefaultLangID() {
  const char* locale = nullptr;
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && v[0] != 0) {
      locale = v;
      break;
    }
  }
  // Only the first two letters are compared, so "ja_JP.UTF-8" and "ja" both give Japanese, while
  // an unset or C locale gives English.
  if (locale != nullptr && std::strncmp(locale, "ja", 2) == 0) return 0x0411;
  return 0x0409;
}

}  // namespace win
