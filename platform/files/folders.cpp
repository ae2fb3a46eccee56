/*
 * Adapts POSIX folder listing and creation to the handle-based API declared in folders.h.
 * FindFirstFileW splits the pattern into a folder and a wildcard, opens the folder and returns a
 * Listing; the Listing then holds the open DIR stream and the pattern, serving FindNextFileW until
 * FindClose deletes it. SHCreateDirectoryExW walks an absolute path from the top and creates each
 * missing level.
 */
#include "platform/files/folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/base/error.h"
#include "platform/base/testhooks.h"
#include "platform/base/wstr.h"
#include "platform/system/kernel_object.h"

namespace win {
namespace {

constexpr DWORD kBadPathname = 161;  // ERROR_BAD_PATHNAME

class Listing final : public KernelObject {
 public:
  Listing(DIR* dir, std::string pattern) : KernelObject(ObjectKind::kOther), dir_(dir), pattern_(std::move(pattern)) {}
  ~Listing() override { ::closedir(dir_); }

  // The next matching entry; false with the last error at the end or on failure.
  bool Next(WIN32_FIND_DATAW* data) {
    for (;;) {
      // readdir returns null both at the end and on error, so errno is cleared first to tell the
      // two apart.
      errno = 0;
      const dirent* e = ::readdir(dir_);
      if (e == nullptr) {
        if (errno != 0) return FailWithErrno(errno);
        return FailWith(ERROR_NO_MORE_FILES);
      }
      // FNM_PERIOD makes a leading dot match only a literal dot, so "*.txt" skips hidden names; an
      // empty pattern bypasses fnmatch and yields every entry.
      if (!pattern_.empty() && ::fnmatch(pattern_.c_str(), e->d_name, FNM_PERIOD) != 0) continue;
      const std::u16string name = Utf8ToUtf16(e->d_name);
      // One unit is kept for the terminator, so a 260-unit name is skipped rather than truncated.
      if (name.size() + 1 > MAX_PATH) continue;  // cannot be named in a path anyway
      *data = WIN32_FIND_DATAW{};
      data->dwFileAttributes = AttributesOf(*e);
      CopyStringW(data->cFileName, MAX_PATH, name.c_str());
      return true;
    }
  }

 private:
  DWORD AttributesOf(const dirent& e) {
    unsigned char type = e.d_type;
    // Some file systems leave d_type unset, so it is read with lstat semantics; if that fails, the
    // type stays unknown and the entry is reported as normal.
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(::dirfd(dir_), e.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        type = S_ISDIR(st.st_mode) ? DT_DIR : (S_ISLNK(st.st_mode) ? DT_LNK : DT_REG);
      }
    }
    if (type == DT_DIR) return FILE_ATTRIBUTE_DIRECTORY;
    if (type == DT_LNK) {
      struct stat st;
      // A second stat, this time following the link, tells whether the link leads to a folder; a
      // dangling link is reported as a plain reparse point.
      const bool to_folder = ::fstatat(::dirfd(dir_), e.d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
      return FILE_ATTRIBUTE_REPARSE_POINT | (to_folder ? FILE_ATTRIBUTE_DIRECTORY : 0);
    }
    return FILE_ATTRIBUTE_NORMAL;
  }

