#include "platform/files/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/files/file_object.h"
#include "platform/base/testhooks.h"
#include "platform/base/wstr.h"

namespace win {
namespace {

// Sharing between the open handles of this process, by file identity.
struct ShareEntry {
  const FileObject* owner;
  unsigned long long dev;
  unsigned long long ino;
  DWORD access;
  DWORD share;
};

std::mutex g_share_mutex;
std::vector<ShareEntry> g_shares;

bool SharingAllows(unsigned long long dev, unsigned long long ino, DWORD access, DWORD share) {
  for (const ShareEntry& e : g_shares) {
    if (e.dev != dev || e.ino != ino) continue;
    if ((access & GENERIC_READ) && !(e.share & FILE_SHARE_READ)) return false;
    if ((access & GENERIC_WRITE) && !(e.share & FILE_SHARE_WRITE)) return false;
    if ((e.access & GENERIC_READ) && !(share & FILE_SHARE_READ)) return false;
    if ((e.access & GENERIC_WRITE) && !(share & FILE_SHARE_WRITE)) return false;
  }
  return true;
}

std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// ENOENT means "file not found" when the directory exists, else "path not found".
DWORD MissingError(const std::string& path) {
  return IsDirectory(DirectoryOf(path)) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
}

BOOL FailOpen(int err, const std::string& path) {
  if (err == ENOENT) return FailWith(MissingError(path));
  return FailWithErrno(err);
}

mode_t CurrentUmask() {
  static const mode_t mask = [] {
    mode_t m = 022;
    if (FILE* f = std::fopen("/proc/self/status", "re")) {
      char line[256];
      while (std::fgets(line, sizeof line, f) != nullptr) {
        unsigned value;
        if (std::sscanf(line, "Umask: %o", &value) == 1) {
          m = static_cast<mode_t>(value);
          break;
        }
      }
      std::fclose(f);
    }
    return m;
  }();
  return mask;
}

}  // namespace

FileObject::~FileObject() {
  if (fd >= 0) {
    {
      std::lock_guard lock(g_share_mutex);
      for (size_t i = 0; i < g_shares.size(); ++i) {
        if (g_shares[i].owner == this) {
          g_shares.erase(g_shares.begin() + static_cast<long>(i));
          break;
        }
      }
    }
    ::close(fd);
  }
}

FileObject* FileFromHandle(HANDLE h) {
  if (!IsValidHandle(h) || h->kind() != ObjectKind::kFile) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return static_cast<FileObject*>(h);
}

HANDLE CreateFileW(LPCWSTR path, DWORD access, DWORD share, SECURITY_ATTRIBUTES* /*security*/, DWORD disposition,
                   DWORD flags, HANDLE /*template_file*/) {
  if (path == nullptr || path[0] == 0) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  if (testhooks::ShouldFail("CreateFile")) return INVALID_HANDLE_VALUE;
  const std::string p = Utf16ToUtf8(path);
  int oflags = O_CLOEXEC;
  if ((access & GENERIC_READ) && (access & GENERIC_WRITE)) {
    oflags |= O_RDWR;
  } else if (access & GENERIC_WRITE) {
    oflags |= O_WRONLY;
  } else {
    oflags |= O_RDONLY;
  }
  switch (disposition) {
    case CREATE_NEW: oflags |= O_CREAT | O_EXCL; break;
    case CREATE_ALWAYS:
    case OPEN_ALWAYS: oflags |= O_CREAT; break;
    case OPEN_EXISTING: break;
    case TRUNCATE_EXISTING:
      if (!(access & GENERIC_WRITE)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
      }
      break;
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return INVALID_HANDLE_VALUE;
  }
  const bool existed = disposition != CREATE_NEW && ::access(p.c_str(), F_OK) == 0;
  const bool want_direct = (flags & FILE_FLAG_NO_BUFFERING) != 0;
  // O_NONBLOCK keeps a FIFO from blocking the open; it is refused below.
  int fd = ::open(p.c_str(), oflags | O_NONBLOCK | (want_direct ? O_DIRECT : 0), 0666);
  bool direct = want_direct;
  if (fd < 0 && want_direct && errno == EINVAL) {
    fd = ::open(p.c_str(), oflags | O_NONBLOCK, 0666);  // the file system refuses direct I/O
    direct = false;
  }
  if (fd < 0) {
    FailOpen(errno, p);
    return INVALID_HANDLE_VALUE;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    FailWithErrno(err);
    return INVALID_HANDLE_VALUE;
  }
  // Only regular files are files here: a directory, FIFO, socket or device
  // is refused as the system refuses a directory.
  if (!S_ISREG(st.st_mode) || ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    ::close(fd);
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  auto* f = new FileObject();
  f->fd = fd;
  f->access = access;
  f->share = share;
  f->flags = flags;
  f->direct = direct;
  f->dev = st.st_dev;
  f->ino = st.st_ino;
  {
    std::lock_guard lock(g_share_mutex);
    if (!SharingAllows(f->dev, f->ino, access, share)) {
      f->fd = -1;
      ::close(fd);
      delete f;
      SetLastError(ERROR_SHARING_VIOLATION);
      return INVALID_HANDLE_VALUE;
    }
    g_shares.push_back(ShareEntry{f, f->dev, f->ino, access, share});
  }
  if ((disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING) && st.st_size > 0 &&
      ::ftruncate(fd, 0) != 0) {
    const int err = errno;
    delete f;
    FailWithErrno(err);
    return INVALID_HANDLE_VALUE;
  }
  SetLastError((existed && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS)) ? ERROR_ALREADY_EXISTS
                                                                                         : ERROR_SUCCESS);
  return f;
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD to_read, DWORD* read, OVERLAPPED* overlapped) {
  if (read != nullptr) *read = 0;
  FileObject* f = FileFromHandle(file);
  if (f == nullptr) return FALSE;
  if (testhooks::ShouldFail("ReadFile")) return FALSE;
  auto* out = static_cast<char*>(buffer);
  off_t offset = overlapped ? static_cast<off_t>((static_cast<ULONGLONG>(overlapped->OffsetHigh) << 32) |
                                                 overlapped->Offset)
                            : -1;
  DWORD total = 0;
  while (total < to_read) {
    const ssize_t n = overlapped ? ::pread(f->fd, out + total, to_read - total, offset + total)
                                 : ::read(f->fd, out + total, to_read - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (read != nullptr) *read = total;
      return FailWithErrno(errno);
    }
    if (n == 0) break;  // end of file
    total += static_cast<DWORD>(n);
  }
  if (read != nullptr) *read = total;
  return TRUE;
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD to_write, DWORD* written, OVERLAPPED* overlapped) {
  if (written != nullptr) *written = 0;
  FileObject* f = FileFromHandle(file);
  if (f == nullptr) return FALSE;
  if (testhooks::ShouldFail("WriteFile")) return FALSE;
  const auto* in = static_cast<const char*>(buffer);
  off_t offset = overlapped ? static_cast<off_t>((static_cast<ULONGLONG>(overlapped->OffsetHigh) << 32) |
                                                 overlapped->Offset)
                            : -1;
  DWORD total = 0;
  while (total < to_write) {
    const ssize_t n = overlapped ? ::pwrite(f->fd, in + total, to_write - total, offset + total)
                                 : ::write(f->fd, in + total, to_write - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (written != nullptr) *written = total;
      return FailWithErrno(errno);
    }
    if (n == 0) {
      if (written != nullptr) *written = total;
      return FailWith(ERROR_DISK_FULL);
    }
    total += static_cast<DWORD>(n);
  }
  if (written != nullptr) *written = total;
  return TRUE;
}

BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER* size) {
  FileObject* f = FileFromHandle(file);
  if (f == nullptr) return FALSE;
  if (size == nullptr) return FailWith(ERROR_INVALID_PARAMETER);
  if (testhooks::ShouldFail("GetFileSizeEx")) return FALSE;
  struct stat st;
  if (::fstat(f->fd, &st) != 0) return FailWithErrno(errno);
  size->QuadPart = st.st_size;
  return TRUE;
}

BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, LARGE_INTEGER* new_position, DWORD method) {
  FileObject* f = FileFromHandle(file);
  if (f == nullptr) return FALSE;
  const int whence = method == FILE_BEGIN ? SEEK_SET : method == FILE_CURRENT ? SEEK_CUR : SEEK_END;
  const off_t pos = ::lseek(f->fd, distance.QuadPart, whence);
  if (pos < 0) return FailWithErrno(errno);
  if (new_position != nullptr) new_position->QuadPart = pos;
  return TRUE;
}

BOOL SetEndOfFile(HANDLE file) {
  FileObject* f = FileFromHandle(file);
  if (f == nullptr) return FALSE;
  const off_t pos = ::lseek(f->fd, 0, SEEK_CUR);
  if (pos < 0 || ::ftruncate(f->fd, pos) != 0) return FailWithErrno(errno);
  return TRUE;
}

BOOL FlushFileBuffers(HANDLE file) {
  FileObject* f = FileFromHandle(file);
  if (f == nullptr) return FALSE;
  if (::fsync(f->fd) != 0) return FailWithErrno(errno);
  return TRUE;
}

BOOL CloseHandle(HANDLE handle) {
  if (!IsValidHandle(handle)) return FailWith(ERROR_INVALID_HANDLE);
  delete handle;
  return TRUE;
}

