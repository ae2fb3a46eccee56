/*
 * Binds the parallel decryptor library at run time and shows its nonzero results.
 * LoadParallelDecryptor finds the library beside the running program, loads it and fills the
 * process-wide ParallelDecryptor one entry at a time through Bind.
 */
#include "pipeline/parallel_decryptor.h"

#include "core/report.h"
#include "platform/base/error.h"
#include "platform/files/file.h"
#include "platform/system/module.h"
#include "platform/ui/msgbox.h"
#include "platform/base/wstr.h"

namespace vanu {

ParallelDecryptorEntries ParallelDecryptor;

namespace {

template <typename Fn>
bool Bind(HMODULE library, LPCSTR name, Fn& entry, int line) {
  // The entry is assigned even when the export is missing, so a failed bind leaves it null.
  entry = reinterpret_cast<Fn>(GetProcAddress(library, name));
  if (entry != nullptr) return true;
  ReportError(u"GetProcAddress() FAIL", GetLastError(), line);
  return false;
}

}  // namespace

int LoadParallelDecryptor() {
  WCHAR path[MAX_PATH];
  // A path cut short at MAX_PATH still gives a nonzero length, so ERROR_INSUFFICIENT_BUFFER is
  // what catches it.
  if (GetModuleFileNameW(nullptr, path, MAX_PATH) == 0 || GetLastError() == ERROR_INSUFFICIENT_BUFFER ||
      !PathRemoveFileSpecW(path) || !PathAppendW(path, kParallelDecryptorFile)) {
    return ReportError(u"CmdDirAppend() FAIL", ERROR_INTERNAL_ERROR, 15);
  }
  if (!PathFileExistsW(path)) return ReportError(u"DLL not found.", ERROR_INTERNAL_ERROR, 17);
  HMODULE library = LoadLibraryW(path);
  if (library == nullptr) {
    ParallelDecryptor = ParallelDecryptorEntries{};
    return 0;
  }
  if (!Bind(library, "Fennick_Init", ParallelDecryptor.init, 28)) return 0;
  if (!Bind(library, "Fennick_SetKey", ParallelDecryptor.setKey, 30)) return 0;
  if (!Bind(library, "Fennick_Free", ParallelDecryptor.free, 32)) return 0;
  if (!Bind(library, "Fennick_Decrypt", ParallelDecryptor.decrypt, 34)) return 0;
  return 1;
}

void ShowParallelDecryptorResult(LPCWSTR format, DWORD result) {
  WCHAR text[kReportBufferUnits];
  // The low 4 bits, the next 14 bits and the rest: a result of 262181 shows as 5, 2 and 1.
  wsprintfW(text, format, static_cast<int>(result % 16), static_cast<int>((result / 16) % 16384),
            static_cast<int>(result / 262144));
  AfxMessageBox(text, MB_OK | MB_ICONEXCLAMATION);
}

}  // namespace vanu
