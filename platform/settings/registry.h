// The per-user registry: keys under HKEY_CURRENT_USER holding typed values.
//
// Everything lives in one text file per user,
// $XDG_CONFIG_HOME/VanuVanu/registry.ini (XDG_CONFIG_HOME defaults to
// ~/.config), with one section per key named by its full path and one line
// per value that keeps the value's type and exact size:
//
//   [HKEY_CURRENT_USER\Software\Maker\Program]
//   "count"=dword:00000001                 REG_DWORD of 4 bytes
//   "path"="/home/user/work"               REG_SZ, the terminating zero implied
//   "blob"=hex:01,02,03                    REG_BINARY
//   "odd"=hex(4):01,00,00,00,00,00,00,00   any other type or size
//
// Key paths and value names compare without regard to ASCII case, as the
// registry does. Every call reads the file once; its parse is indexed by key
// and name and kept until the file's bytes change, so a call on a file that
// has not changed only reads and compares it. Every write re-reads the file
// under an exclusive lock on "registry.ini.lock", writes an unnamed file in
// the same folder, flushes it, links it as "registry.ini.tmp" and renames
// that over the old one, so concurrent writers keep each other's values, a
// crash leaves either the old or the new file, and a writer killed on the way
// leaves nothing behind (where the file system has no unnamed files the new
// file is written under the temporary name, and the next writer removes a
// stale one). Lines that cannot be parsed read as missing values; when such a
// file is rewritten its old content is kept whole as "registry.ini.bad". A
// file longer than 16 MiB is not ours: only its start is read, and it counts
// as damaged.
//
// The functions return Windows error codes (0 on success) and leave the last
// error alone, as the registry functions do.
#pragma once

#include <string>

#include "platform/base/types.h"

namespace win {

struct RegistryKey;
using HKEY = RegistryKey*;
using LSTATUS = LONG;
using REGSAM = DWORD;

inline HKEY const HKEY_CURRENT_USER = reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000001u));

inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;
inline constexpr DWORD REG_MULTI_SZ = 7;
inline constexpr DWORD REG_QWORD = 11;

inline constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
inline constexpr DWORD REG_CREATED_NEW_KEY = 1;
inline constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_SET_VALUE = 0x0002;
inline constexpr REGSAM KEY_READ = 0x20019;
inline constexpr REGSAM KEY_WRITE = 0x20006;
inline constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

inline constexpr DWORD ERROR_BAD_PATHNAME = 161;

// Creates the key (and the settings file) when missing, or opens it.
// `key` is HKEY_CURRENT_USER or a key opened by this function; `sub_key` is a
// relative path of names separated by '\'. `disposition` (optional) tells
// whether the key was created.
LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR sub_key, DWORD reserved, LPWSTR key_class, DWORD options, REGSAM sam,
                        SECURITY_ATTRIBUTES* security, HKEY* result, DWORD* disposition);
// Reads a value. With `data` null only the type and size are returned. A
// missing value gives ERROR_FILE_NOT_FOUND; a buffer smaller than the value
// gives ERROR_MORE_DATA with the needed size in `*data_size`.
LSTATUS RegQueryValueExW(HKEY key, LPCWSTR value_name, DWORD* reserved, DWORD* type, BYTE* data,
                         DWORD* data_size);
// Writes a value with exactly `size` bytes of `data` and the given type.
LSTATUS RegSetValueExW(HKEY key, LPCWSTR value_name, DWORD reserved, DWORD type, const BYTE* data, DWORD size);
LSTATUS RegCloseKey(HKEY key);

// The settings file the next RegCreateKeyExW will use (UTF-8 path); empty
// when no home directory is known.
std::string RegistryFilePath();

}  // namespace win
