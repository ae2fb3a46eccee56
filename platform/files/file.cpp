/*
 * Maps the Windows file calls onto POSIX descriptors and reports every failure through the last
 * error, turning ENOENT into file-not-found or path-not-found depending on whether the parent
 * folder exists. CreateFileW and ReOpenFile open a descriptor and pass it to AdoptDescriptor,
 * which accepts only regular files and records the new handle in the process-wide sharing table
 * g_shares that later opens are checked against; the FileObject destructor removes that entry
 * again. CreateReplacementFileW reserves an unnamed or private temporary file in the target's
 * folder (or truncates the target in place), writers reach it through ReOpenFile, and
 * CommitReplacementFile renames it over the target.
 */
#include "platform/files/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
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

// Debian gives ordinary users ids from 1000 on; below are system accounts.
constexpr uid_t kFirstOrdinaryUid = 1000;

// Sharing between the open handles of this process, by file identity.
struct ShareEntry {
  // Used only to find this entry again when its FileObject is destroyed; compared by address.
  const FileObject* owner;
  // Device and inode rather than the path, so hard links and different spellings of one file meet
  // the same entries.
  unsigned long long dev;
  unsigned long long ino;
  DWORD access;
  DWORD share;
};

// Guards g_shares. AdoptDescriptor holds it from the sharing check to the insertion, so two opens
// racing on one file cannot both pass against a table that lacks the other.
std::mutex g_share_mutex;
std::vector<ShareEntry> g_shares;

// Checks both directions for every handle on the same file: the new access against each existing
// share mode, and each existing access against the new share mode. Example: a handle opened for
// GENERIC_READ with FILE_SHARE_READ only makes a later GENERIC_WRITE open fail at the second test.
// The caller must hold g_share_mutex.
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

// Examples: "a/b/c" gives "a/b", "file" gives ".", "/file" gives "/", and "a/" gives "a".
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
  // Example: "/tmp/missing" with /tmp present gives ERROR_FILE_NOT_FOUND; "/nope/x" gives
  // ERROR_PATH_NOT_FOUND.
  return IsDirectory(DirectoryOf(path)) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
}

BOOL FailOpen(int err, const std::string& path) {
  if (err == ENOENT) return FailWith(MissingError(path));
  return FailWithErrno(err);
}

// Reads the mask from /proc so it never has to be set to be learnt, as umask() would require.
// Computed once per process, so later changes are not seen; 022 when the file or its Umask line is
// missing.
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

// Makes a handle of an open descriptor: only regular files are files here (a
// directory, FIFO, socket or device is refused as the system refuses a
// directory), and the sharing of the handles already open must allow it.
// The descriptor is closed when this fails.
FileObject* AdoptDescriptor(int fd, DWORD access, DWORD share, DWORD flags, bool direct) {
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    FailWithErrno(err);
    return nullptr;
  }
  // Clears the O_NONBLOCK that the openers add, so reads and writes on the handle block normally.
  // A non-regular file or a failing fcntl is reported as access denied.
  if (!S_ISREG(st.st_mode) || ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    ::close(fd);
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  auto* f = new FileObject();
  f->access = access;
  f->share = share;
  f->flags = flags;
  f->direct = direct;
  f->dev = st.st_dev;
  f->ino = st.st_ino;
  // The lock stays held through the push_back below, so the check and the record are one step.
  std::lock_guard lock(g_share_mutex);
  if (!SharingAllows(f->dev, f->ino, access, share)) {
    ::close(fd);
    delete f;
    SetLastError(ERROR_SHARING_VIOLATION);
    return nullptr;
  }
  // The descriptor is stored only once the handle is accepted; on the refusal path above it is
  // closed explicitly.
  f->fd = fd;
  g_shares.push_back(ShareEntry{f, f->dev, f->ino, access, share});
  return f;
}

}  // namespace

