/*
 * Hands out read-write memory from anonymous private mappings. Each mapping has a header page in
 * front that stores its full length. VirtualFree steps back one page to read that length and unmap
 * everything, so it accepts only pointers that VirtualAlloc returned.
 */
#include "platform/system/memory.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <strings.h>

#include "platform/base/error.h"
#include "platform/base/testhooks.h"

namespace win {
namespace {

// One page in front of every block records the mapping's length, so that the
// block handed out stays page-aligned and VirtualFree needs no size.
constexpr SIZE_T kPage = 4096;

}  // namespace

LPVOID VirtualAlloc(LPVOID address, SIZE_T size, DWORD allocation_type, DWORD /*protect*/) {
  // Only a fresh committed block is supported: a requested address or a reserve-only call is
  // refused.
  if (address != nullptr || size == 0 || !(allocation_type & MEM_COMMIT)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (testhooks::ShouldFail("VirtualAlloc")) return nullptr;
  // The size rounds up to whole pages, plus the header page: 5000 bytes give 8192 + 4096 = 12288.
  const SIZE_T length = kPage + (size + kPage - 1) / kPage * kPage;
  void* base = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) {
    SetLastError(errno == ENOMEM ? ERROR_NOT_ENOUGH_MEMORY : ErrorFromErrno(errno));
    return nullptr;
  }
  std::memcpy(base, &length, sizeof length);
  return static_cast<char*>(base) + kPage;
}

void SecureZeroMemory(void* address, SIZE_T size) {
  if (address != nullptr && size > 0) ::explicit_bzero(address, size);
}

BOOL VirtualFree(LPVOID address, SIZE_T size, DWORD free_type) {
  if (address == nullptr || size != 0 || free_type != MEM_RELEASE) return FailWith(ERROR_INVALID_PARAMETER);
  char* base = static_cast<char*>(address) - kPage;
  SIZE_T length;
  std::memcpy(&length, base, sizeof length);
  if (::munmap(base, length) != 0) return FailWithErrno(errno);
  return TRUE;
}

}  // namespace win