DWORD GetFileAttributesW(LPCWSTR path) {
  if (path == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_FILE_ATTRIBUTES;
  }
  const std::string p = Utf16ToUtf8(path);
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) {
    FailOpen(errno, p);
    return INVALID_FILE_ATTRIBUTES;
  }
  if (S_ISDIR(st.st_mode)) return FILE_ATTRIBUTE_DIRECTORY;
  return ::access(p.c_str(), W_OK) == 0 ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
}

BOOL PathFileExistsW(LPCWSTR path) { return GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES; }

BOOL DeleteFileW(LPCWSTR path) {
  const std::string p = Utf16ToUtf8(path);
  if (IsDirectory(p)) return FailWith(ERROR_ACCESS_DENIED);
  if (::unlink(p.c_str()) != 0) return FailOpen(errno, p);
  return TRUE;
}

BOOL MoveFileExW(LPCWSTR existing, LPCWSTR target, DWORD flags) {
  const std::string from = Utf16ToUtf8(existing);
  const std::string to = Utf16ToUtf8(target);
  if (!(flags & MOVEFILE_REPLACE_EXISTING)) {
    // Without the replace flag an existing target is left alone.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
      if (errno == EEXIST) return FailWith(ERROR_ALREADY_EXISTS);
      return FailOpen(errno, from);
    }
    return TRUE;
  }
  if (::rename(from.c_str(), to.c_str()) != 0) {
    if (errno == EISDIR) return FailWith(ERROR_ACCESS_DENIED);
    return FailOpen(errno, from);
  }
  return TRUE;
}

BOOL CreateDirectoryW(LPCWSTR path, SECURITY_ATTRIBUTES* /*security*/) {
  const std::string p = Utf16ToUtf8(path);
  if (::mkdir(p.c_str(), 0777) != 0) {
    if (errno == EEXIST) return FailWith(ERROR_ALREADY_EXISTS);
    return FailOpen(errno, p);
  }
  return TRUE;
}

BOOL RemoveDirectoryW(LPCWSTR path) {
  const std::string p = Utf16ToUtf8(path);
  if (::rmdir(p.c_str()) != 0) return FailOpen(errno, p);
  return TRUE;
}

namespace {

// "<dir>/<first 3 units of prefix><4 hex digits>.tmp"
std::u16string TempName(LPCWSTR dir, LPCWSTR prefix, UINT unique) {
  std::u16string name = dir != nullptr && dir[0] != 0 ? dir : u".";
  if (name.back() != u'/') name.push_back(u'/');
  const std::u16string pre = prefix != nullptr ? prefix : u"";
  name += pre.substr(0, 3);
  char hex[8];
  std::snprintf(hex, sizeof hex, "%04X", unique & 0xFFFF);
  return name + Utf8ToUtf16(hex) + u".tmp";
}

}  // namespace