// Only a handle that holds a descriptor has a sharing entry; exactly one entry, this object's, is
// removed before the descriptor is closed.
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
  // A valid handle of another kind is refused with ERROR_INVALID_HANDLE just like a bad one.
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
  // Access with neither GENERIC_READ nor GENERIC_WRITE, such as 0, still opens read-only.
  if ((access & GENERIC_READ) && (access & GENERIC_WRITE)) {
    oflags |= O_RDWR;
  } else if (access & GENERIC_WRITE) {
    oflags |= O_WRONLY;
  } else {
    oflags |= O_RDONLY;
  }
  // CREATE_ALWAYS and TRUNCATE_EXISTING truncate only after the handle has passed the sharing
  // check, so a refused open leaves the contents intact.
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
  // Tested before the open so that success can report ERROR_ALREADY_EXISTS; CREATE_NEW skips it
  // because O_EXCL already fails on an existing file.
  const bool existed = disposition != CREATE_NEW && ::access(p.c_str(), F_OK) == 0;
  const bool want_direct = (flags & FILE_FLAG_NO_BUFFERING) != 0;
  // O_NONBLOCK keeps a FIFO from blocking the open; it is refused below.
  int fd = ::open(p.c_str(), oflags | O_NONBLOCK | (want_direct ? O_DIRECT : 0), 0666);
  bool direct = want_direct;
  // EINVAL from an O_DIRECT open is taken as the file system refusing direct I/O, and the handle
  // records direct as false.
  if (fd < 0 && want_direct && errno == EINVAL) {
    fd = ::open(p.c_str(), oflags | O_NONBLOCK, 0666);  // the file system refuses direct I/O
    direct = false;
  }
  if (fd < 0) {
    // A FIFO without a reader refuses a writer that will not wait.
    if (errno == ENXIO) errno = EACCES;
    FailOpen(errno, p);
    return INVALID_HANDLE_VALUE;
  }
  FileObject* f = AdoptDescriptor(fd, access, share, flags, direct);
  if (f == nullptr) return INVALID_HANDLE_VALUE;
  if ((disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING) && ::ftruncate(fd, 0) != 0) {
    const int err = errno;
    delete f;
    FailWithErrno(err);
    return INVALID_HANDLE_VALUE;
  }
  // Success still sets the last error: ERROR_ALREADY_EXISTS when CREATE_ALWAYS or OPEN_ALWAYS
  // found the file, else ERROR_SUCCESS.
  SetLastError((existed && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS)) ? ERROR_ALREADY_EXISTS
                                                                                         : ERROR_SUCCESS);
  return f;
}

// With an OVERLAPPED record the read uses pread at its offset and leaves the file position alone;
// without one it reads from the current position. The loop repeats until to_read bytes arrive or
// end of file, so a short count with TRUE means end of file; on an error *read still holds the
// bytes read before it.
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

// Mirrors ReadFile for writing. A write call that returns 0 bytes would loop forever, so it is
// reported as ERROR_DISK_FULL with *written set to the part already written.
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
  // Any method other than FILE_BEGIN and FILE_CURRENT is treated as FILE_END.
  const int whence = method == FILE_BEGIN ? SEEK_SET : method == FILE_CURRENT ? SEEK_CUR : SEEK_END;
  const off_t pos = ::lseek(f->fd, distance.QuadPart, whence);
  if (pos < 0) return FailWithErrno(errno);
  if (new_position != nullptr) new_position->QuadPart = pos;
  return TRUE;
}

// Cuts or extends the file to the current position, which is left unchanged.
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

// Deleting a file handle runs the FileObject destructor, which drops its sharing entry and closes
// the descriptor.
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
  if (S_ISDIR(st.st_mode)) {
    // A folder owned by an account below kFirstOrdinaryUid also gets FILE_ATTRIBUTE_SYSTEM.
    return FILE_ATTRIBUTE_DIRECTORY | (st.st_uid < kFirstOrdinaryUid ? FILE_ATTRIBUTE_SYSTEM : 0);
  }
  // A file is read-only when the calling process lacks write access to it, not by its mode bits
  // alone; stat above follows links.
  return ::access(p.c_str(), W_OK) == 0 ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
}

BOOL PathFileExistsW(LPCWSTR path) { return GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES; }

