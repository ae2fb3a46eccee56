/*
 * Windows-style path helpers over '/'-separated POSIX paths. PathFindExtensionW returns a pointer
 * into the caller's own buffer. PathRemoveExtensionW and PathRenameExtensionW write through that
 * pointer, truncating or overwriting the path in place.
 */
#include "platform/files/path.h"

#include <cstdlib>
#include <string>

#include "platform/base/error.h"
#include "platform/base/testhooks.h"
#include "platform/base/wstr.h"

namespace win {

DWORD GetTempPathW(DWORD size, LPWSTR buffer) {
  if (testhooks::ShouldFail("GetTempPath")) return 0;
  const char* env = std::getenv("TMPDIR");
  std::u16string dir = Utf8ToUtf16(env != nullptr && env[0] != 0 ? env : "/tmp");
  // "/tmp" becomes "/tmp/" (5 units).
  if (dir.back() != u'/') dir.push_back(u'/');
  // The needed size counts the terminator, so for "/tmp/" a size of 5 returns 6 and writes
  // nothing.
  if (buffer == nullptr || dir.size() + 1 > size) return static_cast<DWORD>(dir.size() + 1);
  CopyStringW(buffer, size, dir.c_str());
  return static_cast<DWORD>(dir.size());
}

LPWSTR PathCombineW(LPWSTR dest, LPCWSTR dir, LPCWSTR file) {
  if (dest == nullptr) return FailWith(ERROR_INVALID_PARAMETER), nullptr;
  std::u16string joined;
  if (file != nullptr && file[0] == u'/') {
    joined = file;
  } else {
    // dir is copied out before dest is written, which is what lets dest alias dir.
    if (dir != nullptr) joined = dir;
    if (file != nullptr && file[0] != 0) {
      // No separator is added after an empty dir or one already ending in '/': "a"+"b" gives
      // "a/b", "a/"+"b" gives "a/b", ""+"b" gives "b".
      if (!joined.empty() && joined.back() != u'/') joined.push_back(u'/');
      joined += file;
    }
  }
  if (joined.size() + 1 > MAX_PATH) {
    dest[0] = 0;
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return nullptr;
  }
  CopyStringW(dest, MAX_PATH, joined.c_str());
  return dest;
}

LPWSTR PathFindExtensionW(LPCWSTR path) {
  const WCHAR* dot = nullptr;
  const WCHAR* p = path;
  for (; *p != 0; ++p) {
    // A separator forgets earlier dots, so "a.b/c" has no extension while "x.tar.gz" yields ".gz".
    if (*p == u'/') {
      dot = nullptr;
    } else if (*p == u'.') {
      dot = p;
    }
  }
  return const_cast<LPWSTR>(dot != nullptr ? dot : p);
}

void PathRemoveExtensionW(LPWSTR path) {
  if (path != nullptr) *PathFindExtensionW(path) = 0;
}

BOOL PathRenameExtensionW(LPWSTR path, LPCWSTR extension) {
  if (path == nullptr || extension == nullptr) return FailWith(ERROR_INVALID_PARAMETER);
  WCHAR* ext = PathFindExtensionW(path);
  const size_t stem = static_cast<size_t>(ext - path);
  // The check comes before any write, so on failure the path is unchanged. For "a/b.txt", stem is
  // 3; ".ini" needs 3+4+1 = 8 units.
  if (stem + static_cast<size_t>(lstrlenW(extension)) + 1 > MAX_PATH) return FailWith(ERROR_FILENAME_EXCED_RANGE);
  CopyStringW(ext, MAX_PATH - stem, extension);
  return TRUE;
}

BOOL PathIsUNCServerShareW(LPCWSTR /*path*/) { return FALSE; }
BOOL PathIsUNCServerW(LPCWSTR /*path*/) { return FALSE; }

}  // namespace win
