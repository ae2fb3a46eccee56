// The run-time binding of the parallel decryptor library: its four entry
// points, each null until bound.
#pragma once

#include "drumlin/fennick.h"
#include "platform/base/types.h"

namespace vanu {

using namespace win;

struct ParallelDecryptorEntries {
  Fennick_InitFn init = nullptr;
  Fennick_SetKeyFn setKey = nullptr;
  Fennick_DecryptFn decrypt = nullptr;
  Fennick_FreeFn free = nullptr;
};

// Process-wide. Start-up binds it; the pipelined decryption and verification
// use it while setKey is present. Written only while no job runs.
extern ParallelDecryptorEntries ParallelDecryptor;

// The library's file name, looked for in the program's own folder.
inline constexpr WCHAR kParallelDecryptorFile[] = u"libDrumlin.so";

// Loads the library from the program's folder and binds its four exports.
// Returns 1 when all four are found, else 0 (reported, except when the
// library exists but does not load). The library is never unloaded.
int LoadParallelDecryptor();

// Shows a nonzero library result decoded as "<text> <kind> <detail>
// <location>" in the application's message box; `format` holds the text and
// three %d.
void ShowParallelDecryptorResult(LPCWSTR format, DWORD result);

}  // namespace vanu