BOOL DeleteFileW(LPCWSTR path) {
  const std::string p = Utf16ToUtf8(path);
  // Checked first so a folder is refused with ERROR_ACCESS_DENIED rather than unlink's own error.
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
      // Errors other than an existing target are mapped through the source path, so a missing
      // source gives file- or path-not-found.
      if (errno == EEXIST) return FailWith(ERROR_ALREADY_EXISTS);
      return FailOpen(errno, from);
    }
    return TRUE;
  }
  if (::rename(from.c_str(), to.c_str()) != 0) {
    // EISDIR arises when the target is a folder and the source is not.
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
  // A null or empty folder means ".". Example: folder "/tmp", prefix "abcd", unique 0x1A2B gives
  // "/tmp/abc1A2B.tmp"; unique 0x12345 keeps only its low 16 bits, "2345".
  std::u16string name = dir != nullptr && dir[0] != 0 ? dir : u".";
  if (name.back() != u'/') name.push_back(u'/');
  const std::u16string pre = prefix != nullptr ? prefix : u"";
  name += pre.substr(0, 3);
  char hex[8];
  std::snprintf(hex, sizeof hex, "%04X", unique & 0xFFFF);
  return name + Utf8ToUtf16(hex) + u".tmp";
}

}  // namespace

// Draws numbers from 1 to 0xFFFF and creates each name with O_EXCL, so the name returned is
// reserved by an empty file; a collision tries again, up to 256 times, and any other error stops
// at once.
UINT GetTempFileNameInW(LPCWSTR dir, LPCWSTR prefix, LPWSTR out, DWORD capacity) {
  if (testhooks::ShouldFail("GetTempFileName")) return 0;
  std::random_device rd;
  for (int attempt = 0; attempt < 256; ++attempt) {
    const UINT unique = 1 + rd() % 0xFFFF;
    const std::u16string name = TempName(dir, prefix, unique);
    // A name that does not fit in `capacity` with its terminator fails before anything is created;
    // the comma makes the return 0.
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
  // A zero number asks for a fresh file and assumes `out` holds MAX_PATH units.
  if (unique == 0) return GetTempFileNameInW(dir, prefix, out, MAX_PATH);
  // A caller-chosen number only builds the name; nothing is created.
  if (!CopyStringW(out, MAX_PATH, TempName(dir, prefix, unique).c_str())) return FailWith(ERROR_BUFFER_OVERFLOW), 0;
  return unique;
}

namespace {

constexpr int kMaxLinks = 40;  // as the system follows them

// Follows symbolic links at the end of `path` to the name of the file they
// stand for (which need not exist). False with the last error on a loop or a
// link that cannot be read.
bool FollowLinks(std::string* path) {
  // A relative link target is resolved against the link's own folder: "/a/b/link" pointing to "c"
  // becomes "/a/b/c".
  for (int i = 0; i < kMaxLinks; ++i) {
    struct stat st;
    if (::lstat(path->c_str(), &st) != 0) {
      if (errno == ENOENT) return true;  // a new file is made under this name
      FailOpen(errno, *path);
      return false;
    }
    if (!S_ISLNK(st.st_mode)) return true;
    // One byte beyond the reported size lets a target that grew since lstat show up as a longer
    // read; a size of 0 is given 255 bytes.
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    const ssize_t n = ::readlink(path->c_str(), target.data(), target.size());
    if (n < 0) {
      FailOpen(errno, *path);
      return false;
    }
    target.resize(static_cast<size_t>(n));
    *path = !target.empty() && target[0] == '/' ? target : DirectoryOf(*path) + "/" + target;
  }
  FailWithErrno(ELOOP);
  return false;
}

// "<prefix>XXXX.tmp" names for the short-lived names of replacement files.
std::string TempFileName() {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  char name[24];
  // The random value plus a per-process counter, cut to 16 bits, gives names such as
  // ".vn03F1.tmp"; the leading dot hides them from ordinary listings.
  std::snprintf(name, sizeof name, ".vn%04X.tmp", (rd() + counter.fetch_add(1)) & 0xFFFF);
  return name;
}

// Does not follow a link, so a link put under the name never counts as the same file.
bool SameFile(int dir, const std::string& name, unsigned long long dev, unsigned long long ino) {
  struct stat st;
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == dev && st.st_ino == ino;
}

}  // namespace

Replacement::~Replacement() {
  // A named temporary file goes, as long as the name still is ours.
  if (!committed && !temp.empty() && SameFile(dir, temp, dev, ino)) ::unlinkat(dir, temp.c_str(), 0);
  // The O_PATH folder descriptor is owned by the record and closed with it.
  if (dir >= 0) ::close(dir);
}

// Opening the descriptor's /proc entry reaches the same file even after a rename or when it has no
// name at all, which is how writers of a replacement reservation get their handles. The new handle
// goes through AdoptDescriptor and so is checked against, and recorded in, the sharing table; it
// carries no replacement record, so committing must go through the reservation.
HANDLE ReOpenFile(HANDLE file, DWORD access, DWORD share, DWORD flags) {
  FileObject* f = FileFromHandle(file);
  if (f == nullptr) return INVALID_HANDLE_VALUE;
  if (testhooks::ShouldFail("ReOpenFile")) return INVALID_HANDLE_VALUE;
  int oflags = O_CLOEXEC | O_NONBLOCK;
  if ((access & GENERIC_READ) && (access & GENERIC_WRITE)) {
    oflags |= O_RDWR;
  } else if (access & GENERIC_WRITE) {
    oflags |= O_WRONLY;
  } else {
    oflags |= O_RDONLY;
  }
  // The descriptor's entry under /proc names the open file itself, not a path.
  char self[40];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", f->fd);
  const bool want_direct = (flags & FILE_FLAG_NO_BUFFERING) != 0;
  int fd = ::open(self, oflags | (want_direct ? O_DIRECT : 0));
  bool direct = want_direct;
  if (fd < 0 && want_direct && errno == EINVAL) {
    fd = ::open(self, oflags);
    direct = false;
  }
  if (fd < 0) {
    FailWithErrno(errno);
    return INVALID_HANDLE_VALUE;
  }
  FileObject* reopened = AdoptDescriptor(fd, access, share, flags, direct);
  if (reopened == nullptr) return INVALID_HANDLE_VALUE;
  return reopened;
}

// Reserves a file that will take the place of `path` on commit: the name's links are followed, the
// folder is held open, the existing target is checked for type, write access and sharing, and then
// an unnamed file, a named temporary or, as a last resort, the target truncated in place is
// opened.
HANDLE CreateReplacementFileW(LPCWSTR path, DWORD share) {
  if (path == nullptr || path[0] == 0) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  if (testhooks::ShouldFail("CreateReplacementFile")) return INVALID_HANDLE_VALUE;
  std::string p = Utf16ToUtf8(path);
  // Following links first means the file replaced is the link's target, not the link itself.
  if (!FollowLinks(&p)) return INVALID_HANDLE_VALUE;
  const size_t slash = p.find_last_of('/');
  const std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
  // A path ending in a slash, such as "/tmp/", leaves an empty name and is refused like a folder.
  if (name.empty() || name == "." || name == "..") {
    SetLastError(ERROR_ACCESS_DENIED);  // a folder
    return INVALID_HANDLE_VALUE;
  }
  if (name.size() > NAME_MAX) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return INVALID_HANDLE_VALUE;
  }
  auto r = std::make_unique<Replacement>();
  r->name = name;
  // Every later step works relative to this descriptor, so renaming the folder's path afterwards
  // does not redirect the commit.
  r->dir = ::open(DirectoryOf(p).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (r->dir < 0) {
    FailWithErrno(errno == ENOENT ? ENOTDIR : errno);  // the folder is missing
    return INVALID_HANDLE_VALUE;
  }
  struct stat old;
  const bool exists = ::fstatat(r->dir, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
  if (exists) {
    // Only a regular file is replaced; a folder, FIFO, device, socket or a
    // link that appeared since it was followed is refused.
    if (!S_ISREG(old.st_mode) || ::faccessat(r->dir, name.c_str(), W_OK, AT_EACCESS) != 0) {
      SetLastError(ERROR_ACCESS_DENIED);
      return INVALID_HANDLE_VALUE;
    }
    // The existing target is checked as if opened for writing, but nothing is recorded here; the
    // reservation enters the table later with no access.
    std::lock_guard lock(g_share_mutex);
    if (!SharingAllows(old.st_dev, old.st_ino, GENERIC_WRITE, share)) {
      SetLastError(ERROR_SHARING_VIOLATION);
      return INVALID_HANDLE_VALUE;
    }
  }
  DWORD forced = 0;
  int fd = -1;
  int err = EOPNOTSUPP;
  // The test hook leaves err at EOPNOTSUPP, which sends the code straight to the named fallback.
  if (!testhooks::ForcedValue("NoUnnamedFiles", &forced)) {
    fd = ::openat(r->dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    err = errno;
  }
  // These three errors are taken as O_TMPFILE not being available.
  if (fd < 0 && (err == EOPNOTSUPP || err == EISDIR || err == EINVAL)) {
    // No unnamed files on this file system: a private named one instead,
    // removed again unless it is committed.
    for (int attempt = 0; attempt < 256 && fd < 0; ++attempt) {
      r->temp = TempFileName();
      fd = ::openat(r->dir, r->temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      err = errno;
      // Only a name collision tries a new name; any other error ends the loop and is reported
      // below.
      if (fd < 0 && err != EEXIST) break;
    }
    if (fd < 0) r->temp.clear();
  }
  // Writing in place is tried only for an existing target and only when the folder refuses new
  // files for permission or read-only reasons.
  if (fd < 0 && exists && (err == EACCES || err == EPERM || err == EROFS)) {
    // The folder takes no new file, but the file itself may be written.
    fd = ::openat(r->dir, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    err = errno;
    if (fd >= 0) {
      struct stat now;
      // The descriptor must still name the inode checked earlier, so a file swapped in meanwhile
      // is never truncated; on a mismatch errno may be 0, hence EACCES.
      if (::fstat(fd, &now) != 0 || now.st_dev != old.st_dev || now.st_ino != old.st_ino ||
          ::ftruncate(fd, 0) != 0) {
        err = errno != 0 ? errno : EACCES;
        ::close(fd);
        fd = -1;
      }
      // In-place mode makes the commit a mere fsync.
      r->inPlace = fd >= 0;
    }
  }
  if (fd < 0) {
    FailWithErrno(err);
    return INVALID_HANDLE_VALUE;
  }
  // The reservation itself has no access: every writer comes from ReOpenFile.
  FileObject* f = AdoptDescriptor(fd, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, 0, false);
  if (f == nullptr) return INVALID_HANDLE_VALUE;
  // Kept so the destructor and the commit can verify that the temporary name still refers to this
  // file.
  r->dev = f->dev;
  r->ino = f->ino;
  f->replacement = std::move(r);
  SetLastError(exists ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return f;
}

// Calling it again after success returns TRUE without work. Data is synced first; then the file
// takes the mode of an existing regular target, else 0666 minus the umask (0644 with umask 022),
// gets a temporary name if it has none, is renamed over the target in one step, and the folder is
// synced.
BOOL CommitReplacementFile(HANDLE reservation) {
  FileObject* f = FileFromHandle(reservation);
  if (f == nullptr) return FALSE;
  if (f->replacement == nullptr) return FailWith(ERROR_INVALID_PARAMETER);
  Replacement& r = *f->replacement;
  if (r.committed) return TRUE;
  if (::fsync(f->fd) != 0) return FailWithErrno(errno);
  if (r.inPlace) {
    r.committed = true;
    return TRUE;
  }
  struct stat old;
  const mode_t mode = ::fstatat(r.dir, r.name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode)
                          ? (old.st_mode & 07777)
                          : (0666 & ~CurrentUmask());
  if (::fchmod(f->fd, mode) != 0) return FailWithErrno(errno);
  std::string linked = r.temp;
  if (linked.empty()) {
    // Give the unnamed file a short-lived name of its own first: a rename is
    // what replaces an existing file in one step.
    char self[40];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", f->fd);
    for (int attempt = 0;; ++attempt) {
      linked = TempFileName();
      if (::linkat(AT_FDCWD, self, r.dir, linked.c_str(), AT_SYMLINK_FOLLOW) == 0) break;
      // After 256 colliding names the EEXIST itself is reported.
      if (errno != EEXIST || attempt == 255) return FailWithErrno(errno == ENOENT ? ENOTDIR : errno);
    }
  } else {
    struct stat st;
    if (::fstatat(r.dir, linked.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return FailWithErrno(errno == ENOENT ? ENOTDIR : errno);
    }
    // Someone may have put another file under the temporary name.
    if (st.st_dev != r.dev || st.st_ino != r.ino) return FailWith(ERROR_ACCESS_DENIED);
  }
  if (::renameat(r.dir, linked.c_str(), r.dir, r.name.c_str()) != 0) {
    const int err = errno;
    // Only a name made during this commit is removed; a named temporary from the reservation is
    // left to the destructor.
    if (r.temp.empty()) ::unlinkat(r.dir, linked.c_str(), 0);
    return FailWithErrno(err == ENOENT ? ENOTDIR : err);
  }
  // Set before the folder sync so the destructor never unlinks a name that now belongs to the
  // target.
  r.committed = true;
  const int dir = ::openat(r.dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);  // best effort: the rename itself has happened
    ::close(dir);
  }
  return TRUE;
}

namespace {

// Times become nanoseconds since the Unix epoch: tv_sec 2 and tv_nsec 5 give 2000000005.
void FillStat(const struct stat& st, FILE_STAT_INFO* info) {
  info->VolumeSerialNumber = st.st_dev;
  info->FileId = st.st_ino;
  info->EndOfFile = st.st_size;
  info->LastWriteTime = static_cast<LONGLONG>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  info->ChangeTime = static_cast<LONGLONG>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
}

}  // namespace

BOOL GetFileStatByHandle(HANDLE file, FILE_STAT_INFO* info) {
  FileObject* f = FileFromHandle(file);
  if (f == nullptr) return FALSE;
  if (info == nullptr) return FailWith(ERROR_INVALID_PARAMETER);
  struct stat st;
  if (::fstat(f->fd, &st) != 0) return FailWithErrno(errno);
  FillStat(st, info);
  return TRUE;
}

BOOL GetFileStatByName(LPCWSTR path, FILE_STAT_INFO* info) {
  if (path == nullptr || info == nullptr) return FailWith(ERROR_INVALID_PARAMETER);
  const std::string p = Utf16ToUtf8(path);
  struct stat st;
  // stat follows links, so the information is the target's.
  if (::stat(p.c_str(), &st) != 0) return FailOpen(errno, p);
  FillStat(st, info);
  return TRUE;
}

// Returns a pointer into `path` after the last slash that is not the final character: "/a/b" gives
// "b", "/a/b/" gives "b/", and "/" gives "/" itself.
LPWSTR PathFindFileNameW(LPCWSTR path) {
  const WCHAR* name = path;
  for (const WCHAR* p = path; *p != 0; ++p) {
    if (*p == u'/' && p[1] != 0) name = p + 1;
  }
  return const_cast<LPWSTR>(name);
}

// Examples: "/a/b" becomes "/a", "/a" becomes "/", "name" becomes "", and "/a/" becomes "/a"; "/"
// and "" return FALSE unchanged.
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

// Leading slashes of `more` are dropped and one separator added: "/a" plus "/b" gives "/a/b"; an
// empty `more` adds nothing. `path` is taken to hold MAX_PATH units, and a longer result leaves it
// unchanged.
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

// Returns a pointer to the new terminator, or nullptr when one more slash would not fit in
// MAX_PATH.
LPWSTR PathAddBackslashW(LPWSTR path) {
  const int len = lstrlenW(path);
  if (len > 0 && path[len - 1] == u'/') return path + len;
  if (len + 2 > static_cast<int>(MAX_PATH)) return nullptr;
  path[len] = u'/';
  path[len + 1] = 0;
  return path + len + 1;
}

// Only "/" itself counts as a root.
BOOL PathIsRootW(LPCWSTR path) { return path != nullptr && path[0] == u'/' && path[1] == 0; }

}  // namespace win
