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
// the file; writes write everything or fail.
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD to_read, DWORD* read, OVERLAPPED* overlapped);
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD to_write, DWORD* written, OVERLAPPED* overlapped);
BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER* size);
BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, LARGE_INTEGER* new_position, DWORD method);
BOOL SetEndOfFile(HANDLE file);
BOOL FlushFileBuffers(HANDLE file);
BOOL CloseHandle(HANDLE handle);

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

// Makes a finished temporary file the file at `target`: flushes it to disk,
// gives it the permissions of the file it replaces (or those of a new file),
// renames it over `target` in one step and flushes the directory.
BOOL CommitTempFileW(LPCWSTR temp, LPCWSTR target);

// Path helpers. The separator is '/', the only root is "/".
LPWSTR PathFindFileNameW(LPCWSTR path);
BOOL PathRemoveFileSpecW(LPWSTR path);
BOOL PathAppendW(LPWSTR path, LPCWSTR more);  // path holds MAX_PATH units
LPWSTR PathAddBackslashW(LPWSTR path);        // adds a trailing '/'; null when it does not fit
BOOL PathIsRootW(LPCWSTR path);

}  // namespace win