UINT GetTempFileNameInW(LPCWSTR dir, LPCWSTR prefix, LPWSTR out, DWORD capacity) {
  std::random_device rd;
  for (int attempt = 0; attempt < 256; ++attempt) {
    const UINT unique = 1 + rd() % 0xFFFF;
    const std::u16string name = TempName(dir, prefix, unique);
    if (name.size() + 1 > capacity) return FailWith(ERROR_BUFFER_OVERFLOW), 0;
    const std::string p = Utf16ToUtf8(name);
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      CopyStringW(out, capacity, name.c_str());
      return unique;
    }
    if (errno != EEXIST) {
      FailOpen(errno, p);
      return 0;
    }
  }
  SetLastError(ERROR_FILE_EXISTS);
  return 0;
}

UINT GetTempFileNameW(LPCWSTR dir, LPCWSTR prefix, UINT unique, LPWSTR out) {
  if (unique == 0) return GetTempFileNameInW(dir, prefix, out, MAX_PATH);
  // A caller-chosen number only builds the name; nothing is created.
  if (!CopyStringW(out, MAX_PATH, TempName(dir, prefix, unique).c_str())) return FailWith(ERROR_BUFFER_OVERFLOW), 0;
  return unique;
}

BOOL CommitTempFileW(LPCWSTR temp, LPCWSTR target) {
  const std::string from = Utf16ToUtf8(temp);
  const std::string to = Utf16ToUtf8(target);
  const int fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return FailOpen(errno, from);
  struct stat old;
  const mode_t mode = ::stat(to.c_str(), &old) == 0 && S_ISREG(old.st_mode) ? (old.st_mode & 07777)
                                                                             : (0666 & ~CurrentUmask());
  if (::fsync(fd) != 0 || ::fchmod(fd, mode) != 0) {
    const int err = errno;
    ::close(fd);
    return FailWithErrno(err);
  }
  ::close(fd);
  if (IsDirectory(to)) return FailWith(ERROR_ACCESS_DENIED);
  if (::rename(from.c_str(), to.c_str()) != 0) return FailOpen(errno, to);
  const int dfd = ::open(DirectoryOf(to).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);  // best effort: the rename itself has happened
    ::close(dfd);
  }
  return TRUE;
}

LPWSTR PathFindFileNameW(LPCWSTR path) {
  const WCHAR* name = path;
  for (const WCHAR* p = path; *p != 0; ++p) {
    if (*p == u'/' && p[1] != 0) name = p + 1;
  }
  return const_cast<LPWSTR>(name);
}

BOOL PathRemoveFileSpecW(LPWSTR path) {
  if (path == nullptr) return FALSE;
  const int len = lstrlenW(path);
  int slash = -1;
  for (int i = len - 1; i >= 0; --i) {
    if (path[i] == u'/') {
      slash = i;
      break;
    }
  }
  if (slash < 0) {
    if (len == 0) return FALSE;
    path[0] = 0;
    return TRUE;
  }
  if (slash == 0) {
    if (len == 1) return FALSE;  // already the root
    path[1] = 0;
    return TRUE;
  }
  path[slash] = 0;
  return TRUE;
}

BOOL PathAppendW(LPWSTR path, LPCWSTR more) {
  if (path == nullptr || more == nullptr) return FALSE;
  while (*more == u'/') ++more;
  const int len = lstrlenW(path);
  std::u16string joined(path, static_cast<size_t>(len));
  if (!joined.empty() && joined.back() != u'/' && *more != 0) joined.push_back(u'/');
  joined += more;
  if (joined.size() + 1 > MAX_PATH) return FailWith(ERROR_FILENAME_EXCED_RANGE);
  CopyStringW(path, MAX_PATH, joined.c_str());
  return TRUE;
}

LPWSTR PathAddBackslashW(LPWSTR path) {
  const int len = lstrlenW(path);
  if (len > 0 && path[len - 1] == u'/') return path + len;
  if (len + 2 > static_cast<int>(MAX_PATH)) return nullptr;
  path[len] = u'/';
  path[len + 1] = 0;
  return path + len + 1;
}

BOOL PathIsRootW(LPCWSTR path) { return path != nullptr && path[0] == u'/' && path[1] == 0; }

}  // namespace win
