// File services with the access, sharing and creation modes of the program,
// on POSIX descriptors (close-on-exec). Sharing is enforced between the
// handles of this process.
#pragma once

#include "platform/base/types.h"

namespace win {

inline constexpr DWORD GENERIC_READ = 0x80000000;
inline constexpr DWORD GENERIC_WRITE = 0x40000000;

inline constexpr DWORD FILE_SHARE_READ = 0x1;
inline constexpr DWORD FILE_SHARE_WRITE = 0x2;
inline constexpr DWORD FILE_SHARE_DELETE = 0x4;

inline constexpr DWORD CREATE_NEW = 1;
inline constexpr DWORD CREATE_ALWAYS = 2;
inline constexpr DWORD OPEN_EXISTING = 3;
inline constexpr DWORD OPEN_ALWAYS = 4;
inline constexpr DWORD TRUNCATE_EXISTING = 5;

inline constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x1;
// A folder owned by a system account (user id below 1000, the first id
// Debian gives an ordinary user).
inline constexpr DWORD FILE_ATTRIBUTE_SYSTEM = 0x4;
inline constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
inline constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
inline constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;
inline constexpr DWORD FILE_FLAG_NO_BUFFERING = 0x20000000;
inline constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000;

inline constexpr DWORD FILE_BEGIN = 0;
inline constexpr DWORD FILE_CURRENT = 1;
inline constexpr DWORD FILE_END = 2;

inline constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x1;

// FILE_FLAG_NO_BUFFERING opens with O_DIRECT, or buffered where the file
// system refuses direct I/O. CREATE_ALWAYS over an existing file succeeds
// with the last error ERROR_ALREADY_EXISTS. A directory cannot be opened as a
// file (ERROR_ACCESS_DENIED).
HANDLE CreateFileW(LPCWSTR path, DWORD access, DWORD share, SECURITY_ATTRIBUTES* security, DWORD disposition,
                   DWORD flags, HANDLE template_file);
// With `overlapped`, reads or writes at its offset; without, at the handle's
// own position, which then advances. Short reads happen only at the end of
// the file (the caller compares the count with what it asked for); writes
// write everything or fail.
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD to_read, DWORD* read, OVERLAPPED* overlapped);
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD to_write, DWORD* written, OVERLAPPED* overlapped);
BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER* size);
BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, LARGE_INTEGER* new_position, DWORD method);
BOOL SetEndOfFile(HANDLE file);
BOOL FlushFileBuffers(HANDLE file);
BOOL CloseHandle(HANDLE handle);

// Follows symbolic links. A folder is FILE_ATTRIBUTE_DIRECTORY, with
// FILE_ATTRIBUTE_SYSTEM when a system account owns it.
DWORD GetFileAttributesW(LPCWSTR path);
BOOL PathFileExistsW(LPCWSTR path);
BOOL DeleteFileW(LPCWSTR path);
BOOL MoveFileExW(LPCWSTR existing, LPCWSTR target, DWORD flags);
BOOL CreateDirectoryW(LPCWSTR path, SECURITY_ATTRIBUTES* security);
BOOL RemoveDirectoryW(LPCWSTR path);

// Creates a new empty file "<dir>/<first 3 units of prefix><4 hex digits>.tmp"
// with mode 0600 and writes its path to `out` (MAX_PATH units). Returns the
// number used, 0 on failure.
UINT GetTempFileNameW(LPCWSTR dir, LPCWSTR prefix, UINT unique, LPWSTR out);
// The same with the capacity of `out` given.
UINT GetTempFileNameInW(LPCWSTR dir, LPCWSTR prefix, LPWSTR out, DWORD capacity);

// A new handle to the file behind `file`, with access, sharing and flags of
// its own (FILE_FLAG_NO_BUFFERING may be added or dropped). The file is not
// looked up by name again, so the new handle reaches the same file even when
// its name now stands for another one.
HANDLE ReOpenFile(HANDLE file, DWORD access, DWORD share, DWORD flags);

// Replacement files: a file is written under no name and takes the name of
// the file it replaces only once it is complete.
//
// CreateReplacementFileW reserves a new file that is to take the name
// `path`. It fails as CreateFileW(path, GENERIC_WRITE, share, ..., CREATE_ALWAYS)
// would: ERROR_PATH_NOT_FOUND for an empty path or a missing folder,
// ERROR_FILENAME_EXCED_RANGE for a name longer than the file system takes,
// ERROR_ACCESS_DENIED when `path` is a directory, a FIFO, a device or a
// socket, or a read-only file, ERROR_SHARING_VIOLATION when a handle of this
// process has the file open without FILE_SHARE_WRITE (or, with `share`
// lacking FILE_SHARE_READ, open at all). A symbolic link at `path` is followed:
// the file it names is the one replaced and the link stays.
// The handle returned has no access of its own; the file is written through
// handles from ReOpenFile. Where the folder takes no new file but the file at
// `path` exists and is writable, that file itself is truncated and written.
// Closing the reservation without a commit drops the new file (the file at
// `path` is untouched, unless it was written in place); nothing of it is
// left behind if the process dies.
HANDLE CreateReplacementFileW(LPCWSTR path, DWORD share);
// Flushes the reserved file, gives it the permissions of the file it replaces
// (or those of a new file) and gives it its name in one step, replacing what
// stood there. Fails with the system's error when the name cannot be given
// (for example when the folder has gone).
BOOL CommitReplacementFile(HANDLE reservation);

// Identity and state of a file: its volume and file number, its size, and the
// times of its last write and last change (nanoseconds).
struct FILE_STAT_INFO {
  ULONGLONG VolumeSerialNumber;
  ULONGLONG FileId;
  LONGLONG EndOfFile;
  LONGLONG LastWriteTime;
  LONGLONG ChangeTime;
};
BOOL GetFileStatByHandle(HANDLE file, FILE_STAT_INFO* info);
// By name, following symbolic links.
BOOL GetFileStatByName(LPCWSTR path, FILE_STAT_INFO* info);

// Path helpers. The separator is '/', the only root is "/".
LPWSTR PathFindFileNameW(LPCWSTR path);
BOOL PathRemoveFileSpecW(LPWSTR path);
BOOL PathAppendW(LPWSTR path, LPCWSTR more);  // path holds MAX_PATH units
LPWSTR PathAddBackslashW(LPWSTR path);        // adds a trailing '/'; null when it does not fit
BOOL PathIsRootW(LPCWSTR path);

}  // namespace win
