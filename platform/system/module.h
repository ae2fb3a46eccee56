// Loading shared libraries by path and finding their exports by name.
#pragma once

#include "platform/base/types.h"

namespace win {

struct ModuleTag;
using HMODULE = ModuleTag*;
using HINSTANCE = HMODULE;
using FARPROC = void (*)();

// Loads the library at `path` (resolving all its symbols at once); null with
// ERROR_MOD_NOT_FOUND when it cannot be loaded.
HMODULE LoadLibraryW(LPCWSTR path);
// Null with ERROR_PROC_NOT_FOUND when the library has no such export.
FARPROC GetProcAddress(HMODULE module, LPCSTR name);
BOOL FreeLibrary(HMODULE module);

// The full path of the program's executable (module null) or of a loaded
// library. Returns the number of units written without the terminator; when
// the buffer is too small the path is cut, `size` is returned and the last
// error is ERROR_INSUFFICIENT_BUFFER; 0 on failure.
DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size);

}  // namespace win
