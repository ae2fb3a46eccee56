/*
 * Wraps dlopen, dlsym and dlclose, turning their failures into Windows error codes.
 * GetModuleFileNameW takes the executable's path from /proc/self/exe, or a library's path from its
 * link map. It converts that path from UTF-8 to UTF-16 and copies it, cutting it and keeping the
 * terminator when the buffer is short.
 */
#include "platform/system/module.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/base/error.h"
#include "platform/base/testhooks.h"
#include "platform/base/wstr.h"

namespace win {

HMODULE LoadLibraryW(LPCWSTR path) {
  if (path == nullptr || path[0] == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (testhooks::ShouldFail("LoadLibrary")) return nullptr;
  // RTLD_NOW resolves every symbol at load, so a missing one fails here rather than at its first
  // call; RTLD_LOCAL keeps this library's symbols out of later lookups.
  void* h = ::dlopen(Utf16ToUtf8(path).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  return static_cast<HMODULE>(h);
}

FARPROC GetProcAddress(HMODULE module, LPCSTR name) {
  if (module == nullptr || name == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (testhooks::ShouldFail("GetProcAddress")) return nullptr;
  ::dlerror();
  void* sym = ::dlsym(module, name);
  if (sym == nullptr) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(sym);
}

BOOL FreeLibrary(HMODULE module) {
  if (module == nullptr) return FailWith(ERROR_INVALID_HANDLE);
  return ::dlclose(module) == 0 ? TRUE : FailWith(ERROR_INVALID_HANDLE);
}

DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size) {
  if (buffer == nullptr || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  if (testhooks::ShouldFail("GetModuleFileName")) return 0;
  std::string path;
  if (module == nullptr) {
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
    // A result that fills the whole buffer may have been cut, so it counts as too long; an empty
    // result is refused as well.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) {
      SetLastError(n < 0 ? ErrorFromErrno(errno) : ERROR_FILENAME_EXCED_RANGE);
      return 0;
    }
    path.assign(buf, static_cast<size_t>(n));
  } else {
    link_map* map = nullptr;
    if (::dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr || map->l_name == nullptr) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return 0;
    }
    path = map->l_name;
  }
  const std::u16string wide = Utf8ToUtf16(path);
  // For example, a 10-unit path and a 5-unit buffer: 4 units are copied, then the terminator, and
  // 5 is returned.
  if (wide.size() + 1 > size) {
    wide.copy(buffer, size - 1);
    buffer[size - 1] = 0;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  wide.copy(buffer, wide.size());
  buffer[wide.size()] = 0;
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(wide.size());
}

}  // namespace win
