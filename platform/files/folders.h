// Listing folders and creating them.
#pragma once

#include "platform/base/error.h"
#include "platform/base/types.h"
#include "platform/files/file.h"
#include "platform/ui/window.h"

namespace win {

inline constexpr DWORD FILE_ATTRIBUTE_REPARSE_POINT = 0x400;

struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};

// One entry of a listing. Only the attributes and the name are filled:
// FILE_ATTRIBUTE_DIRECTORY for a folder, FILE_ATTRIBUTE_REPARSE_POINT for a
// symbolic link (with FILE_ATTRIBUTE_DIRECTORY too when it leads to a
// folder), FILE_ATTRIBUTE_NORMAL for anything else; sizes and times are 0.
struct WIN32_FIND_DATAW {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  WCHAR cFileName[MAX_PATH];
  WCHAR cAlternateFileName[14];
};

// Lists the folder of `pattern` ("<folder>/*", or another wildcard pattern
// for the last component, matched as the shell matches names). Entries come
// in the order the file system lists them, "." and ".." included, and the
// folder stays open until FindClose. Fails with INVALID_HANDLE_VALUE and
// ERROR_ACCESS_DENIED when the folder cannot be read, ERROR_PATH_NOT_FOUND
// when it does not exist, ERROR_DIRECTORY when it is not a folder,
// ERROR_FILE_NOT_FOUND when nothing matches.
HANDLE FindFirstFileW(LPCWSTR pattern, WIN32_FIND_DATAW* data);
// The next entry; FALSE with ERROR_NO_MORE_FILES at the end of the listing.
BOOL FindNextFileW(HANDLE find, WIN32_FIND_DATAW* data);
BOOL FindClose(HANDLE find);

// Creates the folder `path` (absolute) with every missing folder above it.
// Returns ERROR_SUCCESS, ERROR_ALREADY_EXISTS (183) when a folder of that
// name exists, ERROR_FILE_EXISTS (80) when a file does, ERROR_PATH_NOT_FOUND
// when a file stands where a folder above it should be, ERROR_BAD_PATHNAME
// (161) for a relative path, or the system's error (also set as the last error).
int SHCreateDirectoryExW(HWND owner, LPCWSTR path, const SECURITY_ATTRIBUTES* security);
int SHCreateDirectory(HWND owner, LPCWSTR path);

}  // namespace win