  DIR* dir_;
  std::string pattern_;  // empty: every entry
};

// dynamic_cast returns null for a valid handle of another kind, such as a file, so those handles
// are rejected too.
Listing* AsListing(HANDLE h) { return IsValidHandle(h) ? dynamic_cast<Listing*>(h) : nullptr; }

}  // namespace

HANDLE FindFirstFileW(LPCWSTR pattern, WIN32_FIND_DATAW* data) {
  if (pattern == nullptr || data == nullptr || pattern[0] == 0) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  if (testhooks::ShouldFail("FindFirstFile")) return INVALID_HANDLE_VALUE;
  const std::string p = Utf16ToUtf8(pattern);
  const size_t slash = p.find_last_of('/');
  std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
  std::string last = slash == std::string::npos ? p : p.substr(slash + 1);
  // Clearing these patterns lets "." and the hidden entries through; under FNM_PERIOD, "*" would
  // skip them.
  if (last == "*" || last == "*.*") last.clear();
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT) {
      SetLastError(ERROR_PATH_NOT_FOUND);
    } else if (err == ENOTDIR) {
      SetLastError(ERROR_DIRECTORY);
    } else {
      SetLastError(ErrorFromErrno(err));
    }
    return INVALID_HANDLE_VALUE;
  }
  // On success fdopendir takes over fd and closedir in ~Listing closes it; on failure fd is still
  // owned here.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int err = errno;
    ::close(fd);
    SetLastError(ErrorFromErrno(err));
    return INVALID_HANDLE_VALUE;
  }
  auto* listing = new Listing(dir, last);
  if (!listing->Next(data)) {
    const DWORD code = GetLastError();
    delete listing;
    // An empty match on the first call is reported as "file not found", not as the end of a
    // listing.
    SetLastError(code == ERROR_NO_MORE_FILES ? ERROR_FILE_NOT_FOUND : code);
    return INVALID_HANDLE_VALUE;
  }
  return listing;
}

BOOL FindNextFileW(HANDLE find, WIN32_FIND_DATAW* data) {
  Listing* listing = AsListing(find);
  if (listing == nullptr || data == nullptr) return FailWith(ERROR_INVALID_HANDLE);
  if (testhooks::ShouldFail("FindNextFile")) return FALSE;
  return listing->Next(data) ? TRUE : FALSE;
}

BOOL FindClose(HANDLE find) {
  Listing* listing = AsListing(find);
  if (listing == nullptr) return FailWith(ERROR_INVALID_HANDLE);
  delete listing;
  return TRUE;
}

int SHCreateDirectoryExW(HWND /*owner*/, LPCWSTR path, const SECURITY_ATTRIBUTES* /*security*/) {
  if (path == nullptr || path[0] != u'/') {
    SetLastError(kBadPathname);
    return kBadPathname;
  }
  if (testhooks::ShouldFail("SHCreateDirectory")) return static_cast<int>(GetLastError());
  const std::string p = Utf16ToUtf8(path);
  auto fail = [](DWORD code) {
    SetLastError(code);
    return static_cast<int>(code);
  };
  struct stat st;
  if (::stat(p.c_str(), &st) == 0) return fail(S_ISDIR(st.st_mode) ? ERROR_ALREADY_EXISTS : ERROR_FILE_EXISTS);
  // Create each missing folder from the top down.
  for (size_t i = 1; i <= p.size(); ++i) {
    // For "/a/b", parts "/a" and "/a/b" are tried in turn; a part ending in '/' comes from a
    // doubled or trailing slash and is skipped.
    if (i != p.size() && p[i] != '/') continue;
    const std::string part = p.substr(0, i);
    if (part.back() == '/') continue;
    if (::mkdir(part.c_str(), 0777) == 0) continue;
    const int err = errno;
    // The target counts as last even with trailing slashes, so for "/a/b/" the part "/a/b" is
    // last.
    const bool last = i == p.size() || p.find_first_not_of('/', i) == std::string::npos;
    // A folder that appears after the earlier stat is accepted on the way down but reported as
    // already existing when it is the target.
    if (err == EEXIST && ::stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      if (last) return fail(ERROR_ALREADY_EXISTS);
      continue;
    }
    // A file in the way: of the folder's own name, or above it.
    if (err == EEXIST) return fail(last ? ERROR_FILE_EXISTS : ERROR_PATH_NOT_FOUND);
    return fail(err == ENOENT ? ERROR_PATH_NOT_FOUND : ErrorFromErrno(err));
  }
  SetLastError(ERROR_SUCCESS);
  return ERROR_SUCCESS;
}

int SHCreateDirectory(HWND owner, LPCWSTR path) { return SHCreateDirectoryExW(owner, path, nullptr); }

}  // namespace win
