/*
 * Drives the external archiver for packing a folder, unpacking an archive and testing one. Each
 * operation first refuses paths that the quoted parameter formats cannot carry. It then builds the
 * parameters in a buffer of kParameterUnits, finds the archiver beside the executable, runs it
 * with ShellExecuteEx and waits for it to end; only exit code 0 counts as success. PackFolder
 * reserves a temporary name with GetTempFileName and switches its extension to .7z, and
 * DeleteTempArchive later cleans up under those names. The input path, output path, extraction
 * folder and owner window all come from g_job.
 */
#include "archive/archiver.h"

#include <cstdarg>
#include <cstdint>

#include "app/messages.h"
#include "core/job_state.h"
#include "core/report.h"
#include "platform/base/error.h"
#include "platform/base/wstr.h"
#include "platform/files/file.h"
#include "platform/files/folders.h"
#include "platform/files/path.h"
#include "platform/system/module.h"
#include "platform/system/process.h"
#include "platform/system/sync.h"
#include "platform/ui/msgbox.h"

namespace vanu {
namespace {

constexpr UINT kMsgRootDirectoryLost = 158;
constexpr UINT kMsgFolderExists = 159;

// Returns 0, so failure paths can write return Box(...).
int Box(LPCWSTR text) {
  AfxMessageBox(text, MB_OK | MB_ICONEXCLAMATION);
  return 0;
}

// Formats into `out` (kParameterUnits); -1 when the text does not fit.
int FormatParameters(LPWSTR out, LPCWSTR format, ...) {
  // The scratch buffer is twice the limit. A format failure (n < 0) and any text that needs more
  // than kParameterUnits units with its terminator both give -1 with an empty out.
  WCHAR wide[2 * kParameterUnits];
  va_list args;
  va_start(args, format);
  const int n = FormatVW(wide, 2 * kParameterUnits, format, args);
  va_end(args);
  if (n < 0 || static_cast<DWORD>(n) + 1 > kParameterUnits) {
    out[0] = 0;
    return -1;
  }
  CopyStringW(out, kParameterUnits, wide);
  return n;
}

// Refuses a path the parameter formats cannot carry, with the path shown.
bool ArchiverTakes(LPCWSTR path) {
  // A null path passes. Only a path that PathUnfitForArchiver rejects brings up the box.
  if (path == nullptr || !PathUnfitForArchiver(path)) return true;
  WCHAR text[kReportBufferUnits];
  FormatW(text, kReportBufferUnits,
          u"7zr cannot be given this path (it holds a double quote or ends in a backslash):\n%s", path);
  Box(text);
  return false;
}

bool HasText(LPCWSTR s) { return s != nullptr && s[0] != 0; }

// The archiver beside the executable, or 0 after "ModuleFileAppend() FAIL".
int LocateArchiver(LPWSTR program) {
  if (ModuleFileAppend(program, kArchiverName)) return 1;
  return Box(u"ModuleFileAppend() FAIL");
}

}  // namespace

bool PathUnfitForArchiver(LPCWSTR path) {
  const int len = lstrlenW(path);
  for (int i = 0; i < len; ++i) {
    if (path[i] == u'"') return true;
  }
  return len > 0 && path[len - 1] == u'\\';
}

int FormatPackParameters(LPWSTR out, LPCWSTR exclusion, WCHAR level, LPCWSTR workDirectory, LPCWSTR archive,
                         LPCWSTR folder) {
  const bool work = HasText(workDirectory);
  if (folder != nullptr) {
    return work ? FormatParameters(out, u"a %s -mx=%c -w\"%s\" \"%s\" \"%s\"", exclusion, level, workDirectory,
                                   archive, folder)
                : FormatParameters(out, u"a %s -mx=%c \"%s\" \"%s\"", exclusion, level, archive, folder);
  }
  return work ? FormatParameters(out, u"a %s -mx=%c -w\"%s\" \"%s\" ./*", exclusion, level, workDirectory, archive)
              : FormatParameters(out, u"a %s -mx=%c \"%s\" ./*", exclusion, level, archive);
}

int FormatUnpackParameters(LPWSTR out, LPCWSTR workDirectory, LPCWSTR outputFolder, LPCWSTR archive) {
  if (HasText(workDirectory)) {
    return FormatParameters(out, u"x -w\"%s\" -o\"%s\" \"%s\"", workDirectory, outputFolder, archive);
  }
  return FormatParameters(out, u"x -o\"%s\" \"%s\"", outputFolder, archive);
}

int FormatTestParameters(LPWSTR out, LPCWSTR archive) { return FormatParameters(out, u"t \"%s\"", archive); }

int RunArchiver(HWND owner, LPCWSTR program, LPCWSTR parameters, LPCWSTR directory) {
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOCLOSEPROCESS;
  info.hwnd = owner;
  info.lpFile = program;
  info.lpParameters = parameters;
  info.lpDirectory = directory;
  info.nShow = SW_SHOWNORMAL;
  if (!ShellExecuteExW(&info)) {
    ShowShellExecuteError(static_cast<DWORD>(reinterpret_cast<std::intptr_t>(info.hInstApp)));
    return 0;
  }
  // SEE_MASK_NOCLOSEPROCESS asks for a process handle, but ShellExecuteEx can still succeed
  // without one, for example when no new process is started.
  if (info.hProcess == nullptr) return Box(u"ShellExecuteEx() hProcess == NULL");
  if (WaitForSingleObject(info.hProcess, INFINITE) != WAIT_OBJECT_0) {
    CloseHandle(info.hProcess);
    return Box(u"WaitForSingleObject() FAIL");
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(info.hProcess, &code)) {
    CloseHandle(info.hProcess);
    return Box(u"GetExitCodeProcess() FAIL");
  }
  CloseHandle(info.hProcess);
  // Any nonzero exit code is shown in hex and counts as failure.
  if (code == 0) return 1;
  WCHAR text[64];
  FormatW(text, 64, u"7zr Exit Code %08X", code);
  return Box(text);
}

int ModuleFileAppend(LPWSTR buffer, LPCWSTR name) {
  const DWORD n = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
  // n == MAX_PATH means the module path was cut, so it is rejected.
  if (n == 0 || n >= MAX_PATH) return 0;
  if (!PathRemoveFileSpecW(buffer)) return 0;
  if (!PathAppendW(buffer, name)) return 0;
  return 1;
}

int BuildExclusionSwitch(LPCWSTR folder, LPWSTR out) {
  out[0] = 0;
  WCHAR list[MAX_PATH];
  if (PathCombineW(list, folder, kExclusionListName) == nullptr) return Box(u"_VanuVanu.txt ERROR");
  // With no list file there is no switch: out stays empty and the call still succeeds.
  if (!PathFileExistsW(list)) return 1;
  // -xr@ and two quotes around the list's path, and the terminator.
  if (6 + lstrlenW(list) + 1 > static_cast<int>(MAX_PATH)) return Box(u"_VanuVanu.txt ERROR");
  FormatW(out, MAX_PATH, u"-xr@\"%s\"", list);
  return 1;
}

int PackFolder(HWND owner, LPWSTR archive, LPCWSTR workDirectory, BOOL compress, BOOL noDir) {
  // The folder and the places the archiver is told about must survive the
  // quoting of the parameters; refuse before anything is created.
  const bool work = HasText(workDirectory);
  // These checks run before anything is created, so a refusal leaves no files behind.
  if (!ArchiverTakes(g_job.inputPath) || (work && !ArchiverTakes(workDirectory))) return 0;

  // 1. The folder for the temporary archive.
  WCHAR directory[kParameterUnits];
  if (work) {
    if (!CopyStringW(directory, kParameterUnits, workDirectory)) return ReportError(u"Internal Error", ERROR_INTERNAL_ERROR, 121);
  } else if (const DWORD n = GetTempPathW(MAX_PATH, directory); n == 0 || n >= MAX_PATH) {
    return ReportError(u"GetTempPath() ", n == 0 ? GetLastError() : ERROR_INSUFFICIENT_BUFFER, 85);
  }
  if (!ArchiverTakes(directory)) return 0;

  // 2. The reservation file, and the archive's name beside it.
  if (GetTempFileNameW(directory, kTempArchivePrefix, 0, archive) == 0) {
    archive[0] = 0;
    return ReportError(u"GetTempFileName() ", GetLastError(), 88);
  }
  if (!PathRenameExtensionW(archive, u".7z")) return ReportError(u"PathRenameExtension() FAIL", ERROR_INTERNAL_ERROR, 90);

  // 3. and 4.
  WCHAR exclusion[MAX_PATH];
  if (!BuildExclusionSwitch(g_job.inputPath, exclusion)) return 0;
  // Level 9 when compress is set, 1 otherwise.
  const WCHAR level = compress ? u'9' : u'1';

  // 5. to 8.
  WCHAR folder[MAX_PATH];
  CopyStringW(folder, MAX_PATH, g_job.inputPath);
  // A drive root or UNC share has no folder name to keep in the archive, so the user must agree to
  // packing its contents only.
  const bool root = PathIsRootW(folder) || PathIsUNCServerShareW(folder);
  bool contentsOnly = noDir != 0;
  if (!noDir && root) {
    if (ShowMessage(kMsgRootDirectoryLost, MB_YESNO | MB_ICONQUESTION) != IDYES) return 0;
    contentsOnly = true;
  }
  WCHAR parameters[kParameterUnits];
  int n;
  if (contentsOnly) {
    if (PathAddBackslashW(folder) == nullptr) return ReportError(u"PathAddBackslash() FAIL", ERROR_INTERNAL_ERROR, 107);
    n = FormatPackParameters(parameters, exclusion, level, work ? workDirectory : nullptr, archive, nullptr);
  } else {
    n = FormatPackParameters(parameters, exclusion, level, work ? workDirectory : nullptr, archive, folder);
  }
  // 9.
  if (n < 0) return ReportError(u"Internal Error", ERROR_INTERNAL_ERROR, 121);
  // 10.
  WCHAR program[MAX_PATH];
  if (!LocateArchiver(program)) return 0;
  return RunArchiver(owner, program, parameters, contentsOnly ? folder : nullptr);
}

int UnpackArchive(LPCWSTR workDirectory) {
  const bool work = HasText(workDirectory);
  WCHAR output[MAX_PATH];
  // With noMakeDirectory set, the files go straight into extractFolder. Otherwise they go into a
  // new subfolder named after the input file without its extension; for example, D:\out and
  // C:\x\report.7z give D:\out\report.
  if (g_job.noMakeDirectory) {
    CopyStringW(output, MAX_PATH, g_job.extractFolder);
  } else {
    WCHAR name[MAX_PATH];
    CopyStringW(name, MAX_PATH, PathFindFileNameW(g_job.inputPath));
    PathRemoveExtensionW(name);
    if (PathCombineW(output, g_job.extractFolder, name) == nullptr) {
      return ReportError(u"PathCombine() FAIL", ERROR_INTERNAL_ERROR, 147);
    }
  }
  // Nothing is created for a request the archiver could not be given.
  if (!ArchiverTakes(output) || !ArchiverTakes(g_job.outputPath) || (work && !ArchiverTakes(workDirectory))) return 0;
  if (!g_job.noMakeDirectory) {
    const int rc = SHCreateDirectory(g_job.ownerWindow, output);
    // An existing folder stops the unpack, so nothing is extracted into it.
    if (rc == static_cast<int>(ERROR_FILE_EXISTS) || rc == static_cast<int>(ERROR_ALREADY_EXISTS)) {
      ShowMessage(kMsgFolderExists);
      return 0;
    }
    if (rc != static_cast<int>(ERROR_SUCCESS)) return Box(u"SHCreateDirectory() FAIL");
  }
  WCHAR parameters[kParameterUnits];
  if (FormatUnpackParameters(parameters, work ? workDirectory : nullptr, output, g_job.outputPath) < 0) {
    return ReportError(u"Internal Error", ERROR_INTERNAL_ERROR, 164);
  }
  WCHAR program[MAX_PATH];
  if (!LocateArchiver(program)) return 0;
  return RunArchiver(g_job.ownerWindow, program, parameters, nullptr);
}

int TestArchive(LPCWSTR archive) {
  if (!ArchiverTakes(archive)) return 0;
  WCHAR parameters[kParameterUnits];
  if (FormatTestParameters(parameters, archive) < 0) return ReportError(u"Internal Error", ERROR_INTERNAL_ERROR, 164);
  WCHAR program[MAX_PATH];
  if (!LocateArchiver(program)) return 0;
  return RunArchiver(g_job.ownerWindow, program, parameters, nullptr);
}

void DeleteTempArchive(LPWSTR path) {
  if (path == nullptr) return;
  // A path with no terminator within MAX_PATH units is left alone.
  int len = 0;
  while (len < static_cast<int>(MAX_PATH) && path[len] != 0) ++len;
  if (len == static_cast<int>(MAX_PATH)) return;
  const WCHAR* name = path;
  for (const WCHAR* p = path; *p != 0; ++p) {
    if (*p == u'/') name = p + 1;
  }
  if (name[0] == u'v' && name[1] == u'n' && name[2] == u'u') DeleteFileW(path);
  // PathRenameExtensionW changes path in place, so the next call deletes the .tmp reservation from
  // GetTempFileName.
  if (PathRenameExtensionW(path, u".tmp")) DeleteFileW(path);
}

}  // namespace vanu
